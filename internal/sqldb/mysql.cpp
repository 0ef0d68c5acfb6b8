/*
 * Turns a connection string into a driver whose Connect dials a libmariadb session and wraps it in
 * a connection. Query takes one of two paths: without arguments the text protocol feeds a
 * TextCursor, with arguments a prepared statement feeds a StmtCursor, and KindOf decides for both
 * how a column becomes a Value. A cursor works on its connection's MYSQL handle, so it has to be
 * destroyed before the next Query and before the connection. Failures pass through LostConnection,
 * which marks the connection broken when the session can no longer be used.
 */
#include "internal/sqldb/mysql.h"

#include <mysql.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/sqldb/mysql_dsn.h"
#include "internal/sqldb/socket_alive.h"

namespace sqldb {

namespace {

// TEXT and BLOB columns share their type codes; only this character set number on the field tells
// bytes from text.
constexpr unsigned kBinaryCharset = 63;
constexpr unsigned kDefaultConnectTimeoutS = 10;

// Reads the handle's current error, so it must run before another call on the handle, or
// mysql_close, replaces or frees it. A missing table reads as "Error 1146 (42S02): ...".
base::Error MySQLError(MYSQL* m) {
  return base::Error(fmt::format("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
}

base::Error StmtError(MYSQL_STMT* s) {
  return base::Error(
      fmt::format("Error {} ({}): {}", mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)));
}

// True for client errors after which the session cannot carry another statement. Out-of-sync
// counts too: the link may be up, but unread results leave the protocol in a state the next
// statement cannot start from.
bool LostConnection(unsigned err) {
  return err == 2006 /* CR_SERVER_GONE_ERROR */ || err == 2013 /* CR_SERVER_LOST */ ||
         err == 2055 /* CR_SERVER_LOST_EXTENDED */ || err == 2014 /* CR_COMMANDS_OUT_OF_SYNC */;
}

enum class Kind { kNull, kInt, kUInt, kFloat, kTime, kText, kBytes };

// Chooses the conversion for a column from its type code, flags and character set. Types not
// listed, such as DECIMAL and TIME, fall to text, which keeps a DECIMAL's exact digits instead of
// rounding them through a double.
Kind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_NULL:
      return Kind::kNull;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      // Signedness is a flag, not a type of its own. It has to be kept because an unsigned BIGINT
      // can exceed what int64_t holds.
      return (f.flags & UNSIGNED_FLAG) ? Kind::kUInt : Kind::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Kind::kFloat;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Kind::kTime;
    case MYSQL_TYPE_BIT:
      return Kind::kBytes;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_GEOMETRY:
      return f.charsetnr == kBinaryCharset ? Kind::kBytes : Kind::kText;
    default:
      return Kind::kText;
  }
}

// Converts one non-NULL text-protocol value. A number or time that does not parse in full is
// handed on as its original text rather than as an error or a cut-off value.
Value FromText(Kind kind, const char* p, unsigned long len) {
  std::string_view s(p, len);
  switch (kind) {
    case Kind::kNull:
      return Null{};
    case Kind::kInt: {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // Both tests are needed: from_chars also succeeds on a mere prefix, so "12ab" would
      // otherwise come out as 12.
      if (ec == std::errc() && end == s.data() + s.size()) return v;
      return std::string(s);
    }
    case Kind::kUInt: {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // 9223372036854775807 still becomes an integer; 9223372036854775808 is one too large for
      // int64_t and stays text.
      if (ec == std::errc() && end == s.data() + s.size() && v <= INT64_MAX) return static_cast<int64_t>(v);
      return std::string(s);
    }
    case Kind::kFloat:
      // The copy supplies the terminating null that strtod needs; a string_view does not promise
      // one.
      return std::strtod(std::string(s).c_str(), nullptr);
    case Kind::kTime: {
      Timestamp t;
      if (ParseISOTimestamp(s, t)) return t;
      return std::string(s);
    }
    case Kind::kBytes:
      return Bytes{std::string(s)};
    case Kind::kText:
      return std::string(s);
  }
  return std::string(s);
}

// A result read over the text protocol, held whole on the client.
class TextCursor final : public Cursor {
 public:
  // Takes ownership of res, but only borrows m. A null res stands for a statement without a result
  // set: no columns are recorded and Next reports the end at once.
  TextCursor(MYSQL* m, MYSQL_RES* res) : m_(m), res_(res) {
    if (res_ == nullptr) return;
    const unsigned n = mysql_num_fields(res_);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res_);
    for (unsigned i = 0; i < n; ++i) {
      columns_.emplace_back(fields[i].name, fields[i].name_length);
      kinds_.push_back(KindOf(fields[i]));
    }
  }
  // Frees its own result first, then drains whatever else the statement produced. Skipping the
  // drain would make the next statement on this session fail as out of sync.
  ~TextCursor() override {
    if (res_ != nullptr) mysql_free_result(res_);
    // Further results (of a CALL) must be read before the next statement.
    while (mysql_more_results(m_) && mysql_next_result(m_) == 0) {
      // A null here is normal: the closing status of a CALL has no rows to free.
      if (MYSQL_RES* more = mysql_store_result(m_)) mysql_free_result(more);
    }
  }

  const std::vector<std::string>& Columns() const override { return columns_; }

  base::Result<bool> Next(std::vector<Value>& row) override {
    if (res_ == nullptr) return false;
    MYSQL_ROW r = mysql_fetch_row(res_);
    if (r == nullptr) return false;
    // The lengths belong to the row just fetched, so they are asked for after each fetch. They are
    // needed because a value may contain null bytes, which strlen would stop at.
    const unsigned long* lengths = mysql_fetch_lengths(res_);
    row.resize(columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i) {
      // A null pointer means SQL NULL; an empty string has a valid pointer and length 0, so the
      // two stay distinct.
      row[i] = r[i] == nullptr ? Value(Null{}) : FromText(kinds_[i], r[i], lengths[i]);
    }
    return true;
  }

 private:
  MYSQL* m_;
  MYSQL_RES* res_;
  std::vector<std::string> columns_;
  std::vector<Kind> kinds_;
};

// A result of a prepared statement, stored whole on the client, read into
// typed buffers: integers and floats natively, times as MYSQL_TIME, the rest
// as bytes.
class StmtCursor final : public Cursor {
 public:
  // Takes over the statement at once, before init can fail. On failure the half-built cursor's
  // destructor closes it, so the caller must not close it again.
  static base::Result<std::unique_ptr<Cursor>> Make(MYSQL_STMT* stmt) {
    auto c = std::unique_ptr<StmtCursor>(new StmtCursor(stmt));
    if (auto st = c->init(); !st) return std::unexpected(st.error());
    return c;
  }
  // Releases the metadata and the rows, steps through the remaining results of a CALL, and closes
  // the statement last, since the calls before it still use the handle.
  ~StmtCursor() override {
    if (meta_ != nullptr) mysql_free_result(meta_);
    mysql_stmt_free_result(stmt_);
    while (mysql_stmt_next_result(stmt_) == 0) mysql_stmt_free_result(stmt_);
    mysql_stmt_close(stmt_);
  }

  const std::vector<std::string>& Columns() const override { return columns_; }

  base::Result<bool> Next(std::vector<Value>& row) override {
    if (meta_ == nullptr) return false;
    // Writes the row into the buffers bound by init. Besides 0, 1 and MYSQL_NO_DATA it can return
    // MYSQL_DATA_TRUNCATED, which is let through here because the length check below handles
    // values that did not fit.
    const int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == 1) return std::unexpected(StmtError(stmt_));
    const size_t n = columns_.size();
    row.resize(n);
    for (size_t i = 0; i < n; ++i) {
      Col& c = cols_[i];
      if (c.is_null) {
        row[i] = Null{};
        continue;
      }
      switch (c.kind) {
        case Kind::kInt:
          row[i] = c.i;
          break;
        case Kind::kUInt:
          // The unsigned value was written into the signed field bit for bit. 18446744073709551615
          // sits there as -1; cast back it exceeds INT64_MAX and is returned as text.
          if (static_cast<uint64_t>(c.i) <= INT64_MAX) row[i] = c.i;
          else row[i] = std::to_string(static_cast<uint64_t>(c.i));
          break;
        case Kind::kFloat:
          row[i] = c.d;
          break;
        case Kind::kTime:
          // MySQL can store dates with zero parts, such as 0000-00-00 or 2024-00-00, which are no
          // point in time. They are returned as text, for example "0000-00-00 00:00:00".
          if (c.t.year == 0 || c.t.month == 0 || c.t.day == 0) {
            row[i] = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.t.year, c.t.month, c.t.day, c.t.hour,
                                 c.t.minute, c.t.second);
          } else {
            row[i] = TimestampFromParts(static_cast<int>(c.t.year), c.t.month, c.t.day, c.t.hour, c.t.minute,
                                        c.t.second, static_cast<uint32_t>(c.t.second_part), 0);
          }
          break;
        case Kind::kNull:
          row[i] = Null{};
          break;
        case Kind::kText:
        case Kind::kBytes: {
          std::string data;
          if (c.length > c.buf.size()) {
            // Longer than the longest value the server reported; read it
            // again into a buffer of its size.
            data.resize(c.length);
            MYSQL_BIND b{};
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = data.data();
            b.buffer_length = c.length;
            // Reads column i of the current row again from offset 0, without moving to the next
            // row. The index counts from 0.
            if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(i), 0) != 0) {
              return std::unexpected(StmtError(stmt_));
            }
          } else {
            data.assign(c.buf.data(), c.length);
          }
          if (c.kind == Kind::kBytes) row[i] = Bytes{std::move(data)};
          else row[i] = std::move(data);
          break;
        }
      }
    }
    return true;
  }

 private:
  // The bound target of one column. The library keeps pointers to these members, so after init the
  // elements must not move and buf must not be resized.
  struct Col {
    Kind kind;
    int64_t i = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::string buf;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };

  explicit StmtCursor(MYSQL_STMT* stmt) : stmt_(stmt) {}

  // Stores the result on the client, then sizes and binds one buffer per column. No metadata means
  // the statement returns no rows, which is success with an empty column list.
  base::Status init() {
    meta_ = mysql_stmt_result_metadata(stmt_);
    if (meta_ == nullptr) return {};
    my_bool update_max = 1;
    // Must precede mysql_stmt_store_result, which computes max_length while storing. Without it
    // max_length would stay 0 and the buffers below would get a single byte each.
    mysql_stmt_attr_set(stmt_, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_store_result(stmt_) != 0) return std::unexpected(StmtError(stmt_));
    const unsigned n = mysql_num_fields(meta_);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta_);
    // Sized once, before the loop takes addresses of the elements; growing either vector
    // afterwards would leave the binds pointing at freed memory.
    cols_.resize(n);
    binds_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      columns_.emplace_back(fields[i].name, fields[i].name_length);
      Col& c = cols_[i];
      MYSQL_BIND& b = binds_[i];
      std::memset(&b, 0, sizeof b);
      c.kind = KindOf(fields[i]);
      b.is_null = &c.is_null;
      b.length = &c.length;
      b.error = &c.error;
      switch (c.kind) {
        case Kind::kInt:
        case Kind::kUInt:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &c.i;
          // Tells the library how to widen a smaller integer: the byte 0xFF is 255 when unsigned
          // and -1 when signed.
          b.is_unsigned = c.kind == Kind::kUInt;
          break;
        case Kind::kFloat:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &c.d;
          break;
        case Kind::kTime:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &c.t;
          break;
        default:
          // max_length is the longest value in this stored result, so an ordinary row fits without
          // a second read. A column holding only NULLs or empty strings has 0 and still gets one
          // byte.
          c.buf.resize(std::max<unsigned long>(fields[i].max_length, 1));
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = c.buf.data();
          b.buffer_length = c.buf.size();
          break;
      }
    }
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return std::unexpected(StmtError(stmt_));
    return {};
  }

  MYSQL_STMT* stmt_;
  MYSQL_RES* meta_ = nullptr;
  std::vector<std::string> columns_;
  std::vector<Col> cols_;
  std::vector<MYSQL_BIND> binds_;
};

// Where to connect. A non-empty socket means a Unix socket, and port then stays 0.
struct Endpoint {
  std::string host;
  unsigned port = 0;
  std::string socket;
};

// Splits the configured address. "[::1]:3307" gives host "::1" and port 3307, the brackets keeping
// the colons of an IPv6 address apart from the one before the port; "db" gives host "db" and port
// 3306.
Endpoint EndpointOf(const MySQLConfig& cfg) {
  Endpoint e;
  if (cfg.network == "unix") {
    // The client library uses a Unix socket only for a local host, and "localhost" is the name
    // that selects it.
    e.host = "localhost";
    e.socket = cfg.address;
    return e;
  }
  std::string_view a = cfg.address;
  size_t colon = std::string_view::npos;
  if (!a.empty() && a.front() == '[') {
    const size_t close = a.find(']');
    e.host = std::string(a.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < a.size() && a[close + 1] == ':') colon = close + 1;
  } else {
    colon = a.rfind(':');
    e.host = std::string(a.substr(0, colon));
  }
  e.port = 3306;
  if (colon != std::string_view::npos) e.port = static_cast<unsigned>(std::strtoul(std::string(a.substr(colon + 1)).c_str(), nullptr, 10));
  return e;
}

// Reads a duration such as "5s", "1.5s", "500ms" or "2m" into whole seconds
// (at least 1); 0 when it is not one.
unsigned DurationSeconds(std::string_view s) {
  double n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Zero, negative and unreadable numbers all give 0, which MySQLDriver takes as "use the
  // default".
  if (ec != std::errc() || n <= 0) return 0;
  std::string_view unit(end, s.data() + s.size() - end);
  double secs = unit == "ms" ? n / 1000 : unit == "s" ? n : unit == "m" ? n * 60 : unit == "h" ? n * 3600 : -1;
  if (secs < 0) return 0;
  // The fraction is dropped and the result raised to at least 1: "1.5s" gives 1, "500ms" gives 0
  // and then 1, "2m" gives 120. Without the floor a short timeout would turn into 0, the mark for
  // no duration.
  return std::max(1u, static_cast<unsigned>(secs));
}

// Dials one session with the configuration's settings.
base::Result<MYSQL*> Dial(const MySQLConfig& cfg, unsigned connect_timeout_s) {
  // The library's global set-up is not thread-safe; the first mysql_init
  // would run it implicitly, on whichever thread dials first.
  static std::once_flag library;
  std::call_once(library, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return std::unexpected(base::Error("out of memory"));
  // The parameter may list several character sets; the first one counts, so "utf8mb4,utf8" selects
  // utf8mb4.
  const auto charset = cfg.params.contains("charset") ? cfg.params.at("charset").substr(0, cfg.params.at("charset").find(','))
                                                      : std::string("utf8mb4");
  mysql_options(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout_s);
  const unsigned long max_packet = 64ul << 20;  // 67,108,864 bytes
  mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
  // "true" demands TLS and checks the server's certificate; "skip-verify" demands TLS without that
  // check. With other values both options stay at the library's defaults.
  if (auto it = cfg.params.find("tls"); it != cfg.params.end() && (it->second == "true" || it->second == "skip-verify")) {
    my_bool on = 1, verify = it->second == "true";
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  const Endpoint ep = EndpointOf(cfg);
  // The options above only take effect if set before this call. CLIENT_MULTI_RESULTS lets a CALL
  // return its result sets, which the cursors' destructors then drain.
  if (mysql_real_connect(m, ep.host.c_str(), cfg.user.c_str(), cfg.password ? cfg.password->c_str() : nullptr,
                         cfg.database.empty() ? nullptr : cfg.database.c_str(), ep.port,
                         ep.socket.empty() ? nullptr : ep.socket.c_str(), CLIENT_MULTI_RESULTS) == nullptr) {
    // The message lives in the handle, so it is copied out before mysql_close frees it.
    base::Error err = MySQLError(m);
    mysql_close(m);
    return std::unexpected(err);
  }
  return m;
}

// Owns one session. The thread id and socket are copied at construction so that Interrupt and
// Abort need not touch the MYSQL handle while another thread is blocked in a statement on it.
class MySQLConnection final : public Connection {
 public:
  MySQLConnection(MYSQL* m, const MySQLConfig* cfg)
      : m_(m), cfg_(cfg), thread_id_(mysql_thread_id(m)), socket_(static_cast<int>(mysql_get_socket(m))) {}
  ~MySQLConnection() override { mysql_close(m_); }

  base::Result<std::unique_ptr<Cursor>> Query(std::string_view sql, std::span<const Value> args) override {
    if (args.empty()) {
      if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return fail(MySQLError(m_), mysql_errno(m_));
      MYSQL_RES* res = mysql_store_result(m_);
      // A null result has two meanings: with a field count of 0 the statement simply returns no
      // rows, as an UPDATE does; otherwise reading the rows failed.
      if (res == nullptr && mysql_field_count(m_) != 0) return fail(MySQLError(m_), mysql_errno(m_));
      return std::make_unique<TextCursor>(m_, res);
    }
    MYSQL_STMT* stmt = mysql_stmt_init(m_);
    if (stmt == nullptr) return std::unexpected(base::Error("out of memory"));
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) return failStmt(stmt);
    const unsigned want = mysql_stmt_param_count(stmt);
    // mysql_stmt_bind_param reads as many binds as the statement has placeholders, whatever the
    // vector holds, so a shorter argument list would be read past its end. The session itself is
    // unharmed and is not marked broken.
    if (want != args.size()) {
      mysql_stmt_close(stmt);
      return std::unexpected(base::Error(fmt::format("sql: expected {} arguments, got {}", want, args.size())));
    }
    // The binds point into the vectors below. All are created at full size, so no element moves,
    // and they live until mysql_stmt_execute has sent the values.
    std::vector<MYSQL_BIND> binds(args.size());
    std::vector<std::string> text(args.size());
    std::vector<int64_t> ints(args.size());
    std::vector<double> floats(args.size());
    std::vector<unsigned long> lengths(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const Value& v = args[i];
      if (std::holds_alternative<Null>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (const auto* n = std::get_if<int64_t>(&v)) {
        ints[i] = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (const auto* d = std::get_if<double>(&v)) {
        floats[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &floats[i];
      } else if (const auto* t = std::get_if<bool>(&v)) {
        ints[i] = *t ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else {
        if (const auto* s = std::get_if<std::string>(&v)) text[i] = *s;
        else if (const auto* by = std::get_if<Bytes>(&v)) text[i] = by->data;
        else if (const auto* ts = std::get_if<Timestamp>(&v)) text[i] = FormatRFC3339(*ts);
        // Sent as BLOB, bytes are taken as they are; a STRING is read in the connection's
        // character set.
        b.buffer_type = std::holds_alternative<Bytes>(v) ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = text[i].data();
        lengths[i] = text[i].size();
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
      }
    }
    if (mysql_stmt_bind_param(stmt, binds.data()) != 0 || mysql_stmt_execute(stmt) != 0) return failStmt(stmt);
    auto cursor = StmtCursor::Make(stmt);
    if (!cursor && LostConnection(mysql_errno(m_))) broken_ = true;
    return cursor;
  }

  // Opens a second session with a limit of 5 seconds and asks the server to stop the statement of
  // thread_id_. It is best effort: if dialing fails nothing happens, and the original session
  // stays open either way.
  void Interrupt() override {
    // The server stops a statement only when asked on another session.
    auto killer = Dial(*cfg_, 5);
    if (!killer) return;
    const std::string kill = fmt::format("KILL QUERY {}", thread_id_);
    mysql_real_query(*killer, kill.data(), kill.size());
    mysql_close(*killer);
  }

  // Shuts the socket down but does not close it: a blocked read wakes up with an error, while the
  // descriptor stays reserved until the destructor's mysql_close.
  void Abort() override {
    aborted_ = true;
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }

  bool Alive() override { return SocketAlive(socket_); }

  // Tells whether the connection must not be reused. If the server status cannot be read, the
  // answer is yes.
  bool Broken() const override {
    if (broken_ || aborted_) return true;
    // A connection left inside a transaction would carry its locks into the
    // next caller's statement.
    unsigned status = 0;
    if (mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return true;
    // Set after a BEGIN, for instance, until COMMIT or ROLLBACK.
    return (status & SERVER_STATUS_IN_TRANS) != 0;
  }

 private:
  std::unexpected<base::Error> fail(base::Error err, unsigned code) {
    if (LostConnection(code)) broken_ = true;
    return std::unexpected(std::move(err));
  }
  // Copies the message and code, then closes the statement, in that order because closing frees
  // both. The caller must not touch stmt afterwards.
  std::unexpected<base::Error> failStmt(MYSQL_STMT* stmt) {
    base::Error err = StmtError(stmt);
    const unsigned code = mysql_stmt_errno(stmt);
    mysql_stmt_close(stmt);
    return fail(std::move(err), code);
  }

  MYSQL* m_;
  const MySQLConfig* cfg_;  // owned by the driver, which outlives its connections
  unsigned long thread_id_;
  int socket_;
  bool broken_ = false;
  // Atomic because Abort may be called while another thread is using the connection.
  std::atomic<bool> aborted_{false};
};

class MySQLDriver final : public Driver {
 public:
  explicit MySQLDriver(MySQLConfig cfg) : cfg_(std::move(cfg)) {
    // A missing or unreadable timeout leaves 0, and Connect then uses kDefaultConnectTimeoutS.
    if (auto it = cfg_.params.find("timeout"); it != cfg_.params.end()) timeout_s_ = DurationSeconds(it->second);
  }

  base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    unsigned timeout = timeout_s_ != 0 ? timeout_s_ : kDefaultConnectTimeoutS;
    if (auto left = ctx.Remaining()) {
      // The shorter of the two limits wins. The time left is rounded up and is at least 1: with 10
      // configured and 2.3 seconds left, the limit is 3.
      timeout = std::min<unsigned>(timeout, std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(*left).count()));
    }
    auto m = Dial(cfg_, timeout);
    if (!m) return std::unexpected(m.error());
    return std::make_unique<MySQLConnection>(*m, &cfg_);
  }

 private:
  MySQLConfig cfg_;
  unsigned timeout_s_ = 0;
};

}  // namespace

// Only parses the string; no session is dialed before Connect, so a wrong host or password shows
// up there.
base::Result<std::unique_ptr<Driver>> OpenMySQL(std::string_view dsn) {
  auto cfg = ParseMySQLDSN(dsn);
  if (!cfg) return std::unexpected(cfg.error());
  return std::make_unique<MySQLDriver>(std::move(*cfg));
}

}  // namespace sqldb
