/*
 * Runs SQL through the ODBC driver manager, with text crossing as UTF-16 and converted to and from
 * UTF-8 here. A driver object connects, the connection prepares, binds and executes a statement,
 * and the resulting cursor fetches rows and reads them column by column. The cursor owns the
 * statement handle but frees it through its connection, which also keeps it for Interrupt to
 * cancel. The connection tracks one statement at a time, so a cursor should be gone before the
 * next Query and must be gone before the connection is.
 */
#include "internal/sqldb/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <mutex>
#include <optional>
#include <string>

#include "base/text.h"

namespace sqldb {

namespace {

// The driver manager's environment: one per process, made on first use.
SQLHENV Environment() {
  // Initialising a static local is thread-safe, so concurrent first calls still make one
  // environment. If allocation fails the handle stays null for good, and Connect checks for that.
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e);
    // The version has to be declared before a connection handle can be allocated from the
    // environment.
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLSetEnvAttr(e, SQL_ATTR_CONNECTION_POOLING, reinterpret_cast<SQLPOINTER>(SQL_CP_OFF), 0);
    return e;
  }();
  return env;
}

// Invalid input becomes U+FFFD instead of failing. Code points above U+FFFF turn into surrogate
// pairs: U+1F600 less 0x10000 is 0xF600, whose upper bits give D83D and lower ten bits DE00.
std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t cp = base::DecodeUTF8(s, i, len);
    if (cp < 0) cp = 0xFFFD;
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// The reverse of ToUTF16; n counts 16-bit units, not bytes. A surrogate without its partner,
// including one at the very end, becomes U+FFFD.
std::string ToUTF8(const char16_t* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    int32_t cp = p[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    base::AppendUTF8(out, cp);
  }
  return out;
}

// Lends the string's own buffer without copying, so s must stay alive and unchanged while ODBC
// uses it. The cast relies on SQLWCHAR being 16 bits wide.
SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// The diagnostic records of a handle: "SQLSTATE: message; ...".
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE h, std::string* first_state = nullptr) {
  std::string out;
  // Records are numbered from 1. At most five are read, and the first failed read, normally
  // SQL_NO_DATA, ends the list.
  for (SQLSMALLINT i = 1; i <= 5; ++i) {
    char16_t state[6] = {};
    char16_t msg[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    const SQLRETURN rc = SQLGetDiagRecW(type, h, i, reinterpret_cast<SQLWCHAR*>(state), &native,
                                        reinterpret_cast<SQLWCHAR*>(msg), 1024, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    const std::string st = ToUTF8(state, 5);
    // Keeps the state of the first record only, which is what note judges the connection by.
    if (first_state != nullptr && first_state->empty()) *first_state = st;
    if (!out.empty()) out += "; ";
    // len is the full length of the message even when it was cut to fit, so it is capped at the
    // 1023 units that the buffer holds before its terminator.
    out += st + ": " + ToUTF8(msg, std::min<SQLSMALLINT>(len, 1023));
  }
  return out.empty() ? std::string("unknown ODBC error") : out;
}

enum class Kind { kBool, kInt, kFloat, kTime, kBytes, kText };

// Types not listed are read as text, among them DECIMAL and NUMERIC, whose digits thus stay exact.
Kind KindOf(SQLSMALLINT type) {
  switch (type) {
    case SQL_BIT:
      return Kind::kBool;
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
      return Kind::kInt;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return Kind::kFloat;
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATETIME:
      return Kind::kTime;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return Kind::kBytes;
    default:
      return Kind::kText;
  }
}

class ODBCConnection;

// Reads the rows of an executed statement. It owns stmt_ and borrows conn_, to which it reports
// failures and hands the statement back.
class ODBCCursor final : public Cursor {
 public:
  ODBCCursor(ODBCConnection* conn, SQLHSTMT stmt, std::vector<std::string> columns, std::vector<Kind> kinds)
      : conn_(conn), stmt_(stmt), columns_(std::move(columns)), kinds_(std::move(kinds)) {}
  ~ODBCCursor() override;

  const std::vector<std::string>& Columns() const override { return columns_; }
  base::Result<bool> Next(std::vector<Value>& row) override;

 private:
  base::Result<Value> read(SQLUSMALLINT col, Kind kind);
  // The whole value of a long column; nullopt for NULL.
  base::Result<std::optional<std::string>> readLong(SQLUSMALLINT col, SQLSMALLINT ctype);
  base::Error error();

  ODBCConnection* conn_;
  SQLHSTMT stmt_;
  std::vector<std::string> columns_;
  std::vector<Kind> kinds_;
};

class ODBCConnection final : public Connection {
 public:
  explicit ODBCConnection(SQLHDBC dbc) : dbc_(dbc) {}
  // A connection handle can be freed only once it is disconnected, hence the order.
  ~ODBCConnection() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  base::Result<std::unique_ptr<Cursor>> Query(std::string_view sql, std::span<const Value> args) override {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) {
      return std::unexpected(base::Error(Diagnostics(SQL_HANDLE_DBC, dbc_)));
    }
    // Registered before the prepare, so that Interrupt can cancel a slow prepare as well as the
    // execution.
    setStatement(stmt);
    // The shared way out after an error: read the diagnostics, note a lost link, then free the
    // statement. Freeing first would discard the diagnostics.
    auto fail = [&]() -> std::unexpected<base::Error> {
      std::string state;
      base::Error err(Diagnostics(SQL_HANDLE_STMT, stmt, &state));
      note(state);
      freeStatement(stmt);
      return std::unexpected(err);
    };
    std::u16string text = ToUTF16(sql);
    if (!SQL_SUCCEEDED(SQLPrepareW(stmt, W(text), static_cast<SQLINTEGER>(text.size())))) return fail();
    SQLSMALLINT want = 0;
    // Some drivers cannot count the placeholders; the check is then skipped and a mismatch is left
    // for the driver to report.
    if (SQL_SUCCEEDED(SQLNumParams(stmt, &want)) && want != static_cast<SQLSMALLINT>(args.size())) {
      freeStatement(stmt);
      return std::unexpected(base::Error(fmt::format("sql: expected {} arguments, got {}", want, args.size())));
    }
    // Bound buffers must live until SQLExecute has read them.
    std::vector<std::u16string> wide(args.size());
    std::vector<std::string> bytes(args.size());
    std::vector<int64_t> ints(args.size());
    std::vector<double> floats(args.size());
    std::vector<unsigned char> bits(args.size());
    std::vector<SQLLEN> ind(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      const SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
      const Value& v = args[i];
      SQLRETURN rc;
      if (std::holds_alternative<Null>(v)) {
        ind[i] = SQL_NULL_DATA;
        // A NULL has no C++ type to go by, so it is declared as a one-character VARCHAR; the
        // indicator alone carries the NULL.
        rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &ind[i]);
      } else if (const auto* x = std::get_if<int64_t>(&v)) {
        ints[i] = *x;
        rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints[i], 0, nullptr);
      } else if (const auto* d = std::get_if<double>(&v)) {
        floats[i] = *d;
        rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &floats[i], 0, nullptr);
      } else if (const auto* b = std::get_if<bool>(&v)) {
        bits[i] = *b ? 1 : 0;
        rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &bits[i], 0, nullptr);
      } else if (const auto* by = std::get_if<Bytes>(&v)) {
        bytes[i] = by->data;
        ind[i] = static_cast<SQLLEN>(bytes[i].size());
        rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY,
                              std::max<SQLULEN>(1, bytes[i].size()), 0, bytes[i].data(), ind[i], &ind[i]);
      } else {
        const std::string s = std::holds_alternative<std::string>(v) ? std::get<std::string>(v)
                                                                     : FormatRFC3339(std::get<Timestamp>(v));
        wide[i] = ToUTF16(s);
        // The indicator counts bytes, while the column size in the bind counts characters: "abc"
        // has size 3 and indicator 6. An empty string declares size 1, since a size of 0 can be
        // refused, and its indicator of 0 gives the true length.
        ind[i] = static_cast<SQLLEN>(wide[i].size() * sizeof(char16_t));
        rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                              std::max<SQLULEN>(1, wide[i].size()), 0, wide[i].data(), ind[i], &ind[i]);
      }
      if (!SQL_SUCCEEDED(rc)) return fail();
    }
    const SQLRETURN rc = SQLExecute(stmt);
    // SQL_NO_DATA is no failure here: ODBC 3 returns it for an UPDATE or DELETE that matched no
    // rows.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return fail();
    SQLSMALLINT ncols = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt, &ncols))) return fail();
    std::vector<std::string> columns;
    std::vector<Kind> kinds;
    // ODBC numbers columns from 1. A statement without a result set has ncols 0 and yields a
    // cursor with no columns.
    for (SQLSMALLINT c = 1; c <= ncols; ++c) {
      char16_t name[512] = {};
      SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!SQL_SUCCEEDED(SQLDescribeColW(stmt, static_cast<SQLUSMALLINT>(c), reinterpret_cast<SQLWCHAR*>(name), 512,
                                         &name_len, &type, &size, &digits, &nullable))) {
        return fail();
      }
      // name_len is the full length of the name, even one cut to fit the buffer, so it is capped
      // at 511 units.
      columns.push_back(ToUTF8(name, std::min<SQLSMALLINT>(name_len, 511)));
      kinds.push_back(KindOf(type));
    }
    return std::make_unique<ODBCCursor>(this, stmt, std::move(columns), std::move(kinds));
  }

  // Holds mu_ during SQLCancel. freeStatement needs the same lock to clear stmt_, so the handle
  // cannot be freed while the cancel is using it.
  void Interrupt() override {
    std::lock_guard lock(mu_);
    if (stmt_ != SQL_NULL_HSTMT) SQLCancel(stmt_);
  }
  bool Alive() override {
    SQLUINTEGER dead = SQL_CD_FALSE;
    // A driver that does not support this attribute gives no evidence of a dead link, so the
    // connection counts as alive.
    if (!SQL_SUCCEEDED(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr))) return true;
    return dead != SQL_CD_TRUE;
  }
  // ODBC gives no way to break the link from outside; cancel once more.
  void Abort() override { Interrupt(); }
  bool Broken() const override { return broken_; }

  // A connection-class SQLSTATE (08xxx) means the link is gone.
  void note(const std::string& state) {
    if (state.starts_with("08")) broken_ = true;
  }
  // Clears the registered handle before freeing it. After setStatement returns no Interrupt can
  // still be using the handle, and a later one finds null and does nothing.
  void freeStatement(SQLHSTMT stmt) {
    setStatement(SQL_NULL_HSTMT);
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  }

 private:
  // The statement handle the canceller may reach for; set before use and
  // cleared before the handle is freed.
  void setStatement(SQLHSTMT stmt) {
    std::lock_guard lock(mu_);
    stmt_ = stmt;
  }

  SQLHDBC dbc_;
  std::mutex mu_;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;  // guarded by mu_
  bool broken_ = false;
};

ODBCCursor::~ODBCCursor() {
  SQLCloseCursor(stmt_);
  conn_->freeStatement(stmt_);
}

// Builds the error for a failed call on this statement and lets the connection see its SQLSTATE,
// so a link lost during fetching also marks the connection broken.
base::Error ODBCCursor::error() {
  std::string state;
  base::Error err(Diagnostics(SQL_HANDLE_STMT, stmt_, &state));
  conn_->note(state);
  return err;
}

base::Result<bool> ODBCCursor::Next(std::vector<Value>& row) {
  // Without a result set there is no open cursor, and SQLFetch would report an error instead of
  // the end.
  if (columns_.empty()) return false;
  const SQLRETURN rc = SQLFetch(stmt_);
  if (rc == SQL_NO_DATA) return false;
  if (!SQL_SUCCEEDED(rc)) return std::unexpected(error());
  row.resize(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) {
    // Columns are read from left to right, and each once, because many drivers allow SQLGetData in
    // ascending column order only.
    auto v = read(static_cast<SQLUSMALLINT>(i + 1), kinds_[i]);
    if (!v) return std::unexpected(v.error());
    row[i] = std::move(*v);
  }
  return true;
}

// Collects a value of any length in pieces of up to 8192 bytes. The result is raw bytes; for
// SQL_C_WCHAR the caller converts them from UTF-16.
base::Result<std::optional<std::string>> ODBCCursor::readLong(SQLUSMALLINT col, SQLSMALLINT ctype) {
  // Read in pieces until the driver has no more; a piece of a wide string
  // ends in a terminator that is not part of the data.
  std::string out;
  const size_t unit = ctype == SQL_C_WCHAR ? sizeof(char16_t) : 1;
  const size_t terminator = ctype == SQL_C_BINARY ? 0 : unit;
  char buf[8192];
  while (true) {
    SQLLEN ind = 0;
    const SQLRETURN rc = SQLGetData(stmt_, col, ctype, buf, sizeof buf, &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return std::unexpected(error());
    if (ind == SQL_NULL_DATA) return std::nullopt;
    size_t got;
    // ind is what was left before this call, not what was delivered. For 20000 bytes of wide text
    // the first two calls report 20000 and 11810 and deliver 8190 each, leaving room for the
    // terminator; the third reports 3620 and delivers it all.
    if (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) + terminator > sizeof buf) {
      got = (sizeof buf - terminator) / unit * unit;
    } else {
      got = static_cast<size_t>(ind);
    }
    out.append(buf, got);
    // Plain success means the value is complete; a piece with more to follow comes back as
    // SQL_SUCCESS_WITH_INFO and the loop goes on.
    if (rc == SQL_SUCCESS) break;
  }
  return out;
}

// Fetches one column of the current row in the C type that suits its kind. The indicator is
// checked before the value is used, since for NULL the driver leaves the variable at its initial
// zero.
base::Result<Value> ODBCCursor::read(SQLUSMALLINT col, Kind kind) {
  SQLLEN ind = 0;
  switch (kind) {
    case Kind::kBool: {
      unsigned char b = 0;
      if (!SQL_SUCCEEDED(SQLGetData(stmt_, col, SQL_C_BIT, &b, sizeof b, &ind))) return std::unexpected(error());
      if (ind == SQL_NULL_DATA) return Null{};
      return b != 0;
    }
    case Kind::kInt: {
      SQLBIGINT n = 0;
      if (!SQL_SUCCEEDED(SQLGetData(stmt_, col, SQL_C_SBIGINT, &n, sizeof n, &ind))) return std::unexpected(error());
      if (ind == SQL_NULL_DATA) return Null{};
      return static_cast<int64_t>(n);
    }
    case Kind::kFloat: {
      double d = 0;
      if (!SQL_SUCCEEDED(SQLGetData(stmt_, col, SQL_C_DOUBLE, &d, sizeof d, &ind))) return std::unexpected(error());
      if (ind == SQL_NULL_DATA) return Null{};
      return d;
    }
    case Kind::kTime: {
      SQL_TIMESTAMP_STRUCT t{};
      if (!SQL_SUCCEEDED(SQLGetData(stmt_, col, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &ind))) {
        return std::unexpected(error());
      }
      if (ind == SQL_NULL_DATA) return Null{};
      // ODBC gives the fraction in nanoseconds; dividing by 1000 yields microseconds, so 123456000
      // becomes 123456.
      return TimestampFromParts(t.year, t.month, t.day, t.hour, t.minute, t.second, t.fraction / 1000, 0);
    }
    case Kind::kBytes:
    case Kind::kText: {
      const SQLSMALLINT ctype = kind == Kind::kBytes ? SQL_C_BINARY : SQL_C_WCHAR;
      auto data = readLong(col, ctype);
      if (!data) return std::unexpected(data.error());
      // Two layers: the outer result holds an error, the inner optional is empty for NULL. An
      // empty string passes both and stays an empty value.
      if (!*data) return Null{};
      const std::string& raw = **data;
      if (kind == Kind::kBytes) return Bytes{raw};
      return ToUTF8(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / sizeof(char16_t));
    }
  }
  return Null{};
}

class ODBCDriver final : public Driver {
 public:
  explicit ODBCDriver(std::string dsn) : dsn_(std::move(dsn)) {}

  base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    SQLHENV env = Environment();
    if (env == SQL_NULL_HENV) return std::unexpected(base::Error("odbc: no driver manager environment"));
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
      return std::unexpected(base::Error(Diagnostics(SQL_HANDLE_ENV, env)));
    }
    SQLULEN timeout = 10;
    if (auto left = ctx.Remaining()) {
      // At most 10 seconds, less if the context ends sooner. The time left is rounded up and is at
      // least 1, because a login timeout of 0 means waiting without limit.
      timeout = std::min<SQLULEN>(timeout, std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(*left).count()));
    }
    // The value travels inside the pointer argument itself, and it must be set before connecting
    // to have any effect.
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout), 0);
    std::u16string text = ToUTF16(dsn_);
    SQLSMALLINT out_len = 0;
    // SQL_DRIVER_NOPROMPT makes an incomplete connection string an error instead of opening a
    // dialog.
    const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, W(text), static_cast<SQLSMALLINT>(text.size()), nullptr, 0,
                                           &out_len, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      base::Error err(Diagnostics(SQL_HANDLE_DBC, dbc));
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return std::unexpected(err);
    }
    return std::make_unique<ODBCConnection>(dbc);
  }

 private:
  std::string dsn_;
};

}  // namespace

// Rejects only an empty string; other mistakes in it surface in Connect, when the driver manager
// reads it.
base::Result<std::unique_ptr<Driver>> OpenODBC(std::string_view connection_string) {
  if (connection_string.empty()) return std::unexpected(base::Error("odbc: empty connection string"));
  return std::make_unique<ODBCDriver>(std::string(connection_string));
}

}  // namespace sqldb
