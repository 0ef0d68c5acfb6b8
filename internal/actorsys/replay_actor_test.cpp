/*
 * Exercises the replay actor in two ways: inside a running runtime with periods of milliseconds or
 * hours, and by handing messages straight to ReplayBatchReceiver and ReplayHandler. In the runtime
 * tests the work happens on other threads, so they poll with eventually and then read the fake
 * outbox's list of calls. The direct tests are synchronous and can compare that list exactly,
 * order included.
 */
#include "internal/actorsys/replay_actor.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/actorsys/replay_test_util.h"

namespace actorsys {
namespace {

namespace actor = dunmarrow::actor;
using fakes::FakeOutbox;
using ::testing::ElementsAre;

// Leaves link.connected unset, and a pass then runs without asking about the connection. Sends
// succeed, so a tick on a new state sends one record and doubles the window from 1 to 2.
ReplayState stateOver(std::shared_ptr<FakeOutbox> ob) {
  ReplayLink link;
  link.send = [](const base::Context&, std::string_view, std::string_view) -> base::Status { return {}; };
  return NewReplayState(std::move(ob), std::move(link), base::Logger(), config::OfflineBufferConfig{});
}

// For tests that go through NewReplayActor, which takes the link and builds the state itself.
ReplayLink ReplayLinkFor() {
  ReplayLink link;
  link.send = [](const base::Context&, std::string_view, std::string_view) -> base::Status { return {}; };
  return link;
}

// Polls cond until it holds; the bound only keeps a broken build from hanging.
template <class Cond>
bool eventually(Cond cond) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

TEST(ReplayActorTest, TimersDrainTheOutboxAndCleanItUp) {
  actor::Runtime rt;
  auto ob = std::make_shared<FakeOutbox>(3);
  // The link's send runs in the actor's context while the test thread reads sent, so both take mu
  // first.
  std::mutex mu;
  std::vector<std::string> sent;
  ReplayLink link;
  link.send = [&](const base::Context&, std::string_view, std::string_view payload) -> base::Status {
    std::lock_guard lock(mu);
    sent.emplace_back(payload);
    return {};
  };
  ReplayActorOptions opts;
  // Both periods lie above the 1 ms floor in NewReplayActor, so they are used as given.
  opts.tickInterval = std::chrono::milliseconds(10);
  opts.cleanupInterval = std::chrono::milliseconds(15);
  auto ref = NewReplayActor(rt, ob, link, base::Logger(), config::OfflineBufferConfig{}, opts);
  ASSERT_TRUE(ref) << ref.error().Text();
  EXPECT_EQ(ref->ID(), "outbox.replay");

  // Three records need two ticks: the first pass has a window of 1 and sends payload-0, the second
  // has 2 and sends the rest. A record leaves the due list only when it is marked sent, after its
  // send, so sent is complete once the count is 0.
  ASSERT_TRUE(eventually([&] { return ob->DueCount() == 0; }));
  ASSERT_TRUE(eventually([&] {
    const auto calls = ob->Calls();
    return std::count(calls.begin(), calls.end(), "cleanup") >= 1;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(sent, ElementsAre("payload-0", "payload-1", "payload-2"));  // in order, each once
  }
  EXPECT_EQ(ref->Stop(), "stopped");

  // A second actor of the same id is refused while the first exists.
  auto again = NewReplayActor(rt, ob, link, base::Logger(), config::OfflineBufferConfig{}, opts);
  // Stopping does not free the id: the runtime still knows the first actor, so creation fails
  // instead of replacing it.
  EXPECT_FALSE(again);
}

TEST(ReplayActorTest, NothingIsSentBeforeTheFirstTick) {
  actor::Runtime rt;
  auto ob = std::make_shared<FakeOutbox>(2);
  ReplayLink link;
  link.send = [](const base::Context&, std::string_view, std::string_view) -> base::Status { return {}; };
  ReplayActorOptions opts;
  // An hour cannot pass during the test, so a call on the outbox could only come from start-up
  // itself.
  opts.tickInterval = std::chrono::hours(1);
  opts.cleanupInterval = std::chrono::hours(1);
  auto ref = NewReplayActor(rt, ob, link, base::Logger(), config::OfflineBufferConfig{}, opts);
  ASSERT_TRUE(ref);
  // The start hook has run once the actor reports itself running.
  ASSERT_TRUE(eventually([&] { return rt.Status("outbox.replay") == "running"; }));
  EXPECT_TRUE(ob->Calls().empty());
  EXPECT_EQ(ref->Stop(), "stopped");
}

TEST(ReplayActorTest, StoppingTheActorOrTheRuntimeEndsTheTicker) {
  auto ob = std::make_shared<FakeOutbox>(0);
  ReplayActorOptions opts;
  opts.tickInterval = std::chrono::milliseconds(1);
  opts.cleanupInterval = std::chrono::milliseconds(1);
  // The first round stops the actor and then destroys the runtime; the second only destroys the
  // runtime, whose shutdown must end the ticker by itself.
  for (bool stop_actor : {true, false}) {
    {
      actor::Runtime rt;
      auto ref = NewReplayActor(rt, ob, ReplayLinkFor(), base::Logger(), config::OfflineBufferConfig{}, opts);
      ASSERT_TRUE(ref);
      ASSERT_TRUE(eventually([&] { return ob->Calls().size() >= 10; }));
      if (stop_actor) {
        EXPECT_EQ(ref->Stop(), "stopped");
        // Messages queued before the stop may still be handled; after them
        // nothing arrives any more, where 1-ms ticks would never let up.
        EXPECT_TRUE(eventually([&] {
          const size_t before = ob->Calls().size();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return ob->Calls().size() == before;
        }));
      }
    }  // without a stop, the runtime goes with the actor still running
    // The runtime is gone by now, so the count must stand still. A surviving ticker with 1 ms
    // periods would have about twenty chances to change it in the 20 ms between the readings.
    const size_t after = ob->Calls().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ob->Calls().size(), after) << "stop_actor " << stop_actor;
  }
}

TEST(ReplayActorTest, ABatchRunsOneCleanupThenOnePass) {
  auto ob = std::make_shared<FakeOutbox>(5);
  ReplayBatchReceiver receiver;
  // The receiver reduces a batch to two flags, so position and number do not matter: the clean-up
  // is queued second but runs first, and three ticks make one pass. That pass has a window of 1,
  // so one of the five records is sent.
  const std::vector<actor::Payload> batch = {MsgReplayTick{}, MsgReplayCleanup{}, MsgReplayTick{},
                                             MsgReplayTick{}, std::string("stray")};
  auto next = receiver.BatchReceive(base::Context::Background(), std::any(stateOver(ob)), batch);
  ASSERT_TRUE(next);
  EXPECT_THAT(ob->Calls(), ElementsAre("cleanup", "dequeue 1", "sent r0"));
  EXPECT_EQ(std::any_cast<ReplayState>(*next).window, 2);

  // Without a tick in it, a batch leaves the state as it was.
  auto same = receiver.BatchReceive(base::Context::Background(), *next, {std::string("stray")});
  ASSERT_TRUE(same);
  EXPECT_EQ(std::any_cast<ReplayState>(*same).window, 2);
}

TEST(ReplayActorTest, SingleMessagesAndUnknownTypes) {
  auto ob = std::make_shared<FakeOutbox>(1);
  // The handler returns the next state and leaves its input alone, so the three calls below all
  // start from a window of 1.
  const std::any state = stateOver(ob);
  actor::Message tick;
  tick.Payload = MsgReplayTick{};
  auto after_tick = ReplayHandler(base::Context::Background(), state, tick);
  ASSERT_TRUE(after_tick);
  EXPECT_EQ(std::any_cast<ReplayState>(*after_tick).window, 2);

  actor::Message cleanup;
  cleanup.Payload = MsgReplayCleanup{};
  ASSERT_TRUE(ReplayHandler(base::Context::Background(), state, cleanup));
  EXPECT_THAT(ob->Calls(), ElementsAre("dequeue 1", "sent r0", "cleanup"));

  actor::Message other;
  // The handler fails on a payload it does not know, where the batch receiver passes over it.
  other.Payload = 42;
  auto failed = ReplayHandler(base::Context::Background(), state, other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "replay: unknown message type int");
}

}  // namespace
}  // namespace actorsys
