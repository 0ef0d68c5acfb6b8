// The database handle cache: one shared handle per (adapter, normalised
// connection string), opened on first use without connecting, and closed by
// the janitor once nobody has asked for it for five minutes. One per
// process, shared by the platform's SQL calls and the edge apps' queries.
//
// Threads: Get, Sweep and Close may be called from any thread at once. One
// mutex guards the map; it is held while a handle is opened (which does not
// connect) and while handles are closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "internal/sqldb/db.h"

namespace sqldb {

// The connection string as the adapter's driver is handed it: "mssql://"
// becomes "sqlserver://"; a MySQL URL (with or without "mysql://") becomes
// the driver's own form; everything else stays as given.
std::string NormalizeConnString(std::string_view adapter, std::string_view dsn);

struct PoolOptions {
  std::chrono::steady_clock::duration janitor_period = std::chrono::seconds(60);
  // A handle asked for longer ago than this is closed by the next pass.
  std::chrono::steady_clock::duration handle_idle = std::chrono::minutes(5);
  Limits limits;  // of every new handle
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class Pool {
 public:
  // An empty cache; starts the janitor.
  explicit Pool(PoolOptions options = {});
  ~Pool();  // Close()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The shared handle for the pair, opened on first use. Fails with
  // "sql.Open <adapter>: <cause>" when the driver rejects the string;
  // nothing is cached then. Callers never close the handle.
  // Handles opened with other options are other handles.
  base::Result<std::shared_ptr<DB>> Get(std::string_view adapter, std::string_view dsn,
                                        const OpenOptions& options = {});

  // One janitor pass: closes and drops the handles last asked for more than
  // handle_idle before now, and pooled connections idle past their limit.
  void Sweep(std::chrono::steady_clock::time_point now);

  // Ends the janitor and closes every handle. Statements still running
  // finish; later Gets fail.
  void Close();

  size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<DB> db;
    std::chrono::steady_clock::time_point last_used;
  };
  void janitor();

  const PoolOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> conns_;  // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
  std::condition_variable stop_;
  std::thread janitor_;
};

}  // namespace sqldb
