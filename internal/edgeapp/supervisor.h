// The actors that drive the edge apps.
//
// The supervisor "edgeApp.supervisor" receives the desired set of apps and
// the policy, reconciles the Manager, and stops and starts one actor per
// trigger and per field connection of each app; it also applies and stores
// a pushed policy. It handles one message at a time, so reconciliations and
// policy updates apply in the order they were sent. What it started for each
// app is kept in a record the supervisor's closure shares with its state,
// so a restart of the actor after a failed message does not orphan running
// trigger and connection actors.
//
// The worker pool is the round-robin router "lua.bundle" over the workers
// "lua.bundle.worker.<i>"; each worker runs the handler invocations sent to
// the router (cron ticks), one at a time, the workers in parallel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "dunmarrow/src/actor/runtime.h"
#include "internal/edgeapp/from_proto.h"
#include "internal/edgeapp/manager.h"

namespace edgeapp {

inline constexpr const char* kSupervisorID = "edgeApp.supervisor";
inline constexpr const char* kWorkerRouterID = "lua.bundle";

struct MsgReconcileEdgeApps {
  std::vector<EdgeAppDefinition> Bundles;
};
struct MsgUpdatePolicy {
  TrellanPolicy Policy;
};
struct MsgInvokeBundleHandler {
  std::optional<base::Context> Ctx;
  std::string BundleID;
  std::string Handler;
  std::string Params;  // JSON text
};

// What started for one app, in declared order.
struct EdgeAppActors {
  std::vector<TriggerSpec> Triggers;
  std::vector<std::string> MQTTBrokers;
  std::vector<std::string> OPCUAEndpoints;
  std::vector<std::string> SNMPDevices;
  std::vector<std::string> ModbusPorts;
};

// Puts a pushed policy in force and stores it; called on the supervisor's task.
using PolicyApplier = std::function<void(const TrellanPolicy&)>;

struct SupervisorConfig {
  std::chrono::milliseconds PollInterval{0};  // 1 s when zero or negative
  // Puts the policy in force (the policy holder's Replace); may be empty.
  PolicyApplier ReplacePolicy;
};

// "create supervisor: %w".
base::Result<dunmarrow::actor::ActorRef> NewSupervisor(dunmarrow::actor::Runtime& rt, std::shared_ptr<Manager> mgr,
                                                       std::string routerID, SupervisorConfig cfg,
                                                       base::Logger logger);

struct WorkerPool {
  dunmarrow::actor::ActorRef Router;
  std::vector<std::string> WorkerIDs;
};
// count <= 0 means 4. "bundle worker %d: %w", "bundle router: %w", "bundle
// router config: %w".
base::Result<WorkerPool> NewWorkerPool(dunmarrow::actor::Runtime& rt, std::shared_ptr<Manager> mgr,
                                       base::Logger logger, int64_t count);

// Replace (when given), WritePolicy on the Manager's configuration store
// ("policy persist failed" logged; the policy stays in force), then the
// log line "trellan policy updated".
void ApplyPolicyUpdate(Manager& mgr, const PolicyApplier& replace, const TrellanPolicy& policy,
                       const base::Logger& logger);

// Hands one converted push to the supervisor: the reconciliation, then the
// policy when the push had one. Refusals are logged ("bundle reconcile send
// rejected", "policy update send rejected"); nothing is retried.
void SendConfigToSupervisor(dunmarrow::actor::Runtime& rt, ConfigUpdate update, const base::Logger& logger);

}  // namespace edgeapp
