// The frame shared by the field connections: the registry's ownership
// rules, the actor skeleton's hooks (loop started, cancelled and awaited at
// most 2 s), delivery that drops instead of blocking, and the handler call
// that refuses an event it cannot encode.
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/connectors/common/connection_actor.h"
#include "internal/connectors/common/delivery.h"
#include "internal/connectors/common/registry.h"

namespace connectors {
namespace {

using namespace std::chrono_literals;

// Collects log lines from several threads: the test's own, the actor's hooks and its handler. The
// mutex guards every access to the list.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  // The returned logger holds a pointer to this object, so the object must outlive every actor and
  // loop that logs through it.
  base::Logger logger() {
    return base::Logger::ToFunction(
        [this](std::string_view l) {
          std::lock_guard lock(mu);
          all.emplace_back(l);
        },
        base::LogLevel::kDebug);
  }
  // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
  size_t Count(std::string_view text) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : all) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Has(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : all) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Checks that the same connection name under two apps gives two entries, and that a lookup fails
// alike for an unknown name and an unknown app.
TEST(ClientRegistryTest, EntriesLiveUnderAppAndNameAndALateOwnerRemovesOnlyItsOwn) {
  ClientRegistry<int> reg;
  reg.Register("a", "p1", 1);
  reg.Register("a", "p2", 2);
  reg.Register("b", "p1", 3);
  EXPECT_EQ(reg.Get("a", "p1"), 1);
  EXPECT_EQ(reg.Get("b", "p1"), 3);
  EXPECT_FALSE(reg.Get("a", "p3"));
  EXPECT_FALSE(reg.Get("c", "p1"));

  reg.Register("a", "p1", 10);  // a newer connection of the same name
  // Plays the older connection ending late: its predicate looks for 1, the entry now holds 10, so
  // nothing is removed.
  reg.UnregisterIf("a", "p1", [](int v) { return v == 1; });
  EXPECT_EQ(reg.Get("a", "p1"), 10);
  reg.Unregister("a", "p1");
  reg.Unregister("a", "p2");
  EXPECT_FALSE(reg.Get("a", "p2"));
  // App a lost its last entry and its inner map with it, which leaves only app b.
  EXPECT_EQ(reg.AppCount(), 1u);  // an app without entries has no inner map
}

// Runs the whole life of an actor twice on one runtime, first with a loop that obeys its context,
// then with one that outlasts the stop hook's wait. The order matters: the late-loop text is
// searched in lines shared by both rounds, so the round that must not log it has to come first.
TEST(ConnectionActorTest, LoopRunsUntilStopAndAStuckLoopIsAwaitedOnlyTwoSeconds) {
  EXPECT_EQ(ConnectionActorID("modbus", "plant-a", "line1"), "edgeApp.modbus.plant-a.line1");
  dunmarrow::actor::Runtime rt;
  Lines lines;
  std::atomic<int> handled{0};
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck);
    // The loop's thread writes this flag by reference, and it dies with the round; the loop must
    // therefore have ended before the round does.
    std::atomic<bool> running{false};
    ConnectionActorSpec spec;
    spec.actorID = ConnectionActorID("modbus", "app", stuck ? "stuck" : "ok");
    spec.createWhat = "modbus port";
    spec.startedMsg = "modbus port actor started";
    spec.stoppedMsg = "modbus port actor stopped";
    spec.lateLoopMsg = "modbus poll loop did not exit in time";
    spec.loop = [&running, stuck](const base::Context& ctx) {
      running = true;
      ctx.Wait();
      // Half a second longer than the 2 s the stop hook waits, so the wait must run out.
      if (stuck) std::this_thread::sleep_for(2500ms);
      running = false;
    };
    spec.handle = [&handled](const dunmarrow::actor::Message& m) {
      // Counts only payloads that are an int, so that any other message the actor might get does
      // not disturb the total.
      if (m.Payload.As<int>()) ++handled;
    };
    const std::string id = spec.actorID;
    ASSERT_TRUE(StartConnectionActor(rt, spec, lines.logger()));
    EXPECT_FALSE(StartConnectionActor(rt, spec, lines.logger()));  // the id is taken
    // Polls for at most 200 times 5 ms, about one second, since the loop starts on a thread of its
    // own and may not run yet when the start call returns.
    for (int i = 0; i < 200 && !running; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(running);
    EXPECT_TRUE(DeliverReading(rt, id, 7, lines.logger(), "modbus mailbox full; dropping poll result", {}));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(StopConnectionActor(rt, id));
    auto took = std::chrono::steady_clock::now() - t0;
    // The bound lies between the 2 s wait and the 2.5 s a stuck loop needs, so a stop that waited
    // for the loop's real end would fail here.
    EXPECT_LT(took, 2400ms);
    EXPECT_EQ(lines.Has("did not exit in time"), stuck);
    if (!stuck) {
      // The done signal is raised only after the loop function has returned, so an awaited loop
      // has already cleared the flag.
      EXPECT_FALSE(running);
    }
    // The actor is removed by now, so the reading is refused and the drop is logged, which the
    // check after the rounds looks for.
    EXPECT_FALSE(DeliverReading(rt, id, 8, lines.logger(), "modbus mailbox full; dropping poll result", {}));
    if (stuck) std::this_thread::sleep_for(700ms);  // let the loop end before its captures go
  }
  // One reading of 7 per round was handled; the two readings of 8 never reached a handler.
  EXPECT_EQ(handled.load(), 2);
  EXPECT_TRUE(lines.Has("\"msg\":\"modbus mailbox full; dropping poll result\",\"actor\":\"edgeApp.modbus.app.ok\",\"result\":"));
  EXPECT_TRUE(lines.Has("modbus port actor started"));
  EXPECT_TRUE(lines.Has("modbus port actor stopped"));
  EXPECT_EQ(StopConnectionActor(rt, "edgeApp.modbus.app.none").error().Text(),
            "stop \"edgeApp.modbus.app.none\": not_found");
}

// Blocks the handler on a flag so that the mailbox fills, then sends more than it can hold. The
// spinning handler would also hold up the test if the sends waited for room.
TEST(ConnectionActorTest, AFullMailboxDropsReadingsWithoutBlocking) {
  dunmarrow::actor::Runtime rt;
  Lines lines;
  std::atomic<bool> release{false};
  std::atomic<int> handled{0};
  ConnectionActorSpec spec;
  spec.actorID = ConnectionActorID("modbus", "app", "slow");
  spec.createWhat = "modbus port";
  spec.loop = [](const base::Context& ctx) { ctx.Wait(); };
  spec.handle = [&](const dunmarrow::actor::Message&) {
    while (!release) std::this_thread::sleep_for(1ms);
    ++handled;
  };
  ASSERT_TRUE(StartConnectionActor(rt, spec, lines.logger()));
  ASSERT_TRUE(DeliverReading(rt, spec.actorID, 0, lines.logger(), "modbus mailbox full; dropping poll result", {}));
  // The first reading holds the handler; 256 more wait (255 when the first
  // has not left the mailbox yet) and the rest are dropped at once.
  int accepted = 0;
  // Of 300 sends at most 256 fit, so at least 300 - 256 = 44 must be dropped, the number the log
  // check below expects.
  for (int i = 0; i < 300; ++i) {
    accepted += DeliverReading(rt, spec.actorID, i, lines.logger(), "modbus mailbox full; dropping poll result",
                               {{"slave", "plc"}});
  }
  EXPECT_LE(accepted, 256);
  EXPECT_GE(accepted, 255);
  EXPECT_GE(lines.Count("\"msg\":\"modbus mailbox full; dropping poll result\",\"actor\":\"edgeApp.modbus.app.slow\",\"slave\":\"plc\",\"result\":\"rejected_full\""), 44u);
  // Must come before the stop, because the handler spins until it is set.
  release = true;
  for (int i = 0; i < 500 && handled < 256; ++i) std::this_thread::sleep_for(5ms);
  // The first reading plus at least 255 accepted later make 256.
  EXPECT_GE(handled.load(), 256);
  ASSERT_TRUE(StopConnectionActor(rt, spec.actorID));
}

// Plays both roles of a ConnectionHost and writes handler runs and log records into one list, so a
// test can check their order across the two.
class RecordingHost final : public Invoker, public LogEmitter {
 public:
  base::Result<lua::HostValue> Invoke(const base::Context&, const std::string& app, const std::string& handler,
                                      std::string_view params, const lua::HostMap*) override {
    // Recorded before the failure is decided, so a call to the bad handler shows up in the list
    // too.
    calls.push_back(app + "/" + handler + " " + std::string(params));
    if (handler == "bad") return base::Fail("handler not found: " + app + "/bad");
    return {};  // null
  }
  void EmitLog(const std::string& app, const std::string& level, const std::string& msg,
               const lua::HostMap& attrs) override {
    calls.push_back(app + " " + level + " " + msg + " " + attrs.at("port").AsString() + " " +
                    attrs.at("error").AsString());
  }
  std::vector<std::string> calls;
};

// Sends three events and one connection error but expects three records: the NaN event fails at
// encoding and leaves only a log line.
TEST(DeliveryTest, EventsBecomeHandlerCallsUnlessUnencodableAndFailuresAreLogged) {
  auto host = std::make_shared<RecordingHost>();
  ConnectionHost h{host, host};
  Lines lines;
  InvokeWithEvent(h, "app", "onRead", {{"port", "p"}, {"v", 1.5}}, lines.logger(), "modbus handler failed", {});
  InvokeWithEvent(h, "app", "onRead", {{"v", std::nan("")}}, lines.logger(), "modbus handler failed", {{"port", "p"}});
  InvokeWithEvent(h, "app", "bad", {}, lines.logger(), "modbus handler failed", {});
  EmitConnectionError(h, "app", "modbus open failed", "port", "p", "connection refused");
  ASSERT_EQ(host->calls.size(), 3u);
  EXPECT_EQ(host->calls[0], R"(app/onRead {"port":"p","v":1.5})");
  EXPECT_EQ(host->calls[1], "app/bad {}");
  EXPECT_EQ(host->calls[2], "app error modbus open failed p connection refused");
  EXPECT_TRUE(lines.Has(R"("msg":"modbus handler failed","bundle":"app","port":"p","error":"json: unsupported value: NaN")"));
  EXPECT_TRUE(lines.Has("handler not found: app/bad"));
  // 1714557600 falls on a whole second, so the text carries no fraction digits.
  EXPECT_EQ(EventTime(std::chrono::system_clock::time_point(std::chrono::seconds(1714557600))), "2024-05-01T10:00:00Z");
}

}  // namespace
}  // namespace connectors
