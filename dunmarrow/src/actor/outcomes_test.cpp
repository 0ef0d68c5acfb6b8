// The building blocks under the runtime: outcome retention, the scheduler
// and PID rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "dunmarrow/src/actor/outcomes.h"
#include "dunmarrow/src/actor/scheduler.h"

namespace dunmarrow::actor {
namespace {

TEST(OutcomeStore, KeepsTheLatestRecordsOnly) {
  OutcomeStore store(3);  // four message slots
  for (uint64_t id = 1; id <= 5; ++id) store.Put({id, "a", "delivered", "", 0, {}, ""});
  EXPECT_FALSE(store.Get(1));
  for (uint64_t id = 2; id <= 5; ++id) EXPECT_TRUE(store.Get(id)) << id;
  EXPECT_FALSE(store.Get(6));
  EXPECT_FALSE(store.Get(0));
  // A second record for an id replaces the first; a late record of an
  // evicted id does not push out a newer one.
  store.Put({5, "a", "failed", "restart", 0, {}, "handler_error"});
  EXPECT_EQ(store.Get(5)->Result, "failed");
  store.Put({1, "a", "failed", "", 0, {}, ""});
  EXPECT_FALSE(store.Get(1));
  EXPECT_EQ(store.Get(5)->Result, "failed");
  for (int i = 0; i < 5; ++i) store.PutBatch({"a", i, "batch_success", "", {}});
  store.PutBatch({"b", 9, "batch_success", "", {}});
  auto a = store.BatchByActor("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].BatchSize, 3);
  EXPECT_TRUE(store.BatchByActor("nobody").empty());
}

TEST(OutcomeStore, PublishCountSurvivesRetention) {
  OutcomeStore store(2);
  for (int i = 0; i < 5; ++i) store.PutBroker({"b", "publish", "t", {}, 0, "publish_success", "", {}});
  store.PutBroker({"b", "subscribe", "t", {}, 0, "subscribe_success", "", {}});
  EXPECT_EQ(store.BrokerPublishedCount("b"), 5);
  EXPECT_EQ(store.BrokerPublishedCount("other"), 0);
  EXPECT_EQ(store.BrokerByID("b").size(), 2u);
}

TEST(Scheduler, RunsInTimeOrderAndHonoursCancel) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  auto record = [&](int v) {
    return [&, v] {
      std::lock_guard lock(mu);
      order.push_back(v);
      cv.notify_all();
    };
  };
  {
    Scheduler s;
    auto now = Scheduler::SteadyClock::now();
    s.At(now + std::chrono::milliseconds(30), record(3));
    uint64_t dropped = s.At(now + std::chrono::milliseconds(10), record(99));
    s.At(now + std::chrono::milliseconds(20), record(2));
    s.At(now, record(1));
    EXPECT_TRUE(s.Cancel(dropped));
    EXPECT_FALSE(s.Cancel(dropped));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == 3; }));
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Whether thread tid of this process is asleep (its state in /proc).
bool Asleep(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');  // the name in parentheses may hold spaces
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

// Stop waits for the running action, which may still schedule through the
// scheduler while it stops; what it schedules never runs.
TEST(Scheduler, StopLetsTheRunningActionScheduleAgain) {
  auto s = std::make_unique<Scheduler>();
  std::promise<void> started, release;
  std::atomic<bool> late_ran{false};
  auto release_seen = release.get_future().share();
  s->At(Scheduler::SteadyClock::now(), [&] {
    started.set_value();
    release_seen.wait();
    s->At(Scheduler::SteadyClock::now(), [&] { late_ran = true; });
  });
  started.get_future().wait();
  std::atomic<pid_t> stopper_tid{0};
  std::thread stopper([&] {
    stopper_tid = ::gettid();
    s->Stop();
  });
  // The stop is under way once the stopper sleeps: nothing on its way into
  // Stop blocks, and Stop then waits for the running action.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((stopper_tid == 0 || !Asleep(stopper_tid)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release.set_value();
  stopper.join();
  s.reset();
  EXPECT_FALSE(late_ran);
}

TEST(PID, IsRemoteRules) {
  struct Case {
    std::string ns, node;
    bool remote;
  };
  for (const Case& c : {Case{"", "", false}, Case{"__ask_reply", "", false}, Case{"default", "", true},
                        Case{"n1", "n1", false}, Case{"__ask_reply@n1", "n1", false},
                        Case{"__ask_reply@n2", "n1", true}, Case{"default", "n1", true}}) {
    EXPECT_EQ((PID{c.ns, "x", 1}).IsRemote(c.node), c.remote) << c.ns << " on " << c.node;
  }
}

}  // namespace
}  // namespace dunmarrow::actor
