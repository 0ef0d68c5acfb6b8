// A database handle: one driver and connection string with a pool of
// connections, shared by any number of callers. Connections are dialled on
// demand, at most MaxOpen at once; callers beyond that queue in arrival
// order until one is released. Up to MaxIdle released connections are kept
// for reuse; CloseIdle closes those unused for longer than MaxIdleTime.
//
// A statement runs under its caller's Context from Query until its Rows are
// gone: when the context ends, the statement is cancelled on the server and
// its connection is closed instead of pooled.
//
// Threads: every method may be called from any thread at any time. A Rows
// belongs to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/sqldb/canceller.h"
#include "internal/sqldb/driver.h"

namespace sqldb {

struct Limits {
  int max_open = 5;
  int max_idle = 2;
  std::chrono::steady_clock::duration max_idle_time = std::chrono::minutes(5);
  // How long a cancelled statement may take to stop before its connection
  // is broken off.
  std::chrono::milliseconds cancel_grace = std::chrono::seconds(5);
};

struct PoolStats {
  int open = 0;     // dialled or being dialled
  int idle = 0;     // kept for reuse
  int waiting = 0;  // callers queued for a connection
};

// "sql: database is closed"
const base::Error& ErrDatabaseClosed();

class DB;

// The result of one statement. Holds its connection until destroyed.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) = delete;
  ~Rows();

  const std::vector<std::string>& Columns() const { return cursor_->Columns(); }
  // The next row into row: true when there was one. Fails with the
  // context's error once the caller's context has ended.
  base::Result<bool> Next(std::vector<Value>& row);
  // The same with borrowed values (ValueRef), valid until the next call.
  base::Result<bool> NextRef(std::vector<ValueRef>& row);

 private:
  template <class Row>
  base::Result<bool> next(Row& row);

  friend class DB;
  struct Parts;
  explicit Rows(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
  Cursor* cursor_ = nullptr;
  uint32_t rows_since_check_ = 0;
};

class DB : public std::enable_shared_from_this<DB> {
 public:
  static std::shared_ptr<DB> New(std::unique_ptr<Driver> driver, Limits limits = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, std::span<const Value> args = {});

  // Closes pooled connections unused since before now - MaxIdleTime.
  void CloseIdle(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // No new statements from now on; pooled connections close at once, those
  // in use when their statements end. Queued callers fail.
  void Close();
  PoolStats Stats() const;

 private:
  struct Waiter;
  struct IdleConn {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };

  DB(std::unique_ptr<Driver> driver, Limits limits);
  base::Result<std::unique_ptr<Connection>> acquire(const base::Context& ctx);
  base::Result<std::unique_ptr<Connection>> dial(const base::Context& ctx);
  void release(std::unique_ptr<Connection> conn, bool reusable);

  friend class Rows;
  const std::unique_ptr<Driver> driver_;
  const Limits limits_;
  Canceller canceller_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;                    // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  std::vector<IdleConn> idle_;      // guarded by mu_; newest last
  std::deque<Waiter*> waiters_;     // guarded by mu_; in arrival order
};

}  // namespace sqldb
