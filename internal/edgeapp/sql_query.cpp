/*
 * Runs a script's SQL statement and turns the outcome into one result record. A call goes from the
 * Lua binding to Query, which settles adapter and URL, applies the file checks when the adapter is
 * SQLite, converts the parameters, takes a handle from the shared pool and reads the rows to the
 * end. SQLite connection strings are parsed twice, for different ends: a plain textual reading
 * serves the existence check, and a decoding one that follows SQLite's URI rules serves the folder
 * check. The checks must come before the pool is asked for a handle.
 */
#include "internal/edgeapp/sql_query.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/text.h"
#include "internal/pathpolicy/allowlist.h"
#include "internal/scripting/normalize.h"
#include "lua/embed/adapters.h"

namespace edgeapp {

namespace {

using lua::HostValue;

std::string TypeName(const HostValue& v) { return std::string(lua::HostTypeName(v)); }

// Names are compared exactly, so "SQLite" is refused; Query's test for "sqlite" relies on this, as
// another spelling would otherwise skip the file checks.
bool KnownAdapter(std::string_view a) {
  return a == "postgres" || a == "mysql" || a == "mssql" || a == "oracle" || a == "sqlite";
}

// Returns -1 for anything but a hex digit, which lets the decoder leave a malformed escape as it
// is.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %HH escapes decoded, as SQLite reads the parts of a "file:" URI.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: a trailing "%4" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexDigit(s[i + 1]);
      const int lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2e" this is 2 * 16 + 14 = 46, a dot. Skipping two here and one in the loop header
        // passes the whole escape.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The file SQLite itself opens for dsn (URI escapes decoded, an empty or
// "localhost" authority dropped); none for an in-memory or temporary
// database.
base::Result<std::optional<std::string>> SQLiteFileOf(std::string_view dsn) {
  // There are three outcomes: an error, success without a file (nothing to confine), and success
  // with the path to check.
  if (dsn.empty() || dsn == ":memory:") return std::nullopt;
  // Without the "file:" prefix the text is the file name as it stands, with no escapes decoded and
  // no query split off.
  if (!dsn.starts_with("file:")) return std::optional<std::string>(dsn);
  std::string_view rest = dsn.substr(5);
  // The fragment goes first, so a "?" behind a "#" does not start a query.
  rest = rest.substr(0, rest.find('#'));
  const size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  if (path.starts_with("//")) {
    // In "//host/x.db" the next slash is at 6, so the authority is the 4 characters from 2,
    // "host", and the path becomes "/x.db". With no further slash the path is empty, which ends as
    // a temporary database below.
    const size_t slash = path.find('/', 2);
    const std::string_view authority = path.substr(2, slash == std::string_view::npos ? path.size() : slash - 2);
    if (!authority.empty() && authority != "localhost") return base::Fail("unsupported URI authority");
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  // In memory only when every mode parameter says so.
  bool memory = false, otherMode = false;
  // Walks the parameters between "&" signs. After a trailing "&" pos equals the length, which
  // substr still accepts and answers with an empty parameter.
  size_t pos = 0;
  while (!query.empty()) {
    const size_t amp = query.find('&', pos);
    const std::string_view param = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    const size_t eq = param.find('=');
    // Name and value are decoded before the comparison, so "%6dode=memory" counts as a mode
    // parameter too.
    if (PercentDecode(param.substr(0, eq)) == "mode") {
      (eq != std::string_view::npos && PercentDecode(param.substr(eq + 1)) == "memory" ? memory : otherMode) = true;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  std::string file = PercentDecode(path);
  // With contradictory modes, as in "mode=memory&mode=ro", the path is still returned and has to
  // pass the folder check. The name is compared after decoding, so an escaped ":memory:" is
  // recognised as well.
  if ((memory && !otherMode) || file.empty() || file == ":memory:") return std::nullopt;
  return std::optional<std::string>(std::move(file));
}

// Device and inode together identify a file whatever path leads to it, which is how hard links are
// recognised.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
};
// Follows symbolic links, and returns nothing when stat fails, as for a file not created yet.
std::optional<FileID> IDOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileID{st.st_dev, st.st_ino};
}

// Row values as scripts see them: times as RFC 3339 text, bytes as text,
// NULL as absent.
base::Result<std::optional<HostValue>> ColumnValue(sqldb::Value& v) {
  // Texts and bytes are taken by non-const reference and moved out, so a row value may be
  // converted only once before the row is filled again.
  struct Visitor {
    std::optional<HostValue> operator()(sqldb::Null&) const { return std::nullopt; }
    std::optional<HostValue> operator()(int64_t x) const { return HostValue(x); }
    std::optional<HostValue> operator()(double x) const { return HostValue(x); }
    std::optional<HostValue> operator()(bool x) const { return HostValue(x); }
    std::optional<HostValue> operator()(std::string& x) const { return HostValue(std::move(x)); }
    std::optional<HostValue> operator()(sqldb::Bytes& x) const { return HostValue(std::move(x.data)); }
    std::optional<HostValue> operator()(sqldb::Timestamp& x) const { return HostValue(sqldb::FormatRFC3339(x)); }
  };
  auto raw = std::visit(Visitor{}, v);
  if (!raw) return std::nullopt;
  // A value that normalisation refuses becomes an error, and Query then fails the whole call
  // rather than dropping the column.
  auto n = scripting::NormalizeValue(std::move(*raw));
  if (!n) return std::unexpected(n.error());
  return std::optional<HostValue>(std::move(*n));
}

}  // namespace

// Works on the raw text without decoding escapes. For "file:/d/x.db?mode=ro" it gives "/d/x.db"
// with skip false. The path is filled in for URIs even when skip is true, so look at skip first.
SQLiteDSNPath SQLitePathFromDSN(std::string_view dsn) {
  if (dsn.empty() || dsn == ":memory:") return {"", true};
  if (!dsn.starts_with("file:")) return {std::string(dsn), false};
  std::string_view rest = dsn.substr(5);
  const size_t q = rest.find('?');
  const std::string_view path = rest.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  // With "mode=rwc" SQLite may create the file itself, so its absence is no error.
  const bool skip = query.find("mode=memory") != std::string_view::npos ||
                    query.find("mode=rwc") != std::string_view::npos || path.empty() || path == ":memory:";
  return {std::string(path), skip};
}

base::Status CheckSQLitePath(std::string_view url, bool create) {
  // A call that may create the file has nothing to look up; the folder check in Query still
  // applies to it.
  if (create) return {};
  const auto target = SQLitePathFromDSN(url);
  if (target.skip) return {};
  struct stat st{};
  if (::stat(target.path.c_str(), &st) != 0) {
    // Only a missing file gets the hint about create; other failures, such as denied access, keep
    // the system's text.
    if (errno == ENOENT) {
      return base::Failf("sqlite database not found at {} (pass create = true to create it)", base::Quote(target.path));
    }
    return base::Failf("sqlite path {}: {}", base::Quote(target.path), std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return base::Failf("sqlite path {} is a directory", base::Quote(target.path));
  return {};
}

base::Result<std::vector<sqldb::Value>> LuaBindings(const std::optional<HostValue>& value) {
  std::vector<sqldb::Value> out;
  if (!value || value->IsNull()) return out;
  // An empty Lua table has no keys to tell a list from a map, so an empty map is read as no
  // parameters; a map with entries is refused.
  if (value->IsMap() && value->AsMap().empty()) return out;
  if (!value->IsList()) return base::Fail("bindings must be a table");
  const auto& list = value->AsList();
  for (size_t i = 0; i < list.size(); ++i) {
    const HostValue& v = list[i];
    using T = HostValue::Type;
    switch (v.type()) {
      case T::Null: out.emplace_back(sqldb::Null{}); break;
      case T::Boolean: out.emplace_back(v.AsBoolean()); break;
      case T::Integer: out.emplace_back(v.AsInteger()); break;
      case T::String: out.emplace_back(v.AsString()); break;
      case T::Float: {
        const double f = v.AsFloat();
        // [-2^63, 2^63): the whole numbers an int64 holds.
        if (std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
          out.emplace_back(static_cast<int64_t>(f));
        } else {
          out.emplace_back(f);
        }
        break;
      }
      // Positions are reported from 1, as Lua counts them.
      default: return base::Failf("binding {}: unsupported type {}", i + 1, TypeName(v));
    }
  }
  return out;
}

SQLDispatcher::SQLDispatcher(std::shared_ptr<sqldb::Pool> pool, std::shared_ptr<ConfigStore> configStore,
                             base::Logger logger, std::chrono::milliseconds timeout, SQLiteGuard guard)
    : pool_(std::move(pool)),
      configStore_(std::move(configStore)),
      logger_(std::move(logger)),
      timeout_(timeout),
      guard_(std::move(guard)) {}

// Adapter and URL are taken by value because a named connection overwrites them. Where it supplies
// a non-empty field that field wins, and the call's own value fills the gaps.
base::Result<SQLDispatcher::Conn> SQLDispatcher::ResolveConn(const std::string& edgeAppID, std::string adapter,
                                                             std::string url, const std::string& connection) const {
  if (!connection.empty()) {
    const std::string q = base::Quote(connection);
    if (!configStore_) return base::Failf("connection {}: config store not configured", q);
    // The lookup has two layers: an error from the store, and a successful answer that may hold no
    // value.
    auto v = configStore_->Get(edgeAppID, connection);
    if (!v) return base::FailWrap("connection " + q, v.error());
    if (!*v) return base::Failf("connection {} not found", q);
    const HostValue& val = **v;
    if (val.IsMap()) {
      const auto& m = val.AsMap();
      // A field that is missing or not text reads as empty and so leaves the call's value in
      // place.
      auto text = [&](const char* key) -> std::string {
        auto it = m.find(key);
        return it != m.end() && it->second.IsString() ? it->second.AsString() : std::string();
      };
      if (auto a = text("adapter"); !a.empty()) adapter = a;
      if (auto u = text("url"); !u.empty()) url = u;
    } else if (val.IsString()) {
      // A plain text value sets just the URL, even to an empty one, which is then refused below;
      // the adapter must come from the call.
      url = val.AsString();
    } else {
      return base::Failf("connection {}: unsupported config shape {}", q, TypeName(val));
    }
  }
  // Checked after the merge, so that either part may come from the stored connection alone.
  if (adapter.empty()) return base::Fail("adapter is required");
  if (!KnownAdapter(adapter)) return base::Failf("unsupported adapter {}", base::Quote(adapter));
  if (url.empty()) return base::Fail("url is required");
  return Conn{std::move(adapter), std::move(url)};
}

base::Status SQLDispatcher::CheckSQLiteConfinement(std::string_view dsn) const {
  auto file = SQLiteFileOf(dsn);
  if (!file) return base::FailWrap("sqlite path " + base::Quote(dsn), file.error());
  if (!*file) return {};
  const std::string& path = **file;
  // Without a folder function the list is empty.
  const std::vector<std::string> allowed = guard_.allowedFolders ? guard_.allowedFolders() : std::vector<std::string>{};
  auto inside = pathpolicy::CheckPath(path, allowed);
  if (!inside) return base::FailWrap("sqlite path " + base::Quote(path), inside.error());
  auto resolved = pathpolicy::ResolveExistingPrefix(*inside);
  if (!resolved) return base::FailWrap("sqlite path " + base::Quote(path), resolved.error());
  // Comparing identities catches a hard link to a service file, whose path is different. If either
  // file does not exist, the paths alone decide.
  const auto id = IDOf(*resolved);
  for (const auto& own : guard_.serviceFiles) {
    auto ownResolved = pathpolicy::ResolveExistingPrefix(own);
    if (!ownResolved) continue;
    const auto ownID = IDOf(*ownResolved);
    bool same = *resolved == *ownResolved || (id && ownID && id->dev == ownID->dev && id->ino == ownID->ino);
    // Journals are matched by path, so "state.sqlite3-wal" is refused even while no such file
    // exists.
    for (const char* journal : {"-journal", "-wal", "-shm"}) same = same || *resolved == *ownResolved + journal;
    if (same) {
      return base::Failf("sqlite path {}: the service's own databases are not open to edge apps", base::Quote(path));
    }
  }
  return {};
}

base::Result<lua::SqlResult> SQLDispatcher::Query(const base::Context& ctx, const std::string& edgeAppID,
                                                  const lua::SqlOptions& o) const {
  // Looks at the caller's context, not at the one with the timeout: an expired timeout is thus an
  // ordinary failure in err, while an ended run becomes a real error.
  auto fail = [&](const base::Error& err) -> base::Result<lua::SqlResult> {
    if (auto end = ctx.Err()) return std::unexpected(*end);
    lua::SqlResult r;
    r.err = err.Text();
    return r;
  };
  if (o.query.empty()) return fail(base::Error("query is required"));
  auto conn = ResolveConn(edgeAppID, o.adapter, o.url, o.connection);
  if (!conn) return fail(conn.error());
  const bool sqlite = conn->adapter == "sqlite";
  if (sqlite) {
    // Existence comes first, so a missing file without create is reported as not found before the
    // folders are consulted.
    if (auto st = CheckSQLitePath(conn->url, o.create); !st) return fail(st.error());
    if (auto st = CheckSQLiteConfinement(conn->url); !st) return fail(st.error());
  }
  auto args = LuaBindings(o.bindings);
  if (!args) return fail(args.error());
  auto [qctx, cancel] = base::WithTimeout(ctx, timeout_);
  // Cancels the timeout context on each way out. Declared before the rows, it is destroyed after
  // them, so they are not cut off while still alive.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{cancel};
  auto db = pool_->Get(conn->adapter, conn->url, sqldb::OpenOptions{.sqlite_confined = sqlite});
  if (!db) return fail(base::Error::Wrap("connection failed", db.error()));
  // Measured from here, executionMs leaves out getting the handle but includes reading and
  // converting the rows.
  const auto start = std::chrono::steady_clock::now();
  auto rows = (*db)->Query(qctx, o.query, *args);
  if (!rows) return fail(base::Error::Wrap("query failed", rows.error()));

  lua::SqlResult r;
  r.columns = rows->Columns();
  std::vector<sqldb::Value> row;
  while (true) {
    auto more = rows->Next(row);
    // If reading breaks off midway, fail builds a new record, so the script gets no partial rows.
    if (!more) return fail(base::Error::Wrap("rows iteration", more.error()));
    if (!*more) break;
    lua::DynamicRow out;
    for (size_t i = 0; i < row.size() && i < r.columns.size(); ++i) {
      auto v = ColumnValue(row[i]);
      if (!v) return fail(v.error());
      // A later column of the same name wins; NULL leaves the key out.
      if (*v) {
        out.insert_or_assign(r.columns[i], std::move(**v));
      } else {
        // For "select 1 as x, null as x" the earlier 1 must go as well, or the row would show a
        // value the last column does not have.
        out.erase(r.columns[i]);
      }
    }
    r.rows.push_back(std::move(out));
  }
  r.ok = true;
  r.executionMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Reached on success only; the entry names app, adapter and time but carries neither URL nor
  // statement.
  logger_.Debug("trellan.sql.query completed",
                {{"edge_app", edgeAppID}, {"adapter", conn->adapter}, {"execution_ms", r.executionMs}});
  return r;
}

lua::Binding SQLDispatcher::QueryFn(const std::string& edgeAppID) const {
  return lua::FunctionWith<lua::SqlOptions, lua::SqlResult>(
      "trellan.sql.query", lua::SqlOptionsCodec(), lua::SqlResultCodec(),
      [this, id = edgeAppID](const base::Context& ctx, lua::SqlOptions o) { return Query(ctx, id, o); });
}

}  // namespace edgeapp
