/*
 * Drives the actor runtime through its public calls and checks what comes back against the events
 * it emits. A typical test builds a Fixture, creates an actor with a small handler, sends to it
 * from the test thread, then waits for an event or a collected value before asserting, because
 * handlers run on other threads. Gates hold a handler or hook still, so that a full queue, a stop
 * or a second caller can be set up first. What a test may assert after a wait rests on the order
 * in which the runtime records outcomes, changes status and emits events.
 */
#include "dunmarrow/src/actor/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "dunmarrow/src/actor/test_util.h"

namespace dunmarrow::actor {
namespace {

using testing::Collector;
using testing::Gate;
using testing::Ignore;
using testing::RecordingEmitter;
using namespace std::chrono_literals;

const base::Context kBg = base::Context::Background();

// The runtime is declared after the emitter and so is destroyed first, while the fixture still
// holds a reference to the emitter that shutdown events go to.
struct Fixture {
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::unique_ptr<Runtime> rt;
  explicit Fixture(std::vector<RuntimeOption> extra = {}) {
    // Added to whatever the test passes, so a test can choose its own supervisor, say, and still
    // read the events.
    extra.push_back(WithEmitter(events));
    rt = std::make_unique<Runtime>(std::move(extra));
  }
};

// A handler whose state counts messages; payload "fail" fails, "throw" throws.
Handler Counting(Collector<std::pair<int, std::string>>* seen) {
  // The pointer is captured as it is, so the collector must live as long as the handler can run.
  // Null turns recording off.
  return [seen](const base::Context&, const std::any& state, const Message& m) -> base::Result<std::any> {
    // The cast throws unless the state is an int, so actors using this handler must be created
    // with an int.
    int n = std::any_cast<int>(state);
    std::string word = m.Payload.As<std::string>() ? *m.Payload.As<std::string>() : "";
    // Recorded before the failure checks, so a failing message also shows up, paired with the
    // state it met.
    if (seen) seen->Add({n, word});
    if (word == "fail") return base::Fail("boom");
    if (word == "throw") throw std::runtime_error("kaput");
    return n + 1;
  };
}

// An id stays taken until RemoveActor, not just until Stop, which is why the same duplicate error
// is expected on both sides of the Stop.
TEST(Runtime, CreateActorValidatesAndRefusesDuplicates) {
  Fixture f;
  EXPECT_EQ(f.rt->CreateActor("", 0, Ignore()).error().Text(), "empty actor id");
  EXPECT_EQ(f.rt->CreateActor("a", 0, nullptr).error().Text(), "nil handler");
  ASSERT_TRUE(f.rt->CreateActor("a", 0, Ignore()));
  EXPECT_TRUE(f.rt->CreateActor("a", 0, Ignore()).error().Is(ErrDuplicateActorID()));
  EXPECT_EQ(f.rt->Stop("a"), "stopped");
  // Stopped but not removed: still taken.
  EXPECT_TRUE(f.rt->CreateActor("a", 0, Ignore()).error().Is(ErrDuplicateActorID()));
  ASSERT_TRUE(f.rt->RemoveActor("a"));
  EXPECT_TRUE(f.rt->CreateActor("a", 0, Ignore()));
}

// Counts how many sends fit behind a blocked handler, which measures the capacity from outside.
TEST(Runtime, MailboxCapacityFromOption) {
  struct Case {
    std::optional<int64_t> option;
    int accepted;
  };
  // Leaving the option out gives 1024, but passing 0 or a negative number gives 16, so "unset" and
  // "zero" are different requests.
  for (Case c : {Case{std::nullopt, 1024}, Case{0, 16}, Case{-1, 16}, Case{3, 3}}) {
    // The gate and collector come before the fixture so that they outlive the runtime whose
    // handler uses them.
    Gate gate;
    Collector<int> started;
    Fixture f;
    std::vector<ActorOption> opts;
    if (c.option) opts.push_back(WithMailboxCapacity(*c.option));
    // The first message blocks the handler, so everything after it queues.
    ASSERT_TRUE(f.rt->CreateActor(
        "a", 0,
        [&](const base::Context&, const std::any& s, const Message&) -> base::Result<std::any> {
          started.Add(1);
          gate.Wait();
          return s;
        },
        opts));
    ASSERT_EQ(f.rt->Send(kBg, "a", 0).Result, kAccepted);
    // Once the handler has started, the first message has left the mailbox and no longer takes a
    // slot. With capacity 3, three more sends fit and the fourth is refused.
    ASSERT_TRUE(started.WaitSize(1));
    int accepted = 0;
    SubmitAck ack;
    while ((ack = f.rt->Send(kBg, "a", 1)).Result == kAccepted) ++accepted;
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(ack.Result, kRejectedFull);
    auto rejected = f.events->OfType("message_rejected", "a");
    // The loop above ends at its first refusal, so exactly one event is due, and it carries the id
    // given in the ack.
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].Result, kRejectedFull);
    EXPECT_EQ(rejected[0].ErrorCode, kRejectedFull);
    EXPECT_EQ(rejected[0].MessageID, ack.MessageID);
    // The handler has to be let go before the fixture is torn down at the end of the round.
    gate.Open();
  }
}

// A refused send still uses up a message id and leaves an outcome behind, so a caller can look up
// by id why it failed.
TEST(Runtime, SendRefusalsTakeIdsAndAreRecorded) {
  Fixture f;
  SubmitAck nil = f.rt->Send(kBg, "ghost", Payload());
  EXPECT_EQ(nil.Result, kRejectedNilPayload);  // before the lookup
  EXPECT_EQ(nil.MessageID, 1u);
  SubmitAck missing = f.rt->Send(kBg, "ghost", 1);
  EXPECT_EQ(missing.Result, kRejectedNotFound);
  EXPECT_EQ(missing.MessageID, 2u);
  ASSERT_TRUE(f.rt->CreateActor("a", 0, Ignore()));
  f.rt->Stop("a");
  EXPECT_EQ(f.rt->Send(kBg, "a", 1).Result, kRejectedStopped);
  // The refusal reason is stored twice, as the result and as the error code.
  auto outcome = f.rt->Outcome(missing.MessageID);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Result, kRejectedNotFound);
  EXPECT_EQ(outcome->ErrorCode, kRejectedNotFound);
  // An id that was not handed out gives an empty optional, not a default outcome.
  EXPECT_FALSE(f.rt->Outcome(999));
  // One event for each refusal: the empty payload, the unknown actor and the stopped actor.
  EXPECT_EQ(f.events->OfType("message_rejected").size(), 3u);
  // The refusals were all made on this thread: they arrive in id order.
  auto refused = f.events->OfType("message_rejected");
  for (size_t i = 1; i < refused.size(); ++i) EXPECT_GT(refused[i].EventID, refused[i - 1].EventID);
}

// Records which thread handed over each event id.
class ThreadTaggingEmitter : public EventEmitter {
 public:
  // A refusal is emitted on the sender's own thread, so several threads can be in here at once and
  // the lock guards the list.
  void Emit(const Event& e) override {
    std::lock_guard lock(mu_);
    seen_.push_back({std::this_thread::get_id(), e.EventID});
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // emitting.
  std::vector<std::pair<std::thread::id, uint64_t>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::thread::id, uint64_t>> seen_;
};

// Each send to the unknown actor produces one refusal event and nothing else, so 4 threads with
// 200 sends each give 800 events, numbered 1 to 800.
TEST(Runtime, EventIdsAreUniqueAndRiseWithinEachThread) {
  auto events = std::make_shared<ThreadTaggingEmitter>();
  Runtime rt({WithEmitter(events)});
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) rt.Send(kBg, "ghost", 1);
    });
  }
  for (auto& t : threads) t.join();
  auto seen = events->Seen();
  ASSERT_EQ(seen.size(), size_t{kThreads * kEach});
  std::map<std::thread::id, uint64_t> last;
  std::vector<uint64_t> ids;
  for (const auto& [thread, id] : seen) {
    // Only the order within a thread is checked, since threads may interleave between taking an id
    // and handing the event over. A thread's first lookup in the map yields 0, which any id from 1
    // up exceeds.
    EXPECT_GT(id, last[thread]);
    last[thread] = id;
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  // Comparing the sorted ids with 1, 2, 3 and so on rules out duplicates and gaps in one pass.
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i + 1);
}

TEST(Runtime, ProcessesInOrderAndRecordsOutcomes) {
  Collector<std::pair<int, std::string>> seen;
  Fixture f;
  ASSERT_TRUE(f.rt->CreateActor("a", 0, Counting(&seen)));
  std::vector<uint64_t> ids;
  // Ids are kept in send order, so the last one belongs to the message handled last.
  for (int i = 0; i < 5; ++i) ids.push_back(f.rt->Send(kBg, "a", std::string("x")).MessageID);
  ASSERT_TRUE(f.events->WaitForCount("message_processed", "a", 5));
  auto items = seen.Items();
  // The handler adds one per message, so the states seen must be 0 to 4 in that order; a swap or a
  // lost update would break the run.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(items[static_cast<size_t>(i)].first, i);
  // Can be read without a further wait, because ProcessMessage stores the outcome before it emits
  // message_processed.
  EXPECT_EQ(f.rt->Outcome(ids.back())->Result, kDelivered);
  auto processed = f.events->OfType("message_processed", "a");
  // This is how libstdc++ spells std::string, so the expected text depends on the standard library
  // in use.
  EXPECT_EQ(processed[0].TypeName, "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >");
  EXPECT_EQ(processed[0].SchemaVersion, "v1");
  // Accepted sends without type routes emit nothing of their own.
  EXPECT_TRUE(f.events->OfType("message_rejected").empty());
}

// Starting from 10, "x" is seen at 10 and the failure at 11; the restart puts the state back, so
// the next "x" is seen at 10 again. The second failure finds the one restart used up and stops the
// actor.
TEST(Runtime, DefaultSupervisorRestartsOnceThenStops) {
  // A returned error and a thrown exception must lead to the same supervision, so both go through
  // the same checks.
  for (std::string failure : {"fail", "throw"}) {
    Collector<std::pair<int, std::string>> seen;
    Fixture f;
    ASSERT_TRUE(f.rt->CreateActor("a", 10, Counting(&seen)));
    f.rt->Send(kBg, "a", std::string("x"));
    f.rt->Send(kBg, "a", failure);
    f.rt->Send(kBg, "a", std::string("x"));
    ASSERT_TRUE(f.events->WaitForCount("actor_restarted", "a", 1));
    // The restart event alone does not show that the third message was handled, so its arrival is
    // awaited as well.
    ASSERT_TRUE(seen.WaitSize(3));
    // State went back to 10 and the failed message was not retried.
    auto items = seen.Items();
    EXPECT_EQ(items[0], std::make_pair(10, std::string("x")));
    EXPECT_EQ(items[1], std::make_pair(11, failure));
    EXPECT_EQ(items[2], std::make_pair(10, std::string("x")));
    auto failed = f.events->OfType("actor_failed", "a");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].ErrorCode, "handler_error");
    EXPECT_EQ(failed[0].SupervisionDecision, "restart");
    EXPECT_EQ(f.events->OfType("actor_restarted", "a")[0].RestartCount, 1);

    f.rt->Send(kBg, "a", failure);
    // Matches on the error code because the actor's task also emits a plain actor_stopped without
    // one. Supervise marks the actor terminal before this event, so the status and the refusal can
    // be checked straight after it.
    ASSERT_TRUE(f.events->WaitFor([](const std::vector<Event>& evs) {
      for (const auto& e : evs)
        if (e.Type == "actor_stopped" && e.ErrorCode == "supervisor_stop") return true;
      return false;
    }));
    // actor_failed carries the number of restarts made before that failure: 0 for the first and 1
    // for this one.
    EXPECT_EQ(f.events->OfType("actor_failed", "a")[1].RestartCount, 1);
    EXPECT_EQ(f.rt->Status("a"), "stopped");
    EXPECT_EQ(f.rt->Send(kBg, "a", std::string("x")).Result, kRejectedStopped);
  }
}

// A limit of 0 stops at the first failure. A negative limit acts like the default of one restart,
// so -5 stops at the second failure, and "escalate" changes only the final event, not when it
// comes.
TEST(Runtime, SupervisorLimitsAndEscalation) {
  struct Case {
    int64_t max_restarts;
    std::string on_limit;
    int failures_to_stop;
    std::string final_event;
  };
  for (const Case& c : {Case{0, "", 1, "actor_stopped"}, Case{-5, "", 2, "actor_stopped"},
                        Case{1, "escalate", 2, "actor_escalated"}}) {
    Fixture f({WithSupervisor(std::make_shared<DefaultSupervisor>(c.max_restarts, c.on_limit))});
    ASSERT_TRUE(f.rt->CreateActor("a", 0, Counting(nullptr)));
    for (int i = 0; i < c.failures_to_stop; ++i) f.rt->Send(kBg, "a", std::string("fail"));
    ASSERT_TRUE(f.events->WaitFor([&](const std::vector<Event>& evs) {
      // The non-empty code is required so that the task's own closing actor_stopped cannot stand
      // in for the supervisor's.
      for (const auto& e : evs)
        if (e.Type == c.final_event && e.Result == "stopped" && !e.ErrorCode.empty()) return true;
      return false;
    })) << c.max_restarts;
    // Each failure but the last leads to a restart, which gives 0, 1 and 1 for the three cases.
    EXPECT_EQ(f.events->OfType("actor_restarted").size(), static_cast<size_t>(c.failures_to_stop - 1));
    EXPECT_EQ(f.rt->Status("a"), "stopped");
  }
}

// CreateActor succeeds even though the hook will fail: the hook runs later on the actor's side, so
// the failure shows only in events, outcomes and status.
TEST(Runtime, StartHookFailureStopsTheActor) {
  struct Case {
    LifecycleHook hook;
    std::string code;
  };
  // A returned error is reported as "error" and an exception as "panic", though both stop the
  // actor in the same way.
  std::vector<Case> cases = {
      {[](const base::Context&, const std::string&) -> base::Status { return base::Fail("no"); }, "error"},
      {[](const base::Context&, const std::string&) -> base::Status { throw std::runtime_error("bad"); }, "panic"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.rt->CreateActor("a", 0, Ignore(), {WithStartHook(c.hook)}));
    ASSERT_TRUE(f.events->WaitForCount("actor_stopped", "a", 1));
    auto hooks = f.events->OfType("lifecycle_hook", "a");
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].Result, "start_failed");
    EXPECT_EQ(hooks[0].ErrorCode, c.code);
    EXPECT_EQ(f.events->OfType("actor_stopped", "a")[0].ErrorCode, "lifecycle_start_failed");
    // The start hook comes before actor_started, so a failed hook must leave no such event.
    EXPECT_TRUE(f.events->OfType("actor_started").empty());
    auto outcomes = f.rt->LifecycleOutcomes("a");
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].ErrorCode, c.code);
    EXPECT_EQ(f.rt->Status("a"), "stopped");
    EXPECT_EQ(f.rt->Send(kBg, "a", 1).Result, kRejectedStopped);
  }
}

TEST(Runtime, NoStartHookMeansNoHookEvent) {
  Fixture f;
  ASSERT_TRUE(f.rt->CreateActor("a", 0, Ignore()));
  ASSERT_TRUE(f.events->WaitForCount("actor_started", "a", 1));
  // Checking right after actor_started is enough, because a start hook would have reported before
  // that event.
  EXPECT_TRUE(f.events->OfType("lifecycle_hook").empty());
  EXPECT_EQ(f.rt->Status("a"), "running");
}

// Status answers "stopped" for an id that does not exist, so only Stop and RemoveActor tell an
// unknown actor from a stopped one.
TEST(Runtime, StopResultsAndStatus) {
  Fixture f;
  EXPECT_EQ(f.rt->Status("never"), "stopped");
  EXPECT_EQ(f.rt->Stop("never"), "not_found");
  ASSERT_TRUE(f.rt->CreateActor("a", 0, Ignore()));
  EXPECT_EQ(f.rt->Stop("a"), "stopped");
  EXPECT_EQ(f.rt->Stop("a"), "already_stopped");
  auto removed = f.rt->RemoveActor("never");
  EXPECT_TRUE(removed.error().Is(ErrActorNotFound()));
}

// The first Stop is held inside its hook while a second thread calls Stop on the same actor.
// Exactly one caller may run the hook and be told "stopped".
TEST(Runtime, ConcurrentStopsRunTheStopHookOnce) {
  Fixture f;
  Gate release;
  std::atomic<int> hook_runs{0};
  ASSERT_TRUE(f.rt->CreateActor("a", 0, Ignore(),
                                {WithStopHook([&](const base::Context&, const std::string&) -> base::Status {
                                  hook_runs.fetch_add(1);
                                  release.Wait();
                                  return {};
                                })}));
  std::string first, second, status_after_second;
  // The second caller is started only once the hook count shows that this thread's Stop has got as
  // far as the hook.
  std::thread t1([&] { first = f.rt->Stop("a"); });
  while (hook_runs.load() == 0) std::this_thread::sleep_for(1ms);
  std::thread t2([&] {
    second = f.rt->Stop("a");
    // Read on the same thread right after its Stop returns: a caller told "already_stopped" must
    // not then see the actor as still running.
    status_after_second = f.rt->Status("a");
  });
  // Give a second hook run the chance to show itself before the hook ends.
  for (int i = 0; i < 200 && hook_runs.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  release.Open();
  // The joins come before the checks because the strings are written by the two threads without a
  // lock.
  t1.join();
  t2.join();
  EXPECT_EQ(hook_runs.load(), 1);
  EXPECT_EQ(first, "stopped");
  EXPECT_EQ(second, "already_stopped");
  EXPECT_EQ(status_after_second, "stopped");
  EXPECT_EQ(f.rt->LifecycleOutcomes("a").size(), 1u);
}

TEST(Runtime, RemoveActorRefusesALiveActor) {
  Fixture f;
  ASSERT_TRUE(f.rt->CreateActor("a.b", 0, Ignore()));
  auto r = f.rt->RemoveActor("a.b");
  ASSERT_FALSE(r);
  // The text quotes the id and gives the reason, while Is still finds the underlying error, so
  // callers need not parse the message.
  EXPECT_EQ(r.error().Text(), "cannot remove actor \"a.b\": actor_still_running");
  EXPECT_TRUE(r.error().Is(ErrActorStillRunning()));
}

// Whatever the hook does, Stop answers "stopped" and the actor ends up stopped; the hook's fate is
// told only in the lifecycle outcome. Throwing an int counts as a panic too, so the catch cannot
// be limited to std::exception.
TEST(Runtime, StopHookOutcomes) {
  struct Case {
    LifecycleHook hook;
    std::string result, code;
  };
  // Only the overrunning hook gets a short deadline; the others have the
  // default, so a slow machine cannot turn them into time-outs.
  auto release = std::make_shared<Gate>();
  std::vector<Case> cases = {
      {[](const base::Context&, const std::string&) -> base::Status { return {}; }, "stop_success", ""},
      {[](const base::Context&, const std::string&) -> base::Status { return base::Fail("no"); }, "stop_failed",
       "error"},
      {[](const base::Context&, const std::string&) -> base::Status { throw 7; }, "stop_failed", "panic"},
      // Overruns its deadline; Stop completes anyway.
      {[release](const base::Context&, const std::string&) -> base::Status {
         // The hook is still waiting here after Stop has given up on it, so it holds its own
         // reference to the gate.
         release->Wait();
         return {};
       },
       "stop_failed", "timeout"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The blocked hook gets 50 ms so that the test is quick; the others get 5 s, far more than
    // they need.
    ASSERT_TRUE(f.rt->CreateActor("a", 0, Ignore(),
                                  {WithStopHook(c.hook), WithStopHookTimeout(c.code == "timeout" ? 50ms : 5s)}));
    EXPECT_EQ(f.rt->Stop("a"), "stopped");
    auto outcomes = f.rt->LifecycleOutcomes("a");
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].Phase, "stop");
    EXPECT_EQ(outcomes[0].Result, c.result);
    EXPECT_EQ(outcomes[0].ErrorCode, c.code);
    EXPECT_EQ(f.rt->Status("a"), "stopped");
    if (c.code == "timeout") release->Open();  // lets the hook end before the runtime joins it
  }
}

// Stop cancels the actor's context but does not discard its queue: handlers still run for what was
// accepted and can see the cancellation through ctx.
TEST(Runtime, QueuedMessagesAreHandledAfterStopWithCancelledContext) {
  Gate gate;
  Fixture f;
  Collector<bool> cancelled;
  ASSERT_TRUE(f.rt->CreateActor("a", 0, [&](const base::Context& ctx, const std::any& s, const Message& m)
                                              -> base::Result<std::any> {
    if (*m.Payload.As<int>() == 0) gate.Wait();
    // Read after the gate, so even message 0, which may have started before the Stop, reports the
    // cancelled context.
    cancelled.Add(ctx.Done());
    return s;
  }));
  f.rt->Send(kBg, "a", 0);
  f.rt->Send(kBg, "a", 1);
  f.rt->Send(kBg, "a", 2);
  // Returns although message 0 cannot have got past the gate yet, so Stop does not wait for
  // handlers to finish.
  EXPECT_EQ(f.rt->Stop("a"), "stopped");
  gate.Open();
  ASSERT_TRUE(cancelled.WaitSize(3));
  EXPECT_EQ(cancelled.Items(), (std::vector<bool>{true, true, true}));
  ASSERT_TRUE(f.events->WaitForCount("actor_stopped", "a", 1));
}

// Senders racing a Stop: every send the mailbox accepted is handled before
// the actor's task ends, whichever side of the stop it fell on, and each
// sender's messages arrive in the order it sent them.
TEST(Runtime, SendsRacingAStopAreHandledOrRefusedNeverLost) {
  // Each round stops the actor a little later, to hit different points of the race.
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    constexpr int kSenders = 4;
    std::atomic<int64_t> handled{0};
    std::atomic<bool> order_ok{true};
    std::vector<int64_t> last(kSenders, -1);  // touched by the actor's task only
    ASSERT_TRUE(f.rt->CreateActor(
        "target", 0,
        [&](const base::Context&, const std::any& s, const Message& m) -> base::Result<std::any> {
          auto [sender, seq] = *m.Payload.As<std::pair<int32_t, int32_t>>();
          // The last number starts at -1, so 0 passes and a repeat or step back fails. A skipped
          // number passes here but shows up in the final count.
          if (seq <= last[static_cast<size_t>(sender)]) order_ok = false;
          last[static_cast<size_t>(sender)] = seq;
          handled.fetch_add(1);
          return s;
        },
        {WithMailboxCapacity(1 << 20)}));
    std::atomic<int64_t> accepted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      // The sender index is captured by value because the loop variable changes while the threads
      // run.
      senders.emplace_back([&, s] {
        while (!go.load()) std::this_thread::yield();
        for (int32_t seq = 0;; ++seq) {
          SubmitAck ack = f.rt->Send(kBg, "target", std::pair<int32_t, int32_t>{s, seq});
          if (ack.Result != kAccepted) {
            // The mailbox has room for 1 << 20, or 1,048,576, messages, so a stopped actor is the
            // only reason for refusal the test accepts.
            EXPECT_EQ(ack.Result, kRejectedStopped);
            return;
          }
          // Counted after Send returns, when the message may already have been handled, so the two
          // counters can be compared only once everything has ended.
          accepted.fetch_add(1);
        }
      });
    }
    go = true;
    // Grows from 200 microseconds in round 0 to 2100 in round 19.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 100 * round));
    EXPECT_EQ(f.rt->Stop("target"), "stopped");
    for (auto& t : senders) t.join();
    // The task's last event: it has drained everything by then.
    ASSERT_TRUE(f.events->WaitFor([](const std::vector<Event>& evs) {
      return std::any_of(evs.begin(), evs.end(), [](const Event& e) {
        return e.Type == "actor_stopped" && e.ActorID == "target" && e.ErrorCode.empty();
      });
    }));
    // Fewer handled than accepted would mean a lost message; more would mean one handled twice or
    // handled after a refusal.
    EXPECT_EQ(handled.load(), accepted.load()) << "round " << round;
    EXPECT_TRUE(order_ok.load()) << "round " << round;
  }
}

// Message 1 fails only after the Stop. The supervisor would allow a first restart, but Supervise
// does not restart an actor that is already terminal.
TEST(Runtime, StoppedActorStaysStoppedWhenADrainedMessageFails) {
  Gate gate;
  int starts = 0;
  Fixture f;
  ASSERT_TRUE(f.rt->CreateActor(
      "a", 0,
      [&](const base::Context&, const std::any& s, const Message& m) -> base::Result<std::any> {
        if (*m.Payload.As<int>() == 0) gate.Wait();
        if (*m.Payload.As<int>() == 1) return base::Fail("late failure");
        return s;
      },
      {WithStartHook([&](const base::Context&, const std::string&) -> base::Status {
        ++starts;
        return {};
      })}));
  f.rt->Send(kBg, "a", 0);
  f.rt->Send(kBg, "a", 1);
  // Makes sure the one expected run of the start hook is over before the Stop.
  ASSERT_TRUE(f.events->WaitForCount("actor_started", "a", 1));
  f.rt->Stop("a");
  gate.Open();
  ASSERT_TRUE(f.events->WaitForCount("actor_failed", "a", 1));
  // Waits for the closing event without a code, since the one from Supervise carries
  // "supervisor_stop". By then the queue is drained and a wrong restart would have shown.
  ASSERT_TRUE(f.events->WaitFor([](const std::vector<Event>& evs) {
    return !evs.empty() && evs.back().Type == "actor_stopped" && evs.back().ErrorCode.empty();
  }));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(f.events->OfType("actor_restarted").empty());
  EXPECT_EQ(f.rt->Status("a"), "stopped");
}

TEST(Runtime, StopAndCaptureReturnsTheState) {
  Fixture f;
  ASSERT_TRUE(f.rt->CreateActor("a", 0, Counting(nullptr)));
  f.rt->Send(kBg, "a", std::string("x"));
  f.rt->Send(kBg, "a", std::string("x"));
  // Both messages must be done before the capture for the state to be 2.
  ASSERT_TRUE(f.events->WaitForCount("message_processed", "a", 2));
  auto [state, result] = f.rt->StopAndCapture("a");
  EXPECT_EQ(result, "stopped");
  EXPECT_EQ(std::any_cast<int>(state), 2);
  // A second capture gets an empty any, because the actor has already been stopped.
  EXPECT_FALSE(f.rt->StopAndCapture("a").first.has_value());
}

TEST(Runtime, ActorRefForwardsAndForbidsSetState) {
  Fixture f;
  auto ref = f.rt->CreateActor("a", 0, Counting(nullptr));
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->ID(), "a");
  EXPECT_TRUE(ref->SetState(5).error().Is(ErrStateMutationForbidden()));
  ref->Send(kBg, std::string("x"));
  ASSERT_TRUE(f.events->WaitForCount("message_processed", "a", 1));
  // One message from 0 gives 1. Had the refused SetState(5) taken effect, this would be 6.
  EXPECT_EQ(std::any_cast<int>(f.rt->StopAndCapture("a").first), 1);
  EXPECT_TRUE(f.rt->ActorRefFor("zzz").error().Is(ErrActorNotFound()));
}

// Receives batches and records their sizes; fails when told.
class SizeRecorder : public BatchReceiver {
 public:
  Collector<size_t> sizes;
  // A plain bool will do because it is set before the actor exists and is not changed afterwards.
  bool fail = false;
  base::Result<std::any> BatchReceive(const base::Context&, const std::any& s,
                                      const std::vector<Payload>& p) override {
    // Recorded before the failure check, so failed batches are counted as well.
    sizes.Add(p.size());
    if (fail) return base::Fail("batch broke");
    return s;
  }
};

// With 40 messages waiting and a limit of 16, the batches are 16, 16 and 8: the last is delivered
// short and does not wait to fill up.
TEST(Runtime, BatchingDeliversUpToMaxSize) {
  auto rec = std::make_shared<SizeRecorder>();
  Gate gate;
  bool first = true;
  Fixture f;
  // The start hook holds the actor until all 40 messages are queued.
  ASSERT_TRUE(f.rt->CreateActor("a", 0, Ignore(),
                                {WithBatching(16, rec), WithStartHook([&](const base::Context&, const std::string&) {
                                   if (first) gate.Wait();
                                   first = false;
                                   return base::Status();
                                 })}));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(f.rt->Send(kBg, "a", i).Result, kAccepted);
  gate.Open();
  ASSERT_TRUE(rec->sizes.WaitSize(3));
  EXPECT_EQ(rec->sizes.Items(), (std::vector<size_t>{16, 16, 8}));
  ASSERT_TRUE(f.events->WaitForCount("batch_lifecycle", "a", 3));
  for (const auto& e : f.events->OfType("batch_lifecycle", "a")) EXPECT_EQ(e.Result, "batch_success");
  // Needs no wait of its own, because ProcessBatch emits the event for each message before the
  // batch event awaited above.
  EXPECT_EQ(f.events->OfType("message_processed", "a").size(), 40u);
  auto outcomes = f.rt->BatchOutcomes("a");
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[2].BatchSize, 8);
}

TEST(Runtime, BatchFailureIsSupervised) {
  auto rec = std::make_shared<SizeRecorder>();
  rec->fail = true;
  Fixture f;
  ASSERT_TRUE(f.rt->CreateActor("a", 0, Ignore(), {WithBatching(4, rec)}));
  f.rt->Send(kBg, "a", 1);
  // The second message is sent only after the restart, so the two cannot share a batch and two
  // separate failures are certain.
  ASSERT_TRUE(f.events->WaitForCount("actor_restarted", "a", 1));
  f.rt->Send(kBg, "a", 2);
  ASSERT_TRUE(f.events->WaitFor([](const std::vector<Event>& evs) {
    for (const auto& e : evs)
      if (e.Type == "actor_stopped" && e.ErrorCode == "supervisor_stop") return true;
    return false;
  }));
  // Each failed batch reports batch_failed_handler; the second also reports
  // batch_failed_supervision because it stops the actor. That event precedes the awaited
  // actor_stopped, so the list is complete here.
  std::vector<std::string> results;
  for (const auto& e : f.events->OfType("batch_lifecycle", "a")) results.push_back(e.Result + "/" + e.ErrorCode);
  EXPECT_EQ(results, (std::vector<std::string>{"batch_failed_handler/batch_handler_error",
                                               "batch_failed_handler/batch_handler_error",
                                               "batch_failed_supervision/supervisor_stop"}));
  EXPECT_EQ(f.events->OfType("actor_failed", "a")[0].ErrorCode, "batch_handler_error");
}

// The actor is looked up before the size is checked. A null receiver is accepted and means that
// batched messages go one by one to the ordinary handler.
TEST(Runtime, ConfigureBatchingValidates) {
  Fixture f;
  EXPECT_TRUE(f.rt->ConfigureBatching("nope", 4, nullptr).error().Is(ErrActorNotFound()));
  ASSERT_TRUE(f.rt->CreateActor("a", 0, Ignore()));
  EXPECT_TRUE(f.rt->ConfigureBatching("a", 0, nullptr).error().Is(ErrBatchConfigInvalid()));
  EXPECT_TRUE(f.rt->ConfigureBatching("a", 2, nullptr));
  EXPECT_TRUE(f.rt->DisableBatching("a"));
  EXPECT_TRUE(f.rt->DisableBatching("nope").error().Is(ErrActorNotFound()));
}

// The slow handler stays blocked until the last line, so the fast actor's event can come only if
// one actor's handler does not hold up another's.
TEST(Runtime, HandlersRunInParallelAcrossActors) {
  Gate gate;
  Fixture f;
  ASSERT_TRUE(f.rt->CreateActor("slow", 0, [&](const base::Context&, const std::any& s, const Message&)
                                                 -> base::Result<std::any> {
    gate.Wait();
    return s;
  }));
  ASSERT_TRUE(f.rt->CreateActor("fast", 0, Ignore()));
  f.rt->Send(kBg, "slow", 1);
  f.rt->Send(kBg, "fast", 1);
  // The fast actor gets through while the slow one is blocked.
  EXPECT_TRUE(f.events->WaitForCount("message_processed", "fast", 1));
  gate.Open();
}

TEST(Runtime, ReadinessChecksAndRing) {
  Fixture f;
  auto first = f.rt->ValidateDistributedReadiness();
  // Each run appends three records, and the call returns the whole history, not just the latest
  // run.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].Scope, "pid_policy");
  EXPECT_EQ(first[0].Result, "fail");
  EXPECT_EQ(first[0].EvidenceRef, "pid_policy_not_enforced");
  EXPECT_EQ(first[1].Result, "pass");
  EXPECT_EQ(first[2].Scope, "location_transparency");
  f.rt->SetPIDInteractionPolicy("pid_only");
  // An unknown mode is stored without complaint here and reported only by the next validation.
  f.rt->SetGatewayRouteMode("sideways");
  auto second = f.rt->ValidateDistributedReadiness();
  // Index 3 is the first record of the second run, after the three of the first.
  EXPECT_EQ(second[3].Result, "pass");
  EXPECT_EQ(second[4].EvidenceRef, "invalid_gateway_mode");
  for (int i = 0; i < 84; ++i) f.rt->ValidateDistributedReadiness();
  auto ring = f.rt->ValidateDistributedReadiness();  // 87 runs, 261 records
  // Only 256 of the 261 records are kept, so the five oldest are gone.
  ASSERT_EQ(ring.size(), 256u);
  // The oldest retained record is the sixth written: the second run's third.
  EXPECT_EQ(ring[0].Scope, "location_transparency");
  EXPECT_EQ(ring[1].Scope, "pid_policy");
  EXPECT_EQ(ring[1].Result, "pass");
}

}  // namespace
}  // namespace dunmarrow::actor

namespace dunmarrow::actor {
namespace {

// Destroys the runtime while timers, a cron entry, an ask and queued messages are all outstanding,
// which tests the order of its shutdown.
TEST(Runtime, DestroysCleanlyWithWorkInFlight) {
  // Declared outside the inner scope because the handler may still add to it while the runtime is
  // being destroyed.
  testing::Collector<int> asking;
  {
    Runtime rt;
    ASSERT_TRUE(rt.CreateActor("silent", 0, testing::Ignore()));
    // A handler blocked in an ask, a live interval timer, a one-shot far in
    // the future, a cron subscription and a queued backlog.
    ASSERT_TRUE(rt.CreateActor("asker", 0, [&](const base::Context&, const std::any& s, const Message&)
                                                 -> base::Result<std::any> {
      asking.Add(1);
      (void)rt.Ask(base::Context::Background(), "silent", 1, std::chrono::milliseconds(50));
      return s;
    }));
    PID pid = *rt.IssuePID("default", "silent");
    rt.SendInterval(pid, 1, std::chrono::milliseconds(1));
    // An hour is far longer than the test, so this action is still pending at destruction and has
    // to be dropped, not waited for.
    rt.SendAfter(pid, 2, std::chrono::hours(1));
    ASSERT_TRUE(rt.CronSubscribe(base::Context::Background(), "", pid, "@every 1s", Payload(), "", std::chrono::seconds(5)));
    for (int i = 0; i < 5; ++i) rt.Send(base::Context::Background(), "asker", i);
    // Ensures that a handler has begun before destruction starts, so there is work in flight and
    // not just a queue.
    ASSERT_TRUE(asking.WaitSize(1));
  }
  // Reaching here (with the sanitizers quiet) is the test.
  SUCCEED();
}

}  // namespace
}  // namespace dunmarrow::actor
