// The actor runtime.
//
// One Runtime serves the process. An actor is an id, a bounded mailbox, a
// handler, a state value only the handler replaces, optional start and stop
// hooks and optional batching. Each actor runs on a thread of its own: the
// start hook first, then its messages one at a time, so a handler may block
// without stalling other actors. Every timer, ask time-out and cron wake-up
// runs on one shared scheduler thread.
//
//   actor::Runtime rt;
//   auto ref = rt.CreateActor("counter", 0,
//       [](const base::Context&, const std::any& state, const actor::Message& m)
//           -> base::Result<std::any> {
//         int n = std::any_cast<int>(state);
//         if (const int* add = m.Payload.As<int>()) n += *add;
//         return n;
//       });
//   rt.Send(ctx, "counter", 5);  // {"accepted", id}; never blocks
//
// Sends answer words ("accepted", "rejected_full", ...), never errors; every
// refusal is also an event. A handler that returns an error or throws is a
// failure: the default supervisor restarts the actor once (state back to the
// initial value, start hook again, queued messages kept) and stops it at the
// second failure. A handler answers an ask by sending
// AskReplyEnvelope{m.AskRequestID(), answer} (or a bare value) with SendPID
// to *m.AskReplyTo().
//
// Destroying the Runtime cancels every actor, lets each drain its mailbox
// and joins every thread the runtime started, stop hooks still running past
// their deadline included (so a hook must end once its context does).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dunmarrow/src/actor/brokers.h"
#include "dunmarrow/src/actor/errors.h"
#include "dunmarrow/src/actor/event.h"
#include "dunmarrow/src/actor/message.h"
#include "dunmarrow/src/actor/outcomes.h"
#include "dunmarrow/src/actor/payload.h"
#include "dunmarrow/src/actor/pid.h"
#include "dunmarrow/src/internal/metrics/hooks.h"

namespace dunmarrow::actor {

using Duration = std::chrono::nanoseconds;

// (context, state, message) -> new state. The actor's context ends when the
// actor is stopped.
using Handler =
    std::function<base::Result<std::any>(const base::Context& ctx, const std::any& state, const Message& msg)>;
using LifecycleHook = std::function<base::Status(const base::Context& ctx, const std::string& actor_id)>;

// Receives up to MaxSize payloads at once, in arrival order (message ids,
// ask contexts and type names are not passed).
class BatchReceiver {
 public:
  virtual ~BatchReceiver() = default;
  virtual base::Result<std::any> BatchReceive(const base::Context& ctx, const std::any& state,
                                              const std::vector<Payload>& payloads) = 0;
};

struct BatchConfig {
  bool Enabled = false;
  int64_t MaxSize = 0;
  std::shared_ptr<BatchReceiver> Receiver;
};

// Supervision decisions.
inline constexpr const char* kDecisionRestart = "restart";
inline constexpr const char* kDecisionStop = "stop";
inline constexpr const char* kDecisionEscalate = "escalate";

class SupervisorPolicy {
 public:
  virtual ~SupervisorPolicy() = default;
  virtual std::string Decide(const std::string& actor_id, const base::Error& err, int64_t restarts) const = 0;
};

// Restarts while restarts < MaxRestarts (a negative MaxRestarts counts as 1),
// then "escalate" when OnLimit says so, else "stop".
struct DefaultSupervisor final : SupervisorPolicy {
  int64_t MaxRestarts = 1;
  std::string OnLimit;
  DefaultSupervisor() = default;
  DefaultSupervisor(int64_t max_restarts, std::string on_limit)
      : MaxRestarts(max_restarts), OnLimit(std::move(on_limit)) {}
  std::string Decide(const std::string& actor_id, const base::Error& err, int64_t restarts) const override;
};

// --- options -------------------------------------------------------------------

struct RuntimeConfig;
using RuntimeOption = std::function<void(RuntimeConfig&)>;
RuntimeOption WithEmitter(std::shared_ptr<EventEmitter> emitter);
// Used by tests: the supervision policy and the metrics hooks.
RuntimeOption WithSupervisor(std::shared_ptr<SupervisorPolicy> policy);
RuntimeOption WithMetrics(std::shared_ptr<metrics::Hooks> hooks);

struct ActorConfig {
  int64_t mailboxCapacity = 1024;
  LifecycleHook startHook;
  LifecycleHook stopHook;
  Duration stopHookTimeout = std::chrono::seconds(5);
  BatchConfig batch;
};
using ActorOption = std::function<void(ActorConfig&)>;
ActorOption WithMailboxCapacity(int64_t n);  // 0 or less means 16
ActorOption WithStartHook(LifecycleHook hook);
ActorOption WithStopHook(LifecycleHook hook);
ActorOption WithBatching(int64_t max_size, std::shared_ptr<BatchReceiver> receiver);
// How long Stop waits for the stop hook (5 s by default; 0 or less means
// 5 s). Lets tests exercise an overrunning hook without waiting 5 s.
ActorOption WithStopHookTimeout(Duration d);

// --- handles ---------------------------------------------------------------------

class Runtime;

struct RegistryRegisterAck {
  std::string Result;
  std::string Name;
  actor::PID PID;
};
using RegistryLookupAck = RegistryRegisterAck;


// Forwards every operation to the runtime with its actor id.
class ActorRef {
 public:
  ActorRef() = default;
  ActorRef(Runtime* rt, std::string id) : runtime_(rt), actor_id_(std::move(id)) {}

  const std::string& ID() const { return actor_id_; }
  SubmitAck Send(const base::Context& ctx, Payload payload) const;
  std::string Stop() const;
  std::string Status() const;
  base::Status SetState(const std::any& value) const;  // always state_mutation_forbidden
  base::Result<actor::PID> PID(const std::string& ns) const;
  PIDSendAck SendPID(const base::Context& ctx, const actor::PID& pid, Payload payload) const;
  base::Status RegisterTypeRoute(const std::string& type_name, const std::string& schema_version,
                                 const std::string& handler_key) const;
  base::Status RegisterFallbackRoute(const std::string& handler_key) const;
  base::Result<RegistryRegisterAck> RegisterName(const std::string& name) const;
  std::vector<LifecycleHookOutcome> LifecycleOutcomes() const;
  SubmitAck CrossSendActorID(const base::Context& ctx, const std::string& target, Payload payload) const;
  PIDSendAck CrossSendPID(const base::Context& ctx, const actor::PID& pid, Payload payload) const;
  std::vector<GuardrailOutcome> GuardrailOutcomes() const;
  base::Result<AskResult> Ask(const base::Context& ctx, Payload payload, Duration timeout) const;
  std::vector<AskOutcome> AskOutcomes() const;
  base::Status ConfigureRouter(const std::string& strategy, const std::vector<std::string>& workers) const;
  SubmitAck Route(const base::Context& ctx, Payload payload) const;
  std::vector<RoutingOutcome> RoutingOutcomes() const;
  base::Status ConfigureBatching(int64_t max_size, std::shared_ptr<BatchReceiver> receiver) const;
  base::Status DisableBatching() const;
  std::vector<BatchOutcome> BatchOutcomes() const;
  std::vector<BrokerOutcome> BrokerOutcomes() const;
  int64_t BrokerPublishedCount() const;

 private:
  Runtime* runtime_ = nullptr;
  std::string actor_id_;
};

// A delayed or repeating send. Nothing cancels a timer but its holder, and
// only while its runtime exists (destroying the runtime ends every timer).
class TimerRef {
 public:
  TimerRef() = default;
  uint64_t ID() const { return id_; }
  // Idempotent; callable from any thread. A send already due may still happen.
  void Cancel() const {
    if (cancel_) cancel_();
  }
  bool Interval() const { return interval_; }
  explicit operator bool() const { return id_ != 0; }

 private:
  friend class Runtime;
  uint64_t id_ = 0;
  std::function<void()> cancel_;
  bool interval_ = false;
};

struct MonitorRef {
  uint64_t id = 0;
  uint64_t ID() const { return id; }
};

// Sent to a watcher when its monitored target stopped for good.
struct DownMessage {
  MonitorRef Ref;
  PID Target;
  std::string Reason;  // "stopped"
};

// Cluster hooks; nothing in this system installs them.
using RemoteSenderFunc = std::function<base::Result<PIDSendAck>(
    const base::Context&, const std::string& sender, const PID&, const Payload&, uint64_t message_id)>;
using RemoteAskSenderFunc = std::function<base::Result<PIDSendAck>(
    const base::Context&, const std::string& sender, const PID&, const Payload&, uint64_t message_id,
    const std::string& request_id, const PID& reply_to)>;
using ClusterRegisterFunc = std::function<base::Status(const std::string& name, const PID&)>;
using ClusterLookupFunc = std::function<std::optional<PID>(const std::string& name)>;
using ClusterMembersFunc = std::function<std::vector<ClusterMemberInfo>()>;

// --- the runtime -------------------------------------------------------------------

class Runtime {
 public:
  explicit Runtime(std::vector<RuntimeOption> options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Lifecycle. Errors: "empty actor id", "nil handler", duplicate_actor_id.
  // Returns once the actor is registered; its start hook runs on its thread.
  base::Result<ActorRef> CreateActor(const std::string& id, std::any initial_state, Handler handler,
                                     std::vector<ActorOption> options = {});
  // "stopped", "already_stopped" or "not_found". Runs the stop hook (at most
  // its deadline), cancels the actor, closes its mailbox, drops its names and
  // fires its monitors. Queued messages are still handled afterwards.
  // Of concurrent calls one stops the actor; the others wait until it is
  // stopped and answer "already_stopped".
  std::string Stop(const std::string& id);
  // As Stop, also answering the state read when stopping began.
  std::pair<std::any, std::string> StopAndCapture(const std::string& id);
  // actor_not_found, or "cannot remove actor %q: actor_still_running".
  base::Status RemoveActor(const std::string& id);
  // "starting", "running", "restarting", "stopping" or "stopped" (also for
  // an unknown id).
  std::string Status(const std::string& id) const;
  base::Result<ActorRef> ActorRefFor(const std::string& id);

  // Local sends: "accepted" or a refusal word; never blocks.
  SubmitAck Send(const base::Context& ctx, const std::string& actor_id, Payload payload);
  SubmitAck Route(const base::Context& ctx, const std::string& id, Payload payload) {
    return Send(ctx, id, std::move(payload));
  }
  SubmitAck DeliverLocal(const base::Context& ctx, const std::string& actor_id, Payload payload,
                         std::optional<AskRequestContext> ask);
  base::Status ConfigureBatching(const std::string& actor_id, int64_t max_size, std::shared_ptr<BatchReceiver> receiver);
  base::Status DisableBatching(const std::string& actor_id);

  // Asks: block until the reply, the time-out or the end of ctx.
  base::Result<AskResult> Ask(const base::Context& ctx, const std::string& actor_id, Payload payload,
                              Duration timeout);
  base::Result<AskResult> AskPID(const base::Context& ctx, const PID& pid, Payload payload, Duration timeout);
  base::Result<AskResult> AskName(const base::Context& ctx, const std::string& name, Payload payload,
                                  Duration timeout);
  PIDSendAck SendName(const base::Context& ctx, const std::string& name, Payload payload);

  // Routers and type routing.
  base::Status ConfigureRouter(const std::string& router_id, const std::string& strategy,
                               const std::vector<std::string>& workers);
  base::Status RegisterTypeRoute(const std::string& actor_id, const std::string& type_name,
                                 const std::string& schema_version, const std::string& handler_key);
  base::Status RegisterFallbackRoute(const std::string& actor_id, const std::string& handler_key);

  // PIDs.
  base::Result<PID> IssuePID(const std::string& ns, const std::string& actor_id);
  std::optional<PID> PIDForActor(const std::string& actor_id) const;
  std::optional<PIDResolverEntry> ResolvePID(const PID& pid);
  PIDSendAck SendPID(const base::Context& ctx, const PID& pid, Payload payload);
  PIDSendAck DeliverPID(const base::Context& ctx, const PID& pid, Payload payload) {
    return SendPID(ctx, pid, std::move(payload));
  }
  SubmitAck CrossActorSendByActorID(const base::Context& ctx, const std::string& sender, const std::string& target,
                                    Payload payload);
  PIDSendAck CrossActorSendPID(const base::Context& ctx, const std::string& sender, const PID& pid,
                               Payload payload);
  void SetPIDInteractionPolicy(std::string mode);
  std::string PIDInteractionPolicy() const;
  void SetGatewayRouteMode(std::string mode);
  void SetGatewayAvailable(bool up);

  // Named registry.
  base::Result<RegistryRegisterAck> RegisterName(const std::string& actor_id, const std::string& name,
                                                 const std::string& ns);
  RegistryLookupAck LookupName(const std::string& name);
  RegistryLookupAck UnregisterName(const std::string& name);

  // Timers (never fail, never block; the target is checked at each send).
  // An interval of zero or less is taken as 1 ms rather than spinning.
  TimerRef SendAfter(const PID& target, Payload payload, Duration delay);
  TimerRef SendInterval(const PID& target, Payload payload, Duration interval);
  TimerRef SendAfterName(const std::string& name, Payload payload, Duration delay);
  TimerRef SendIntervalName(const std::string& name, Payload payload, Duration interval);
  void CancelTimer(const TimerRef* ref);

  // Monitors: a one-shot DownMessage to watcher when target stops for good.
  MonitorRef Monitor(const PID& watcher, const PID& target);
  void Demonitor(const MonitorRef& ref);

  // Publish/subscribe broker (empty id: "__native_pubsub_broker").
  base::Result<ActorRef> EnsureBrokerActor(const std::string& broker_id);
  base::Result<BrokerCommandAck> BrokerSubscribe(const base::Context& ctx, const std::string& broker_id,
                                                 const PID& subscriber, const std::string& pattern, Duration timeout);
  base::Result<BrokerCommandAck> BrokerUnsubscribe(const base::Context& ctx, const std::string& broker_id,
                                                   const PID& subscriber, const std::string& pattern,
                                                   Duration timeout);
  SubmitAck BrokerPublish(const base::Context& ctx, const std::string& broker_id, const std::string& topic,
                          Payload payload, const std::string& publisher_id);
  SubmitAck BrokerPublishRemote(const base::Context& ctx, const std::string& broker_id, const std::string& topic,
                                Payload payload, const std::string& publisher_id);

  // Cron broker (empty id: "__native_cron_timer").
  base::Result<ActorRef> EnsureCronActor(const std::string& cron_id);
  Handler CronHandler(const std::string& cron_id);
  base::Result<CronCommandAck> CronSubscribe(const base::Context& ctx, const std::string& cron_id,
                                             const PID& subscriber, const std::string& schedule, Payload payload,
                                             const std::string& tag, Duration timeout);
  base::Result<CronCommandAck> CronUnsubscribe(const base::Context& ctx, const std::string& cron_id,
                                               const PID& subscriber, const std::string& ref_id, Duration timeout);
  base::Result<CronCommandAck> CronUnsubscribeAll(const base::Context& ctx, const std::string& cron_id,
                                                  const PID& subscriber, Duration timeout);
  base::Result<CronCommandAck> CronList(const base::Context& ctx, const std::string& cron_id,
                                        const PID& subscriber, Duration timeout);

  // Outcome records and readiness.
  std::optional<ProcessingOutcome> Outcome(uint64_t message_id) const;
  std::vector<LifecycleHookOutcome> LifecycleOutcomes(const std::string& actor_id) const;
  std::vector<GuardrailOutcome> GuardrailOutcomes(const std::string& actor_id) const;
  std::vector<AskOutcome> AskOutcomes(const std::string& actor_id) const;
  std::vector<RoutingOutcome> RoutingOutcomes(const std::string& router_id) const;
  std::vector<BatchOutcome> BatchOutcomes(const std::string& actor_id) const;
  std::vector<BrokerOutcome> BrokerOutcomes(const std::string& broker_id) const;
  int64_t BrokerPublishedCount(const std::string& broker_id) const;
  std::vector<ReadinessValidationRecord> ValidateDistributedReadiness();

  uint64_t DeadLetterCount() const;
  const std::string& NodeID() const;

  // Cluster hooks: plain stores, to be set before the runtime is shared.
  void SetRemoteSend(RemoteSenderFunc fn);
  void SetRemoteAskSend(RemoteAskSenderFunc fn);
  void SetClusterRegistry(ClusterRegisterFunc reg, ClusterLookupFunc lookup, ClusterLookupFunc unreg);
  void SetClusterMembers(ClusterMembersFunc fn);
  std::vector<ClusterMemberInfo> ClusterMembers() const;
  SubmitAck PublishMembershipEvent(const base::Context& ctx, ClusterMembershipEvent ev);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dunmarrow::actor
