// The service's actors: the one runtime with its event log, the middleware
// workers behind the round-robin router "lua.middleware" and the gateway the
// proxy asks, the configuration broker "trellan.broker", and the turning of
// each configuration push into the broker publication and the edge-app
// supervisor's messages.
//
// Everything here is made once at start-up and used from any thread after.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "dunmarrow/src/actor/runtime.h"
#include "internal/httpserver/proxy.h"
#include "internal/scripting/middleware_result.h"
#include "internal/scripting/pool.h"
#include "tarnwick/trellan/v1/config.pb.h"

namespace trellanapp {

namespace actor = dunmarrow::actor;

inline constexpr char kMiddlewareRouterID[] = "lua.middleware";
inline constexpr char kBrokerID[] = "trellan.broker";
inline constexpr char kConfigTopic[] = "config.update";

// Writes each runtime event as an "actor event" line: ERROR for failures
// and escalations, WARN for restarts, DEBUG for the rest.
class SlogEmitter final : public actor::EventEmitter {
 public:
  explicit SlogEmitter(base::Logger log) : log_(std::move(log)) {}
  void Emit(const actor::Event& e) override;

 private:
  base::Logger log_;
};

std::unique_ptr<actor::Runtime> NewTrellanRuntime(const base::Logger& log);

// The ask payload of one request, and the workers' other messages.
struct MsgExecuteMiddleware {
  base::Context Ctx = base::Context::Background();
  std::string Method;
  std::string Path;
  scripting::StringMap Headers;
  scripting::StringMap Query;
  std::string Body;
};
struct MsgUpdateMiddlewareRoutes {
  scripting::StringMap Routes;
};
// Published on "config.update"; in this system Middleware is never set.
struct ConfigUpdate {
  std::optional<scripting::StringMap> Middleware;
};
// A worker's answer to MsgExecuteMiddleware.
struct MiddlewareReply {
  std::optional<scripting::MiddlewareResult> Result;
  std::optional<base::Error> Err;
};

// The workers of the middleware pool, in creation order, and how many of
// them hold a non-empty route table (written by the workers' own tasks).
struct MiddlewareWorkers {
  std::vector<std::string> ids;
  std::shared_ptr<const std::atomic<int64_t>> routed;
};

// n workers "lua.middleware.worker.<i>" (4 when n <= 0) and the router over
// them. Errors: "middleware worker %d: %w", "middleware router: %w",
// "middleware router config: %w".
base::Result<MiddlewareWorkers> NewMiddlewarePool(actor::Runtime& rt, std::shared_ptr<scripting::Pool> pool,
                                                  const base::Logger& log, int64_t n);

// The proxy's middleware stage: an ask of the router, 30 s at most. While no
// worker holds a route (always, in this system) every ask would answer "no
// route matched", so none is made.
class ActorMiddlewareGateway final : public httpserver::MiddlewareGateway {
 public:
  ActorMiddlewareGateway(actor::Runtime& rt, MiddlewareWorkers workers,
                         std::chrono::nanoseconds ask_timeout = std::chrono::seconds(30))
      : rt_(rt), worker_ids_(std::move(workers.ids)), routed_(std::move(workers.routed)), ask_timeout_(ask_timeout) {}

  base::Result<std::optional<scripting::MiddlewareResult>> Execute(const base::Context& ctx,
                                                                   const std::string& method,
                                                                   const std::string& path,
                                                                   const scripting::StringMap& headers,
                                                                   const scripting::StringMap& query,
                                                                   const std::string& body) override;
  // Sends the routes to every worker; nothing in this system calls it.
  void Update(const scripting::StringMap& routes);

 private:
  actor::Runtime& rt_;
  std::vector<std::string> worker_ids_;
  std::shared_ptr<const std::atomic<int64_t>> routed_;
  std::chrono::nanoseconds ask_timeout_;
};

// The broker and the workers' subscriptions to "config.#". Errors: "create
// broker: %w", "issue PID for %s: %w", "subscribe %s: %w", "subscribe %s: %s".
base::Status SetupPubSub(actor::Runtime& rt, const std::vector<std::string>& worker_ids, const base::Logger& log);

// Publishes the push to the workers and hands its apps and policy to the
// edge-app supervisor; refusals are logged, nothing is retried.
void PublishConfigUpdate(actor::Runtime& rt, const tarnwick::trellan::v1::ControllerConfigUpdate* update,
                         const base::Logger& log);

}  // namespace trellanapp
