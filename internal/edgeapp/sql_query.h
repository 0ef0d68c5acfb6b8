// trellan.sql.query: one SQL statement of an edge-app handler against a
// database the gateway reaches, on the process's shared handle cache. The
// connection comes with the call (adapter and URL) or is named: then it is
// one of the app's configuration values. Results come back as one record;
// ordinary failures never raise, only the end of the run's context does.
//
// SQLite files are confined: the file a connection string names must lie
// inside the policy's allowed folders (links resolved) and must not be one
// of the service's own databases, and the connection cannot ATTACH another
// file or load extensions.
//
// One SQLDispatcher per process, read-only after construction; its
// bindings may run on any number of tasks at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "internal/edgeapp/config_store.h"
#include "internal/sqldb/cache.h"
#include "lua/core/function.h"
#include "lua/embed/edge_codecs.h"

namespace edgeapp {

struct SQLiteGuard {
  // The policy's allowed folders, read afresh for every call; none allows
  // no SQLite file at all.
  std::function<std::vector<std::string>()> allowedFolders;
  // The service's own database files (with their journals) that no app may
  // open, wherever the policy points.
  std::vector<std::string> serviceFiles;
};

class SQLDispatcher {
 public:
  SQLDispatcher(std::shared_ptr<sqldb::Pool> pool, std::shared_ptr<ConfigStore> configStore, base::Logger logger,
                std::chrono::milliseconds timeout, SQLiteGuard guard);

  // The binding "trellan.sql.query" for one app.
  lua::Binding QueryFn(const std::string& edgeAppID) const;

  // One call; fails only with the end of ctx.
  base::Result<lua::SqlResult> Query(const base::Context& ctx, const std::string& edgeAppID,
                                     const lua::SqlOptions& options) const;

  struct Conn {
    std::string adapter, url;
  };
  base::Result<Conn> ResolveConn(const std::string& edgeAppID, std::string adapter, std::string url,
                                 const std::string& connection) const;

  // Refuses a SQLite connection string whose file lies outside the allowed
  // folders or is one of the service's own.
  base::Status CheckSQLiteConfinement(std::string_view dsn) const;

 private:
  std::shared_ptr<sqldb::Pool> pool_;
  std::shared_ptr<ConfigStore> configStore_;
  base::Logger logger_;
  std::chrono::milliseconds timeout_;
  SQLiteGuard guard_;
};

// The file a SQLite connection string names, and whether the existence
// check is skipped (":memory:", "mode=memory", "mode=rwc", an empty path).
struct SQLiteDSNPath {
  std::string path;
  bool skip = false;
};
SQLiteDSNPath SQLitePathFromDSN(std::string_view dsn);

// The existence check: "sqlite database not found at %q (pass create =
// true to create it)", "sqlite path %q: %w", "sqlite path %q is a directory".
base::Status CheckSQLitePath(std::string_view url, bool create);

// The statement's parameters: a list of booleans, integers, floats (whole
// ones become integers), texts and nils.
base::Result<std::vector<sqldb::Value>> LuaBindings(const std::optional<lua::HostValue>& value);

}  // namespace edgeapp
