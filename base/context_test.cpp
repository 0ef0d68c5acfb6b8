#include "base/context.h"

#include <atomic>
#include <thread>
#include <vector>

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

// Waits up to 5 s for every flag.
bool AllFire(const std::vector<const std::atomic<bool>*>& flags) {
  auto all = [&] {
    for (const auto* f : flags) {
      if (!*f) return false;
    }
    return true;
  };
  for (int i = 0; i < 2500 && !all(); ++i) std::this_thread::sleep_for(2ms);
  return all();
}

// The one timer thread sleeps until the earliest deadline it knows of and
// forgets contexts that end first: neither may cost another context its
// callback.
TEST(ContextTest, DeadlineCallbacksFireBesideOthersThatEndedOrComeLater) {
  const auto bg = Context::Background();
  std::atomic<bool> sooner{false}, twin{false}, after_forgotten{false};

  // The timer sleeps for an hour; a sooner deadline must wake it.
  auto [late, cancel_late] = WithTimeout(bg, 1h);
  auto late_reg = late.OnDone([] {});
  std::this_thread::sleep_for(5ms);  // the timer thread settles on it
  auto [soon, cancel_soon] = WithTimeout(bg, 20ms);
  auto soon_reg = soon.OnDone([&] { sooner = true; });

  // Two contexts share a deadline; the one that ends first takes only
  // itself off the queue.
  const auto at = Context::Clock::now() + 30ms;
  auto [first, cancel_first] = WithDeadline(bg, at);
  auto [second, cancel_second] = WithDeadline(bg, at);
  auto first_reg = first.OnDone([&] { twin = true; });
  auto second_reg = second.OnDone([] {});
  cancel_second();

  // The earliest deadline goes before the timer reaches it; the next one
  // is still served.
  auto [gone, cancel_gone] = WithTimeout(bg, 5ms);
  auto gone_reg = gone.OnDone([] {});
  cancel_gone();
  auto [next, cancel_next] = WithTimeout(bg, 40ms);
  auto next_reg = next.OnDone([&] { after_forgotten = true; });

  EXPECT_TRUE(AllFire({&sooner, &twin, &after_forgotten}));
  EXPECT_TRUE(first.Err()->Is(ContextDeadlineExceeded()));
  EXPECT_TRUE(second.Err()->Is(ContextCanceled()));
  EXPECT_FALSE(late.Done());
  cancel_late();
}

// Deriving files nothing with the timer for the parent's deadline; the
// callbacks of the parent and of its descendants still fire at it.
TEST(ContextTest, CallbacksOfParentAndDescendantsFireAtTheParentsDeadline) {
  auto [parent, cp] = WithTimeout(Context::Background(), 20ms);
  auto [child, cc] = WithCancel(parent);
  auto [grandchild, cg] = WithTimeout(child, 1h);
  std::atomic<bool> grandchild_ended{false}, parent_ended{false};
  auto g_reg = grandchild.OnDone([&] { grandchild_ended = true; });
  auto p_reg = parent.OnDone([&] { parent_ended = true; });
  EXPECT_TRUE(AllFire({&grandchild_ended, &parent_ended}));
  EXPECT_TRUE(grandchild.Err()->Is(ContextDeadlineExceeded()));
  EXPECT_TRUE(child.Done());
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
