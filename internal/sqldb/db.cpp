#include "internal/sqldb/db.h"

#include <type_traits>

namespace sqldb {

const base::Error& ErrDatabaseClosed() {
  static const base::Error e("sql: database is closed");
  return e;
}

// A caller queued for a connection. The releasing thread either hands it a
// connection or the right to dial one (counted in open_ on its behalf).
struct DB::Waiter {
  std::unique_ptr<Connection> conn;
  bool may_dial = false;
  bool served() const { return conn != nullptr || may_dial; }
};

struct Rows::Parts {
  explicit Parts(const base::Context& c) : ctx(c) {}
  std::shared_ptr<DB> db;
  base::Context ctx;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<Cursor> cursor;
  std::shared_ptr<ActiveStatement> active;
  base::Context::Registration on_done;
};

Rows::Rows(std::unique_ptr<Parts> parts) : parts_(std::move(parts)), cursor_(parts_->cursor.get()) {}

Rows::Rows(Rows&& other) noexcept
    : parts_(std::move(other.parts_)), cursor_(other.cursor_), rows_since_check_(other.rows_since_check_) {}

Rows::~Rows() {
  if (!parts_) return;
  parts_->on_done.Stop();
  parts_->active->Finish();
  // The cursor borrows the connection: it goes first.
  parts_->cursor.reset();
  const bool reusable = !parts_->active->Cancelled() && !parts_->conn->Broken();
  parts_->db->release(std::move(parts_->conn), reusable);
}

template <class Row>
base::Result<bool> Rows::next(Row& row) {
  // Drivers that hold the whole result client-side never see the cancel, so
  // the context is looked at here too; every 256 rows keeps it off the
  // per-row cost.
  if (++rows_since_check_ >= 256) {
    rows_since_check_ = 0;
    if (auto err = parts_->ctx.Err()) return std::unexpected(*err);
  }
  base::Result<bool> more;
  if constexpr (std::is_same_v<Row, std::vector<ValueRef>>) {
    more = cursor_->NextRef(row);
  } else {
    more = cursor_->Next(row);
  }
  if (!more) {
    if (auto err = parts_->ctx.Err()) return std::unexpected(*err);
  }
  return more;
}

base::Result<bool> Rows::Next(std::vector<Value>& row) { return next(row); }

base::Result<bool> Rows::NextRef(std::vector<ValueRef>& row) { return next(row); }

std::shared_ptr<DB> DB::New(std::unique_ptr<Driver> driver, Limits limits) {
  return std::shared_ptr<DB>(new DB(std::move(driver), limits));
}

DB::DB(std::unique_ptr<Driver> driver, Limits limits)
    : driver_(std::move(driver)), limits_(limits), canceller_(limits.cancel_grace) {}

DB::~DB() { Close(); }

base::Result<Rows> DB::Query(const base::Context& ctx, std::string_view sql, std::span<const Value> args) {
  auto conn = acquire(ctx);
  if (!conn) return std::unexpected(conn.error());

  auto parts = std::make_unique<Rows::Parts>(ctx);
  parts->db = shared_from_this();
  parts->active = std::make_shared<ActiveStatement>(conn->get());
  parts->on_done = ctx.OnDone([this, active = parts->active] { canceller_.Post(active); });
  parts->conn = std::move(*conn);

  auto cursor = parts->conn->Query(sql, args);
  if (!cursor) {
    parts->on_done.Stop();
    parts->active->Finish();
    const bool cancelled = parts->active->Cancelled();
    const bool reusable = !cancelled && !parts->conn->Broken();
    release(std::move(parts->conn), reusable);
    // A statement stopped because its caller went away reports why.
    if (auto err = ctx.Err(); err && cancelled) return std::unexpected(*err);
    return std::unexpected(cursor.error());
  }
  parts->cursor = std::move(*cursor);
  return Rows(std::move(parts));
}

base::Result<std::unique_ptr<Connection>> DB::acquire(const base::Context& ctx) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return std::unexpected(ErrDatabaseClosed());
    if (!waiters_.empty()) break;
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back().conn);
      idle_.pop_back();
      if (conn->Alive()) return conn;
      // Closed by the server while it waited here: the caller gets a fresh
      // one instead of the failure.
      --open_;
      lock.unlock();
      conn.reset();
      lock.lock();
      continue;
    }
    if (open_ < limits_.max_open) {
      ++open_;
      lock.unlock();
      return dial(ctx);
    }
    break;
  }

  Waiter me;
  waiters_.push_back(&me);
  // The end of ctx must wake this wait. The wake-up takes the lock, so it
  // cannot fall between the test and the sleep; it is registered with the
  // lock released because an ended context runs it at once, here.
  lock.unlock();
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  lock.lock();
  cv_.wait(lock, [&] { return me.served() || closed_ || ctx.Done(); });
  if (!me.served()) {
    std::erase(waiters_, &me);
    lock.unlock();
    if (auto err = ctx.Err()) return std::unexpected(*err);
    return std::unexpected(ErrDatabaseClosed());
  }
  lock.unlock();
  reg.Stop();
  if (me.conn) return std::move(me.conn);
  return dial(ctx);
}

base::Result<std::unique_ptr<Connection>> DB::dial(const base::Context& ctx) {
  auto conn = driver_->Connect(ctx);
  if (!conn) release(nullptr, false);
  return conn;
}

void DB::release(std::unique_ptr<Connection> conn, bool reusable) {
  std::unique_ptr<Connection> to_close;
  {
    std::lock_guard lock(mu_);
    if (!reusable || closed_ || conn == nullptr) {
      to_close = std::move(conn);
      --open_;
      if (!closed_ && !waiters_.empty() && open_ < limits_.max_open) {
        waiters_.front()->may_dial = true;
        waiters_.pop_front();
        ++open_;
      }
    } else if (!waiters_.empty()) {
      waiters_.front()->conn = std::move(conn);
      waiters_.pop_front();
    } else if (static_cast<int>(idle_.size()) < limits_.max_idle) {
      idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
    } else {
      to_close = std::move(conn);
      --open_;
    }
  }
  cv_.notify_all();
  // Closing talks to the server: never under the lock.
  to_close.reset();
}

void DB::CloseIdle(std::chrono::steady_clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> to_close;
  {
    std::lock_guard lock(mu_);
    std::erase_if(idle_, [&](IdleConn& c) {
      if (now - c.since <= limits_.max_idle_time) return false;
      to_close.push_back(std::move(c.conn));
      --open_;
      return true;
    });
  }
  to_close.clear();
}

void DB::Close() {
  std::vector<IdleConn> to_close;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    to_close.swap(idle_);
  }
  cv_.notify_all();
  to_close.clear();
}

PoolStats DB::Stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{open_, static_cast<int>(idle_.size()), static_cast<int>(waiters_.size())};
}

}  // namespace sqldb
