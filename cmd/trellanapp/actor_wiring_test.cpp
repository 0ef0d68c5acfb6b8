/*
 * Runs the actor wiring against a real runtime and real Lua scripts, and checks both the answers
 * and the log lines. Messages are handled on other threads, so the tests wait for a visible
 * effect, such as the count of routed workers or a log line, before they go on. Most waits have an
 * upper bound, so that a missing effect shows up as a failed expectation.
 */
#include "cmd/trellanapp/actor_wiring.h"

#include <mutex>

#include <gtest/gtest.h>

#include "internal/edgeapp/supervisor.h"
#include "internal/scripting/dispatcher.h"

namespace trellanapp {
namespace {

using namespace std::chrono_literals;

// Collects log lines for later searches. The logger keeps a pointer to this object, so it is
// declared before the runtime in each test and destroyed after it. The mutex is needed because
// actor events are logged while the test thread searches.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  base::Logger logger(base::LogLevel level = base::LogLevel::kDebug) {
    return base::Logger::ToFunction(
        [this](std::string_view l) {
          std::lock_guard lock(mu);
          all.emplace_back(l);
        },
        level);
  }
  bool has(std::string_view s) {
    std::lock_guard lock(mu);
    for (const auto& l : all) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
};

std::shared_ptr<scripting::Pool> newPool() {
  return scripting::Pool::NewPoolWithDispatcher({}, std::make_shared<scripting::Dispatcher>(base::Logger(), nullptr),
                                                base::Logger());
}

// Takes one pool of five workers through its life: no routes, a separate table for each worker, a
// failing script, and a message no worker knows.
TEST(ActorWiring, MiddlewareWorkersAnswerInTurn) {
  Lines lines;
  auto rt = NewTrellanRuntime(lines.logger());
  auto ids = NewMiddlewarePool(*rt, newPool(), lines.logger(), 5);
  ASSERT_TRUE(ids) << ids.error().Text();
  ASSERT_EQ(ids->ids.size(), 5u);
  EXPECT_EQ(ids->ids[0], "lua.middleware.worker.0");
  EXPECT_EQ(ids->ids[4], "lua.middleware.worker.4");
  EXPECT_TRUE(lines.has("\"msg\":\"middleware worker pool started\",\"workers\":5,\"strategy\":\"round_robin\""));

  ActorMiddlewareGateway gw(*rt, *ids);
  // With no routes the call succeeds and holds an empty optional, which is different from an
  // error.
  auto none = gw.Execute(base::Context::Background(), "GET", "/x", {}, {}, "");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  // Each worker gets a table of its own, so the answer names who ran it.
  for (size_t i = 0; i < ids->ids.size(); ++i) {
    // "accepted" says only that the message was taken for delivery, not that the worker has its
    // routes yet.
    ASSERT_EQ(rt->Send(base::Context::Background(), ids->ids[i],
                       MsgUpdateMiddlewareRoutes{{{"/", "middleware.body = '" + std::to_string(i) + "'"}}})
                  .Result,
              "accepted");
  }
  while (ids->routed->load() < 5) std::this_thread::sleep_for(1ms);
  std::string order;
  for (int i = 0; i < 10; ++i) {
    auto r = gw.Execute(base::Context::Background(), "GET", "/x", {}, {}, "");
    ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().Text());
    order += (*r)->Body;
  }
  // No ask was made while no worker had routes.
  EXPECT_EQ(order, "0123401234");

  // A script failure comes back as the request's error; the worker stays.
  gw.Update({{"/", "error('boom')"}});
  // No wait is needed after Update: the new table is already queued in each worker ahead of this
  // ask.
  auto failed = gw.Execute(base::Context::Background(), "GET", "/x", {}, {}, "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("lua exec: ")) << failed.error().Text();
  EXPECT_EQ(rt->Status("lua.middleware.worker.0"), "running");

  // An unknown message fails the worker; supervision restarts it.
  (void)rt->Send(base::Context::Background(), "lua.middleware.worker.1", 42);
  // Waits at most 500 times 5 ms, 2.5 s, for the restart. The failure event is looked for only
  // after that.
  for (int i = 0; i < 500 && !lines.has("\"event\":\"actor_restarted\""); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(lines.has("\"level\":\"ERROR\",\"msg\":\"actor event\",\"event\":\"actor_failed\",\"actor_id\":\"lua.middleware.worker.1\""));
  EXPECT_TRUE(lines.has("\"level\":\"WARN\",\"msg\":\"actor event\",\"event\":\"actor_restarted\""));
}

// A count of 0 falls back to four workers, and an ask that outlasts its 1 ms limit comes back as
// an error with the gateway's prefix.
TEST(ActorWiring, AskTimeOut) {
  auto rt = NewTrellanRuntime(base::Logger());
  auto ids = NewMiddlewarePool(*rt, newPool(), base::Logger(), 0);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->ids.size(), 4u);
  ActorMiddlewareGateway gw(*rt, *ids, 1ms);
  // Runs until its budget ends, far longer than the ask waits.
  gw.Update({{"/", "local n = 0 for i = 1, 1e12 do n = n + i end"}});
  while (ids->routed->load() < 4) std::this_thread::sleep_for(1ms);
  auto r = gw.Execute(base::Context::Background(), "GET", "/x", {}, {}, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("middleware ask failed: ")) << r.error().Text();
}

// Follows a push both ways: through the broker to the workers, and straight to the edge-app
// supervisor, first absent and then present.
TEST(ActorWiring, ConfigurationPushes) {
  Lines lines;
  auto rt = NewTrellanRuntime(base::Logger());
  auto ids = NewMiddlewarePool(*rt, newPool(), base::Logger(), 2);
  ASSERT_TRUE(ids);
  ASSERT_TRUE(SetupPubSub(*rt, ids->ids, lines.logger()));
  EXPECT_TRUE(lines.has("\"msg\":\"pub/sub broker started\",\"broker\":\"trellan.broker\",\"subscribers\":2,\"pattern\":\"config.#\""));

  // A publication with routes reaches every worker.
  ActorMiddlewareGateway gw(*rt, *ids);
  ASSERT_EQ(rt->BrokerPublish(base::Context::Background(), kBrokerID, kConfigTopic,
                              ConfigUpdate{scripting::StringMap{{"/", "middleware.body = 'routed'"}}}, "config")
                .Result,
            "accepted");
  for (int i = 0; i < 4; ++i) {
    std::optional<scripting::MiddlewareResult> got;
    // Delivery through the broker runs beside the test, so each round tries for up to 200 times 5
    // ms, one second. Until a worker has its routes, Execute gives an empty result and the loop
    // tries again.
    for (int tries = 0; tries < 200 && !got; ++tries) {
      auto r = gw.Execute(base::Context::Background(), "GET", "/x", {}, {}, "");
      if (r && r->has_value()) got = **r;
      if (!got) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Body, "routed");
  }

  // Without a supervisor both sends are refused and logged.
  tarnwick::trellan::v1::ControllerConfigUpdate update;
  update.add_edge_apps()->set_id("app-1");
  update.mutable_policy()->add_allowed_io_paths("/data");
  PublishConfigUpdate(*rt, &update, lines.logger());
  EXPECT_TRUE(lines.has("\"msg\":\"bundle reconcile send rejected\",\"result\":\"rejected_not_found\""));
  EXPECT_TRUE(lines.has("\"msg\":\"policy update send rejected\",\"result\":\"rejected_not_found\""));
  // The broker exists here, so the publication itself is accepted even though the supervisor's
  // messages are not.
  EXPECT_FALSE(lines.has("config publish rejected"));

  // With one, it gets the apps, and the policy only when pushed.
  std::mutex mu;
  std::vector<std::string> seen;
  // An actor under the supervisor's id records what arrives, in order, and keeps its state
  // unchanged.
  ASSERT_TRUE(rt->CreateActor(edgeapp::kSupervisorID, std::any(),
                              [&](const base::Context&, const std::any& st, const actor::Message& m) {
                                std::lock_guard lock(mu);
                                if (const auto* r = m.Payload.As<edgeapp::MsgReconcileEdgeApps>()) {
                                  seen.push_back("reconcile " + std::to_string(r->Bundles.size()));
                                } else if (m.Payload.As<edgeapp::MsgUpdatePolicy>()) {
                                  seen.push_back("policy");
                                }
                                return base::Result<std::any>(st);
                              }));
  // The three pushes should leave three records: apps and policy from the first, apps alone once
  // the policy is cleared, and nothing from the null update.
  PublishConfigUpdate(*rt, &update, lines.logger());
  update.clear_policy();
  PublishConfigUpdate(*rt, &update, lines.logger());
  PublishConfigUpdate(*rt, nullptr, lines.logger());
  for (int i = 0; i < 200; ++i) {
    {
      // The inner block gives the lock back before the sleep; held through it, the lock would keep
      // the actor from adding its records.
      std::lock_guard lock(mu);
      if (seen.size() >= 3) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Leaves time for a fourth message to arrive, so that an unwanted one would break the comparison
  // below.
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"reconcile 1", "policy", "reconcile 1"}));
}

// Calls the emitter directly on the test thread, so the lines can be read without the lock.
TEST(ActorWiring, EventLevels) {
  Lines lines;
  SlogEmitter emitter(lines.logger());
  actor::Event e;
  e.Type = "message_processed";
  e.ActorID = "a";
  emitter.Emit(e);
  e.Type = "actor_escalated";
  e.MessageID = 7;
  e.RestartCount = 2;
  e.SupervisionDecision = "escalate";
  emitter.Emit(e);
  ASSERT_EQ(lines.all.size(), 2u);
  // The closing brace is part of the search text: it proves that the unset fields were left out
  // and not written as 0 or "".
  EXPECT_NE(lines.all[0].find("\"level\":\"DEBUG\",\"msg\":\"actor event\",\"event\":\"message_processed\",\"actor_id\":\"a\"}"),
            std::string::npos)
      << lines.all[0];
  // The fields follow the emitter's order, not the order they were set in above: supervision comes
  // before restart_count.
  EXPECT_NE(lines.all[1].find("\"level\":\"ERROR\",\"msg\":\"actor event\",\"event\":\"actor_escalated\",\"actor_id\":\"a\","
                              "\"message_id\":7,\"supervision\":\"escalate\",\"restart_count\":2}"),
            std::string::npos)
      << lines.all[1];
}

}  // namespace
}  // namespace trellanapp
