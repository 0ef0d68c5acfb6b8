// The handle's pool and cancellation over a scripted driver, so limits and
// orderings are exact; the real drivers have their own test.
#include "internal/sqldb/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace sqldb {
namespace {

using namespace std::chrono_literals;

// A statement blocks while the gate is closed, or until interrupted.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  bool gate_open = true;
  int dials = 0;
  int closed = 0;
  int running = 0;
  int max_running = 0;
  int interrupts = 0;
  bool fail_dial = false;

  void Open() {
    std::lock_guard l(mu);
    gate_open = true;
    cv.notify_all();
  }
  void Close() {
    std::lock_guard l(mu);
    gate_open = false;
  }
  bool WaitRunning(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return running == n; });
  }
};

class OneRow final : public Cursor {
 public:
  const std::vector<std::string>& Columns() const override { return cols_; }
  base::Result<bool> Next(std::vector<Value>& row) override {
    if (done_) return false;
    done_ = true;
    row = {int64_t{1}};
    return true;
  }

 private:
  std::vector<std::string> cols_{"one"};
  bool done_ = false;
};

class FakeConn final : public Connection {
 public:
  explicit FakeConn(Script* s) : s_(s) {}
  ~FakeConn() override {
    std::lock_guard l(s_->mu);
    ++s_->closed;
  }
  base::Result<std::unique_ptr<Cursor>> Query(std::string_view sql, std::span<const Value>) override {
    std::unique_lock l(s_->mu);
    ++s_->running;
    s_->max_running = std::max(s_->max_running, s_->running);
    s_->cv.notify_all();
    s_->cv.wait(l, [&] { return s_->gate_open || interrupted_; });
    --s_->running;
    if (interrupted_) return std::unexpected(base::Error("interrupted"));
    if (sql == "bad") return std::unexpected(base::Error("syntax error"));
    return std::make_unique<OneRow>();
  }
  void Interrupt() override {
    std::lock_guard l(s_->mu);
    ++s_->interrupts;
    interrupted_ = true;
    s_->cv.notify_all();
  }
  void Abort() override { Interrupt(); }
  bool Broken() const override { return false; }

 private:
  Script* s_;
  bool interrupted_ = false;  // guarded by s_->mu
};

class FakeDriver final : public Driver {
 public:
  explicit FakeDriver(Script* s) : s_(s) {}
  base::Result<std::unique_ptr<Connection>> Connect(const base::Context&) override {
    std::lock_guard l(s_->mu);
    if (s_->fail_dial) return std::unexpected(base::Error("connection refused"));
    ++s_->dials;
    return std::make_unique<FakeConn>(s_);
  }

 private:
  Script* s_;
};

int64_t RunOne(const std::shared_ptr<DB>& db, const base::Context& ctx, std::string* err = nullptr) {
  auto rows = db->Query(ctx, "select 1");
  if (!rows) {
    if (err) *err = rows.error().Text();
    return -1;
  }
  std::vector<Value> row;
  auto more = rows->Next(row);
  if (!more || !*more) return -1;
  return std::get<int64_t>(row[0]);
}

TEST(DBTest, TwentyCallersShareFiveConnectionsAndKeepTwo) {
  Script s;
  auto db = DB::New(std::make_unique<FakeDriver>(&s));
  s.Close();
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([&] {
      if (RunOne(db, base::Context::Background()) == 1) ++ok;
    });
  }
  ASSERT_TRUE(s.WaitRunning(5));
  // Everyone else queues; nobody dials a sixth connection.
  for (int i = 0; i < 200 && db->Stats().waiting < 15; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(db->Stats().waiting, 15);
  EXPECT_EQ(db->Stats().open, 5);
  s.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(s.max_running, 5);
  EXPECT_EQ(s.dials, 5);
  const PoolStats st = db->Stats();
  EXPECT_EQ(st.open, 2);
  EXPECT_EQ(st.idle, 2);
  EXPECT_EQ(s.closed, 3);
}

TEST(DBTest, IdleConnectionsCloseAfterTheirIdleTime) {
  Script s;
  auto db = DB::New(std::make_unique<FakeDriver>(&s));
  ASSERT_EQ(RunOne(db, base::Context::Background()), 1);
  EXPECT_EQ(db->Stats().idle, 1);
  db->CloseIdle(std::chrono::steady_clock::now() + 299s);
  EXPECT_EQ(db->Stats().idle, 1);
  db->CloseIdle(std::chrono::steady_clock::now() + 301s);
  EXPECT_EQ(db->Stats().idle, 0);
  EXPECT_EQ(db->Stats().open, 0);
  // The next statement dials again.
  ASSERT_EQ(RunOne(db, base::Context::Background()), 1);
  EXPECT_EQ(s.dials, 2);
}

TEST(DBTest, CancelledStatementIsInterruptedAndItsConnectionClosed) {
  Script s;
  auto db = DB::New(std::make_unique<FakeDriver>(&s));
  s.Close();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::string err;
  std::thread caller([&, ctx = ctx] { RunOne(db, ctx, &err); });
  ASSERT_TRUE(s.WaitRunning(1));
  cancel();
  caller.join();
  EXPECT_EQ(err, "context canceled");
  EXPECT_EQ(s.interrupts, 1);
  EXPECT_EQ(db->Stats().open, 0);
  EXPECT_EQ(s.closed, 1);
}

TEST(DBTest, QueuedCallerLeavesWhenItsContextEnds) {
  Script s;
  auto db = DB::New(std::make_unique<FakeDriver>(&s), Limits{.max_open = 1});
  s.Close();
  std::thread holder([&] { RunOne(db, base::Context::Background()); });
  ASSERT_TRUE(s.WaitRunning(1));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  std::string err;
  EXPECT_EQ(RunOne(db, ctx, &err), -1);
  EXPECT_EQ(err, "context deadline exceeded");
  EXPECT_EQ(db->Stats().waiting, 0);
  s.Open();
  holder.join();
  // The holder's connection went back; nothing was cancelled there.
  EXPECT_EQ(s.interrupts, 0);
  EXPECT_EQ(db->Stats().idle, 1);
}

TEST(DBTest, FailedDialsAndStatementsLeaveThePoolConsistent) {
  Script s;
  auto db = DB::New(std::make_unique<FakeDriver>(&s), Limits{.max_open = 1});
  s.fail_dial = true;
  std::string err;
  EXPECT_EQ(RunOne(db, base::Context::Background(), &err), -1);
  EXPECT_EQ(err, "connection refused");
  EXPECT_EQ(db->Stats().open, 0);
  s.fail_dial = false;
  auto rows = db->Query(base::Context::Background(), "bad");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(), "syntax error");
  // A statement error keeps the connection for the next caller.
  EXPECT_EQ(db->Stats().idle, 1);
  EXPECT_EQ(RunOne(db, base::Context::Background()), 1);
  EXPECT_EQ(s.dials, 1);
}

TEST(DBTest, CloseFailsQueuedAndLaterCallersAndClosesReturningConnections) {
  Script s;
  auto db = DB::New(std::make_unique<FakeDriver>(&s), Limits{.max_open = 1});
  s.Close();
  std::thread holder([&] { RunOne(db, base::Context::Background()); });
  ASSERT_TRUE(s.WaitRunning(1));
  std::string queued_err;
  std::thread queued([&] { RunOne(db, base::Context::Background(), &queued_err); });
  for (int i = 0; i < 200 && db->Stats().waiting < 1; ++i) std::this_thread::sleep_for(5ms);
  db->Close();
  queued.join();
  EXPECT_EQ(queued_err, "sql: database is closed");
  s.Open();
  holder.join();
  EXPECT_EQ(db->Stats().open, 0);
  EXPECT_EQ(s.closed, 1);
  std::string err;
  EXPECT_EQ(RunOne(db, base::Context::Background(), &err), -1);
  EXPECT_EQ(err, "sql: database is closed");
}

}  // namespace
}  // namespace sqldb
