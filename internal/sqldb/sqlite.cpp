#include "internal/sqldb/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace sqldb {

namespace {

constexpr int kBusyTimeoutMs = 5000;

base::Error SQLiteError(sqlite3* db) { return base::Error(sqlite3_errmsg(db)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool OnlySpaceOrSemicolons(const char* p) {
  for (; *p != '\0'; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
  }
  return true;
}

enum class Declared { kOther, kBool, kTime };

Declared DeclaredKind(const char* decl) {
  if (decl == nullptr) return Declared::kOther;
  const std::string d = Lower(decl);
  if (d == "boolean" || d == "bool") return Declared::kBool;
  if (d == "date" || d == "datetime" || d == "timestamp") return Declared::kTime;
  return Declared::kOther;
}

class SQLiteCursor final : public Cursor {
 public:
  SQLiteCursor(sqlite3* db, sqlite3_stmt* stmt, bool has_row) : db_(db), stmt_(stmt), has_row_(has_row) {
    const int n = sqlite3_column_count(stmt);
    columns_.reserve(n);
    kinds_.reserve(n);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      columns_.emplace_back(name != nullptr ? name : "");
      kinds_.push_back(DeclaredKind(sqlite3_column_decltype(stmt, i)));
    }
  }
  ~SQLiteCursor() override { sqlite3_finalize(stmt_); }

  const std::vector<std::string>& Columns() const override { return columns_; }

  base::Result<bool> Next(std::vector<Value>& row) override {
    auto more = NextRef(refs_);
    if (more && *more) CopyRow(refs_, row);
    return more;
  }

  base::Result<bool> NextRef(std::vector<ValueRef>& row) override {
    if (!first_) {
      const int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_DONE) has_row_ = false;
      else if (rc == SQLITE_ROW) has_row_ = true;
      else return std::unexpected(SQLiteError(db_));
    }
    first_ = false;
    if (!has_row_) return false;
    const int n = static_cast<int>(columns_.size());
    row.resize(n);
    for (int i = 0; i < n; ++i) row[i] = read(i);
    return true;
  }

 private:
  // Text and blobs point into the statement's own buffers, which hold until
  // the next step.
  ValueRef read(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_NULL:
        return Null{};
      case SQLITE_INTEGER: {
        const int64_t v = sqlite3_column_int64(stmt_, i);
        if (kinds_[i] == Declared::kBool) return v != 0;
        return v;
      }
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt_, i);
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(stmt_, i);
        const int len = sqlite3_column_bytes(stmt_, i);
        return BytesRef{std::string_view(static_cast<const char*>(p), p != nullptr ? len : 0)};
      }
      default: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        const std::string_view text(p != nullptr ? p : "", p != nullptr ? sqlite3_column_bytes(stmt_, i) : 0);
        if (kinds_[i] == Declared::kTime) {
          Timestamp t;
          if (ParseISOTimestamp(text, t)) return t;
        }
        return text;
      }
    }
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool has_row_;
  bool first_ = true;  // the first step ran in Query
  std::vector<std::string> columns_;
  std::vector<Declared> kinds_;
  std::vector<ValueRef> refs_;  // Next's borrowed row
};

class SQLiteConnection final : public Connection {
 public:
  explicit SQLiteConnection(sqlite3* db) : db_(db) {}
  ~SQLiteConnection() override { sqlite3_close_v2(db_); }

  base::Result<std::unique_ptr<Cursor>> Query(std::string_view sql, std::span<const Value> args) override {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
      return std::unexpected(SQLiteError(db_));
    }
    if (stmt == nullptr) return std::unexpected(base::Error("empty statement"));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    if (tail != nullptr && !OnlySpaceOrSemicolons(std::string(tail, sql.data() + sql.size() - tail).c_str())) {
      return std::unexpected(base::Error("sqlite: one statement per query"));
    }
    const int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(args.size())) {
      return std::unexpected(
          base::Error(fmt::format("sql: expected {} arguments, got {}", want, args.size())));
    }
    for (int i = 0; i < want; ++i) {
      if (int rc = bind(stmt, i + 1, args[i]); rc != SQLITE_OK) return std::unexpected(SQLiteError(db_));
    }
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(SQLiteError(db_));
    return std::make_unique<SQLiteCursor>(db_, guard.release(), rc == SQLITE_ROW);
  }

  void Interrupt() override { sqlite3_interrupt(db_); }
  void Abort() override { sqlite3_interrupt(db_); }
  bool Broken() const override { return false; }

 private:
  static int bind(sqlite3_stmt* stmt, int i, const Value& v) {
    struct Binder {
      sqlite3_stmt* s;
      int i;
      int operator()(const Null&) const { return sqlite3_bind_null(s, i); }
      int operator()(int64_t x) const { return sqlite3_bind_int64(s, i, x); }
      int operator()(double x) const { return sqlite3_bind_double(s, i, x); }
      int operator()(bool x) const { return sqlite3_bind_int(s, i, x ? 1 : 0); }
      int operator()(const std::string& x) const {
        return sqlite3_bind_text64(s, i, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      int operator()(const Bytes& x) const { return sqlite3_bind_blob64(s, i, x.data.data(), x.data.size(), SQLITE_TRANSIENT); }
      int operator()(const Timestamp& x) const {
        const std::string text = FormatRFC3339(x);
        return sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
    };
    return std::visit(Binder{stmt, i}, v);
  }

  sqlite3* db_;
};

// Refuses what would open a second file on a confined connection.
int DenyAttach(void*, int action, const char*, const char*, const char*, const char*) {
  return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

class SQLiteDriver final : public Driver {
 public:
  SQLiteDriver(std::string dsn, bool confined) : dsn_(std::move(dsn)), confined_(confined) {}

  base::Result<std::unique_ptr<Connection>> Connect(const base::Context&) override {
    sqlite3* db = nullptr;
    // A connection serves one thread at a time (the pool hands it out
    // whole), so SQLite's own per-call mutex would only cost; the canceller's
    // sqlite3_interrupt needs none.
    const int rc = sqlite3_open_v2(dsn_.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
      base::Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      return std::unexpected(err);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    if (confined_) {
      sqlite3_set_authorizer(db, DenyAttach, nullptr);
      sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    }
    return std::make_unique<SQLiteConnection>(db);
  }

 private:
  std::string dsn_;
  bool confined_;
};

}  // namespace

base::Result<std::unique_ptr<Driver>> OpenSQLite(std::string_view dsn, bool confined) {
  if (dsn.find('\0') != std::string_view::npos) return std::unexpected(base::Error("sqlite: NUL byte in path"));
  return std::make_unique<SQLiteDriver>(std::string(dsn), confined);
}

}  // namespace sqldb
