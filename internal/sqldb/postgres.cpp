#include "internal/sqldb/postgres.h"

#include "internal/sqldb/socket_alive.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <charconv>
#include <cstdlib>
#include <string>

#include <cmath>

namespace sqldb {

namespace {

// Type OIDs of the built-in types we convert (pg_type.dat).
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
              kDate = 1082, kTimestamp = 1114, kTimestampTZ = 1184;

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

base::Error ConnError(PGconn* conn) { return base::Error(TrimEnd(PQerrorMessage(conn))); }

base::Error ResultError(const PGresult* res, PGconn* conn) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) return ConnError(conn);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  return base::Error(fmt::format("{}: {} (SQLSTATE {})", severity != nullptr ? severity : "ERROR", primary,
                                 code != nullptr ? code : "?????"));
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// One value of the text result form. A bytea is decoded into scratch, which
// the returned view then points into.
ValueRef Convert(Oid type, const char* text, int len, std::string& scratch) {
  std::string_view s(text, static_cast<size_t>(len));
  switch (type) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) return v;
      return s;
    }
    case kFloat4:
    case kFloat8:
      // The server writes "NaN", "Infinity" and "-Infinity", all of which
      // strtod reads.
      return std::strtod(text, nullptr);
    case kBool:
      return s == "t";
    case kBytea: {
      size_t n = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &n);
      if (raw == nullptr) return s;
      scratch.assign(reinterpret_cast<const char*>(raw), n);
      PQfreemem(raw);
      return BytesRef{scratch};
    }
    case kDate:
    case kTimestamp:
    case kTimestampTZ: {
      Timestamp t;
      if (ParseISOTimestamp(s, t)) return t;
      return s;
    }
    default:
      return s;
  }
}

// Reads what is left of a statement's results, so that the connection is
// ready for the next one.
void Drain(PGconn* conn) {
  while (PGresult* r = PQgetResult(conn)) PQclear(r);
}

// The rows of one result. A whole result read at once is walked in place;
// a streamed one (single-row mode, conn set) arrives one row per result,
// each freed once the next is read, so the client never holds the whole
// result set.
class PostgresCursor final : public Cursor {
 public:
  PostgresCursor(ResultPtr res, PGconn* streaming = nullptr) : res_(std::move(res)), conn_(streaming) {
    const int n = PQnfields(res_.get());
    rows_ = PQntuples(res_.get());
    for (int i = 0; i < n; ++i) {
      columns_.emplace_back(PQfname(res_.get(), i));
      types_.push_back(PQftype(res_.get(), i));
    }
    scratch_.resize(n);
  }
  // A stream left unread stays on the connection, whose transaction status
  // then tells the pool to close it rather than reuse it.

  const std::vector<std::string>& Columns() const override { return columns_; }

  base::Result<bool> Next(std::vector<Value>& row) override {
    auto more = NextRef(refs_);
    if (more && *more) CopyRow(refs_, row);
    return more;
  }

  // Text points into the current result, which holds until the next call.
  base::Result<bool> NextRef(std::vector<ValueRef>& row) override {
    if (next_ >= rows_) {
      if (conn_ == nullptr) return false;
      ResultPtr res(PQgetResult(conn_));
      const ExecStatusType st = res ? PQresultStatus(res.get()) : PGRES_TUPLES_OK;
      if (st != PGRES_SINGLE_TUPLE) {
        // The end of the rows (an empty final result) or the statement's
        // failure part-way; either way nothing more is streamed.
        std::optional<base::Error> err;
        if (res && st != PGRES_TUPLES_OK) err = ResultError(res.get(), conn_);
        if (res) Drain(conn_);
        conn_ = nullptr;
        if (err) return std::unexpected(*err);
        return false;
      }
      res_ = std::move(res);
      rows_ = PQntuples(res_.get());
      next_ = 0;
      if (rows_ == 0) return NextRef(row);
    }
    const int n = static_cast<int>(columns_.size());
    row.resize(n);
    PGresult* r = res_.get();
    for (int i = 0; i < n; ++i) {
      if (PQgetisnull(r, next_, i)) {
        row[i] = Null{};
      } else {
        row[i] = Convert(types_[i], PQgetvalue(r, next_, i), PQgetlength(r, next_, i), scratch_[i]);
      }
    }
    ++next_;
    return true;
  }

 private:
  ResultPtr res_;
  PGconn* conn_;  // while rows are still streaming in
  int rows_ = 0;
  int next_ = 0;
  std::vector<std::string> columns_;
  std::vector<Oid> types_;
  std::vector<std::string> scratch_;  // per column, for decoded bytea
  std::vector<ValueRef> refs_;        // Next's borrowed row
};

// True when text holds one statement (a trailing ";" allowed). A ";"
// anywhere else, even inside a literal, counts as more: the whole text then
// runs as one exchange that answers with its last result.
bool SingleStatement(std::string_view text) {
  const size_t semi = text.find(';');
  if (semi == std::string_view::npos) return true;
  for (char c : text.substr(semi)) {
    if (c != ';' && !std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string FloatText(double d) {
  if (d != d) return "NaN";
  if (d == HUGE_VAL) return "Infinity";
  if (d == -HUGE_VAL) return "-Infinity";
  return fmt::format("{}", d);
}

class PostgresConnection final : public Connection {
 public:
  PostgresConnection(PGconn* conn) : conn_(conn), cancel_(PQgetCancel(conn)), socket_(PQsocket(conn)) {}
  ~PostgresConnection() override {
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
    PQfinish(conn_);
  }

  base::Result<std::unique_ptr<Cursor>> Query(std::string_view sql, std::span<const Value> args) override {
    const std::string text(sql);
    if (args.empty() && !SingleStatement(text)) {
      // Several statements: the last one's result, as one exchange.
      return Answer(ResultPtr(PQexec(conn_, text.c_str())), false);
    }
    int sent = 0;
    if (args.empty()) {
      sent = PQsendQuery(conn_, text.c_str());
    } else {
      std::vector<std::string> storage(args.size());
      std::vector<const char*> values(args.size());
      std::vector<int> lengths(args.size()), formats(args.size());
      std::vector<Oid> types(args.size(), 0);
      for (size_t i = 0; i < args.size(); ++i) {
        const Value& v = args[i];
        if (std::holds_alternative<Null>(v)) {
          values[i] = nullptr;
          continue;
        }
        if (const auto* b = std::get_if<Bytes>(&v)) {
          // Bytes go in binary so no escaping is needed; the type is fixed
          // because the binary form of an inferred type could be anything.
          values[i] = b->data.data();
          lengths[i] = static_cast<int>(b->data.size());
          formats[i] = 1;
          types[i] = kBytea;
          continue;
        }
        if (const auto* s = std::get_if<std::string>(&v)) storage[i] = *s;
        else if (const auto* n = std::get_if<int64_t>(&v)) storage[i] = std::to_string(*n);
        else if (const auto* d = std::get_if<double>(&v)) storage[i] = FloatText(*d);
        else if (const auto* t = std::get_if<bool>(&v)) storage[i] = *t ? "true" : "false";
        else if (const auto* ts = std::get_if<Timestamp>(&v)) storage[i] = FormatRFC3339(*ts);
        values[i] = storage[i].c_str();
        lengths[i] = static_cast<int>(storage[i].size());
      }
      sent = PQsendQueryParams(conn_, text.c_str(), static_cast<int>(args.size()), types.data(), values.data(),
                               lengths.data(), formats.data(), 0);
    }
    if (sent == 0) return std::unexpected(ConnError(conn_));
    // One statement: its rows stream in one at a time and are converted as
    // they come, never held whole.
    PQsetSingleRowMode(conn_);
    return Answer(ResultPtr(PQgetResult(conn_)), true);
  }

  void Interrupt() override {
    if (cancel_ == nullptr) return;
    char err[256];
    PQcancel(cancel_, err, sizeof err);
  }

  void Abort() override {
    aborted_ = true;
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }

  bool Alive() override { return SocketAlive(socket_); }

  // A connection left inside a transaction (a BEGIN without its COMMIT)
  // would carry its locks and snapshot into the next caller's statement.
  bool Broken() const override {
    return broken_ || aborted_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE;
  }

 private:
  // The cursor or the error for a statement's first result. A streamed
  // statement's first row arrives as that result; any other result ends it.
  base::Result<std::unique_ptr<Cursor>> Answer(ResultPtr res, bool streamed) {
    if (res == nullptr) return std::unexpected(ConnError(conn_));
    switch (PQresultStatus(res.get())) {
      case PGRES_SINGLE_TUPLE:
        return std::make_unique<PostgresCursor>(std::move(res), conn_);
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (streamed) Drain(conn_);
        return std::make_unique<PostgresCursor>(std::move(res));
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // The connection is stuck in the copy sub-protocol now.
        broken_ = true;
        return std::unexpected(base::Error("COPY is not supported"));
      default: {
        base::Error err = ResultError(res.get(), conn_);
        if (streamed) Drain(conn_);
        return std::unexpected(err);
      }
    }
  }

  PGconn* conn_;
  PGcancel* cancel_;
  int socket_;
  bool broken_ = false;
  std::atomic<bool> aborted_{false};
};

class PostgresDriver final : public Driver {
 public:
  explicit PostgresDriver(std::string dsn) : dsn_(std::move(dsn)) {}

  base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx) override {
    PGconn* conn = PQconnectStart(dsn_.c_str());
    if (conn == nullptr) return std::unexpected(base::Error("out of memory"));
    std::unique_ptr<PGconn, void (*)(PGconn*)> guard(conn, PQfinish);
    if (PQstatus(conn) == CONNECTION_BAD) return std::unexpected(ConnError(conn));
    // Dial without blocking so that the caller's context can end the wait.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return std::unexpected(ConnError(conn));
      pollfd pfd{PQsocket(conn), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      if (auto err = ctx.Err()) return std::unexpected(*err);
      const int rc = ::poll(&pfd, 1, 50);
      if (rc == 0) continue;
      st = PQconnectPoll(conn);
    }
    // Timestamps are read in ISO form whatever the server's default.
    ResultPtr res(PQexec(conn, "SET DateStyle TO ISO"));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return std::unexpected(ResultError(res.get(), conn));
    return std::make_unique<PostgresConnection>(guard.release());
  }

 private:
  std::string dsn_;
};

}  // namespace

base::Result<std::unique_ptr<Driver>> OpenPostgres(std::string_view dsn) {
  const std::string text(dsn);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err != nullptr ? TrimEnd(err) : "invalid connection string";
    if (err != nullptr) PQfreemem(err);
    return std::unexpected(base::Error(msg));
  }
  PQconninfoFree(opts);
  return std::make_unique<PostgresDriver>(text);
}

}  // namespace sqldb
