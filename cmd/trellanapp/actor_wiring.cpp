/*
 * Builds the middleware actors and carries requests and configuration to them. A request goes from
 * the gateway through the round-robin router to one worker, whose reply comes back as the answer
 * to the ask. Route tables reach the workers either straight from the gateway or as broker
 * publications, and both ways end in the same replacement step. The workers share one atomic count
 * of those that hold routes, which the gateway reads to skip asks that could match nothing. The
 * pool has to exist before the broker subscriptions, since these are made for its worker ids.
 */
#include "cmd/trellanapp/actor_wiring.h"

#include <fmt/format.h>

#include "internal/edgeapp/from_proto.h"
#include "internal/edgeapp/supervisor.h"
#include "internal/scripting/middleware.h"

namespace trellanapp {

namespace {

constexpr int64_t kWorkerMailbox = 64;
constexpr int64_t kRouterMailbox = 256;

// One worker's state: its own manager over the shared pool, and its share
// of the pool's count of workers with routes.
struct WorkerRoutes {
  std::shared_ptr<std::atomic<int64_t>> routed;
  bool has_routes = false;  // the worker's own task only

  // Counted before routes arrive and after they leave, so that a request
  // in between is asked rather than passed.
  void Replace(scripting::MiddlewareManager& mgr, const scripting::StringMap& routes) {
    // Only a change between empty and non-empty moves the count. A first table takes it from 0 to
    // 1 before Update, a second table leaves it at 1, and an empty one brings it back to 0 after
    // Update.
    const bool now = !routes.empty();
    if (now && !has_routes) routed->fetch_add(1);
    mgr.Update(routes);
    if (!now && has_routes) routed->fetch_sub(1);
    has_routes = now;
  }
};
// Both members are shared pointers, so each copy of the state the runtime makes still refers to
// the same manager and the same route flag. That is why the handler can change routes through a
// const state and return it as it came.
struct MiddlewareState {
  std::shared_ptr<scripting::MiddlewareManager> mgr;
  std::shared_ptr<WorkerRoutes> routes;
};

// One worker's handler: requests are answered through the runtime the ask
// came on; a script's failure goes into the reply, never fails the actor.
actor::Handler workerHandler(actor::Runtime& rt) {
  // The handler keeps a reference to the runtime, which must therefore outlive every call of it.
  return [&rt](const base::Context&, const std::any& state, const actor::Message& m) -> base::Result<std::any> {
    const auto& s = std::any_cast<const MiddlewareState&>(state);
    if (const auto* exec = m.Payload.As<MsgExecuteMiddleware>()) {
      MiddlewareReply reply;
      auto r = s.mgr->Execute(exec->Ctx, exec->Method, exec->Path, exec->Headers, exec->Query, exec->Body);
      if (r) {
        reply.Result = std::move(*r);
      } else {
        reply.Err = r.error();
      }
      // Only an ask carries a reply address. The same message sent plainly is still executed, but
      // its result is dropped.
      if (auto to = m.AskReplyTo()) {
        actor::AskReplyEnvelope env;
        // The request id ties the reply to the ask that waits for it, as several asks can be open
        // at once.
        env.RequestID = m.AskRequestID();
        env.Payload = std::move(reply);
        (void)rt.SendPID(base::Context::Background(), *to, std::move(env));
      }
      return state;
    }
    if (const auto* upd = m.Payload.As<MsgUpdateMiddlewareRoutes>()) {
      s.routes->Replace(*s.mgr, upd->Routes);
      return state;
    }
    if (const auto* pub = m.Payload.As<actor::BrokerPublishedMessage>()) {
      // An unset Middleware leaves the worker's routes as they are, while a set but empty map
      // clears them.
      if (const auto* cu = pub->Payload.As<ConfigUpdate>(); cu != nullptr && cu->Middleware) {
        s.routes->Replace(*s.mgr, *cu->Middleware);
      }
      return state;
    }
    // Returning an error here, unlike a script's failure above, fails the actor and hands it to
    // supervision.
    return base::Failf("middleware: unknown message type {}", m.TypeName);
  };
}

}  // namespace

void SlogEmitter::Emit(const actor::Event& e) {
  base::LogLevel level = base::LogLevel::kDebug;
  if (e.Type == "actor_failed" || e.Type == "actor_escalated") {
    level = base::LogLevel::kError;
  } else if (e.Type == "actor_restarted") {
    level = base::LogLevel::kWarn;
  }
  // Checked before the attributes are built, so an event below the log's level costs no more than
  // the type comparisons.
  if (!log_.Enabled(level)) return;
  base::LogAttrs attrs{{"event", e.Type}, {"actor_id", e.ActorID}};
  // Zero numbers and empty strings mean "not given" from here on and are left out of the line. The
  // order of these checks is the order of the fields in the output.
  if (e.MessageID != 0) attrs.push_back({"message_id", e.MessageID});
  if (!e.Result.empty()) attrs.push_back({"result", e.Result});
  if (!e.ErrorCode.empty()) attrs.push_back({"error_code", e.ErrorCode});
  if (!e.SupervisionDecision.empty()) attrs.push_back({"supervision", e.SupervisionDecision});
  if (e.RestartCount > 0) attrs.push_back({"restart_count", e.RestartCount});
  if (!e.RegistryName.empty()) attrs.push_back({"registry_name", e.RegistryName});
  if (!e.LifecyclePhase.empty()) attrs.push_back({"lifecycle_phase", e.LifecyclePhase});
  log_.Log(level, "actor event", attrs);
}

std::unique_ptr<actor::Runtime> NewTrellanRuntime(const base::Logger& log) {
  return std::make_unique<actor::Runtime>(
      std::vector<actor::RuntimeOption>{actor::WithEmitter(std::make_shared<SlogEmitter>(log))});
}

base::Result<MiddlewareWorkers> NewMiddlewarePool(actor::Runtime& rt, std::shared_ptr<scripting::Pool> pool,
                                                  const base::Logger& log, int64_t n) {
  if (n <= 0) n = 4;
  // One counter for the whole pool: each worker's WorkerRoutes holds it to write, and the returned
  // MiddlewareWorkers holds it read-only for the gateway.
  auto routed = std::make_shared<std::atomic<int64_t>>(0);
  std::vector<std::string> ids;
  for (int64_t i = 0; i < n; ++i) {
    std::string id = fmt::format("lua.middleware.worker.{}", i);
    // Each worker gets a manager of its own, so route tables can differ between workers, while the
    // script pool under them is shared.
    MiddlewareState state{std::make_shared<scripting::MiddlewareManager>(pool, log),
                          std::make_shared<WorkerRoutes>(WorkerRoutes{routed})};
    auto made = rt.CreateActor(id, std::any(std::move(state)), workerHandler(rt),
                               {actor::WithMailboxCapacity(kWorkerMailbox)});
    if (!made) return base::FailWrap(fmt::format("middleware worker {}", i), made.error());
    ids.push_back(std::move(id));
  }
  // The router is an ordinary actor until ConfigureRouter below gives it the worker ids. Its own
  // handler does nothing but keep its state.
  auto router = rt.CreateActor(
      kMiddlewareRouterID, std::any(),
      [](const base::Context&, const std::any& st, const actor::Message&) { return base::Result<std::any>(st); },
      {actor::WithMailboxCapacity(kRouterMailbox)});
  if (!router) return base::FailWrap("middleware router", router.error());
  if (auto st = rt.ConfigureRouter(kMiddlewareRouterID, "round_robin", ids); !st) {
    return base::FailWrap("middleware router config", st.error());
  }
  log.Info("middleware worker pool started", {{"workers", n}, {"strategy", "round_robin"}});
  return MiddlewareWorkers{std::move(ids), std::move(routed)};
}

base::Result<std::optional<scripting::MiddlewareResult>> ActorMiddlewareGateway::Execute(
    const base::Context& ctx, const std::string& method, const std::string& path, const scripting::StringMap& headers,
    const scripting::StringMap& query, const std::string& body) {
  // An empty optional is a success that means no route matched. A gateway made without a counter
  // skips this shortcut and asks each time.
  if (routed_ && routed_->load() == 0) return std::optional<scripting::MiddlewareResult>();
  MsgExecuteMiddleware msg{ctx, method, path, headers, query, body};
  auto answer = rt_.Ask(ctx, kMiddlewareRouterID, std::move(msg), ask_timeout_);
  if (!answer) return base::FailWrap("middleware ask failed", answer.error());
  const auto* reply = answer->Payload.As<MiddlewareReply>();
  if (reply == nullptr) return base::Fail("middleware ask failed: unexpected reply");
  // The worker's own error goes back without the "middleware ask failed" prefix, so callers can
  // tell a failed script from a failed ask.
  if (reply->Err) return std::unexpected(*reply->Err);
  return reply->Result;
}

void ActorMiddlewareGateway::Update(const scripting::StringMap& routes) {
  // Sent to each worker by id and not through the router, which would hand the message to just one
  // of them. The call returns before the workers have taken the routes over.
  for (const auto& id : worker_ids_) (void)rt_.Send(base::Context::Background(), id, MsgUpdateMiddlewareRoutes{routes});
}

base::Status SetupPubSub(actor::Runtime& rt, const std::vector<std::string>& worker_ids, const base::Logger& log) {
  if (auto b = rt.EnsureBrokerActor(kBrokerID); !b) return base::FailWrap("create broker", b.error());
  for (const auto& id : worker_ids) {
    auto pid = rt.IssuePID("default", id);
    if (!pid) return base::FailWrap(fmt::format("issue PID for {}", id), pid.error());
    auto ack = rt.BrokerSubscribe(base::Context::Background(), kBrokerID, *pid, "config.#", std::chrono::seconds(5));
    if (!ack) return base::FailWrap(fmt::format("subscribe {}", id), ack.error());
    // A subscription can fail in two ways: the call itself returns an error, or it returns an
    // acknowledgement with another result. Both stop the set-up at that worker.
    if (ack->Result != "subscribe_success") return base::Failf("subscribe {}: {}", id, ack->Result);
  }
  log.Info("pub/sub broker started",
           {{"broker", kBrokerID}, {"subscribers", worker_ids.size()}, {"pattern", "config.#"}});
  return {};
}

void PublishConfigUpdate(actor::Runtime& rt, const tarnwick::trellan::v1::ControllerConfigUpdate* update,
                         const base::Logger& log) {
  if (update == nullptr) return;
  edgeapp::ConfigUpdate converted = edgeapp::FromProtoConfigUpdate(update);
  const auto bg = base::Context::Background();
  // The publication carries no routes, so it leaves the workers' tables alone. A refusal is only
  // logged, and the supervisor still gets its messages below.
  if (auto ack = rt.BrokerPublish(bg, kBrokerID, kConfigTopic, ConfigUpdate{}, "config"); ack.Result != actor::kAccepted) {
    log.Warn("config publish rejected", {{"result", ack.Result}});
  }
  edgeapp::SendConfigToSupervisor(rt, std::move(converted), log);
}

}  // namespace trellanapp
