#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelEndsContextAndChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err()->Is(ContextCanceled()));
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  cancel_child();  // twice is harmless
  cancel_parent();
  cancel_grandchild();
}

TEST(ContextTest, DeadlineEndsWithItsCause) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ContextDeadlineExceeded()));
  EXPECT_EQ(*ctx.Remaining(), Context::Clock::duration::zero());
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(ContextDeadlineExceeded()));  // the first cause stays
}

TEST(ContextTest, ChildInheritsEarlierDeadlineAndParentCause) {
  auto [parent, cp] = WithTimeout(Context::Background(), 20ms);
  auto [child, cc] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  child.Wait();
  EXPECT_TRUE(child.Err()->Is(ContextDeadlineExceeded()));
}

TEST(ContextTest, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cc] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, OnDoneFiresOnceAndStopRemovesIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0}, removed{0};
  auto reg = ctx.OnDone([&] { ++fired; });
  auto reg2 = ctx.OnDone([&] { ++removed; });
  EXPECT_TRUE(reg2.Stop());
  std::thread t([c = cancel] { c(); });
  t.join();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed, 0);
  // Registering on an ended context runs at once.
  auto reg3 = ctx.OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(ContextTest, StopWaitsForACallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(reg.Stop());
  // The owner may now destroy what the callback used.
  EXPECT_TRUE(finished);
  t.join();
  // A callback may stop its own registration without waiting for itself.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  Context::Registration own;
  own = ctx2.OnDone([&] { own.Stop(); });
  cancel2();
}

TEST(ContextTest, OnDoneFiresForDeadlineWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(fired);
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

}  // namespace
}  // namespace base
