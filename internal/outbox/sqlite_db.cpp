/*
 * Wraps SQLite's C calls so that failures come back as values and compiled statements are reused.
 * A Connection owns the handle and the statement cache; Prepare lends an entry out as a Statement,
 * whose destructor readies it for the next use. Parameters are bound first, then Step or Run
 * advances the statement, and columns are read while a row is current. A Statement must go before
 * its Connection, and since handles are opened without SQLite's own mutex, callers must keep each
 * connection to one thread at a time.
 */
#include "internal/outbox/sqlite_db.h"

#include <fmt/format.h>

namespace outbox {

namespace {

// With a handle, text and code describe its latest failed call, so this must run before another
// call on db replaces them.
base::Error errorOf(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return base::Error(msg != nullptr ? msg : "unknown sqlite error", std::make_shared<SQLiteCode>(code));
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = errorOf(db, rc);
    // SQLite can hand back a handle even when opening fails, and it still has to be closed. The
    // error is built first because its message belongs to that handle.
    sqlite3_close_v2(db);
    return std::unexpected(err);
  }
  // From here the handle has an owner, so the early returns below close it.
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);

  // The journal mode is the first read of the file: a file that is not a
  // database fails here rather than on the first write.
  auto mode = conn->Prepare("PRAGMA journal_mode=WAL");
  if (!mode) return std::unexpected(mode.error());
  auto row = mode->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return base::Fail("journal mode: no answer");
  // When SQLite cannot switch it answers with the mode in force instead of an error, as an
  // in-memory database answers "memory", so the text has to be compared.
  const std::string got = mode->Text(0);
  if (got != "wal") return base::Failf("journal mode is {}, write-ahead log unavailable", got);
  return conn;
}

Connection::~Connection() {
  // Statements are finalized first; sqlite3_close_v2 would otherwise keep the connection half
  // alive until the last of them is gone.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

base::Status Connection::Exec(const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  base::Error err(msg != nullptr ? msg : sqlite3_errstr(rc),
                  std::make_shared<SQLiteCode>(sqlite3_extended_errcode(db_)));
  sqlite3_free(msg);
  return std::unexpected(err);
}

base::Result<Statement> Connection::Prepare(const char* sql) {
  // Two Statements for the same literal share one sqlite3_stmt, so the first must be gone before
  // the second is used.
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(errorOf(db_, rc));
    }
    it = cache_.emplace(sql, stmt).first;
  }
  return Statement(this, it->second);
}

base::Error Connection::LastError() const { return errorOf(db_, sqlite3_errcode(db_)); }

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::BindText(int i, std::string_view v) {
  sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::BindBlob(int i, std::string_view v) {
  // A zero-length blob still binds as a blob, not NULL, so NOT NULL holds.
  static const char kEmpty = 0;
  sqlite3_bind_blob64(stmt_, i, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_TRANSIENT);
}

void Statement::BindInt(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }

base::Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(conn_->LastError());
}

base::Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::Text(int col) const {
  // The text is fetched before its length, since the fetch may convert the value and change its
  // byte count.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p != nullptr ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

std::string Statement::Blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  return p != nullptr ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

}  // namespace outbox
