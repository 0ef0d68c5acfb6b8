// Internal state of the Runtime, shared by the source files that implement
// its parts (lifecycle, sending, asks, routing, PIDs, names, timers,
// monitors, brokers). Not part of the public interface.
#pragma once

#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/task_group.h"
#include "dunmarrow/src/actor/mailbox.h"
#include "dunmarrow/src/actor/read_mostly_mutex.h"
#include "dunmarrow/src/actor/runtime.h"
#include "dunmarrow/src/actor/scheduler.h"
#include "dunmarrow/src/actor/type_routing.h"

namespace dunmarrow::actor {

struct RuntimeConfig {
  std::shared_ptr<EventEmitter> emitter = std::make_shared<NopEmitter>();
  std::shared_ptr<SupervisorPolicy> policy = std::make_shared<DefaultSupervisor>();
  std::shared_ptr<metrics::Hooks> metrics = std::make_shared<metrics::NopHooks>();
};

enum ActorStatusCode : int32_t { kStarting = 0, kRunning = 1, kRestarting = 2, kStopping = 3, kStoppedCode = 4 };
enum StopPhase : int32_t { kStopNone = 0, kStopRunning = 1, kStopDone = 2 };

struct ActorInstance {
  ActorInstance(std::string id, int64_t capacity) : id(std::move(id)), mailbox(capacity, this->id) {}

  const std::string id;
  std::atomic<int32_t> status{kStarting};
  Mailbox mailbox;
  Handler handler;

  std::shared_mutex mu;  // guards state, revision and batch
  std::any state;
  int64_t revision = 0;
  BatchConfig batch;
  // Mirrors batch.Enabled so that the loop reads the settings under the lock
  // only while batching is on.
  std::atomic<bool> batching{false};

  std::any initial_state;
  int64_t restarts = 0;         // written by the actor's own thread only
  std::string last_decision;    // likewise
  // Set once the actor has been stopped for good (Stop or supervision): a
  // late start hook or restart must not bring the status back to running.
  std::atomic<bool> terminal{false};
  // Claimed by the one Stop call that runs the stop sequence; kStopDone once
  // that call has finished it. Other Stop calls wait for kStopDone.
  std::atomic<int32_t> stop_phase{kStopNone};

  base::Context ctx = base::Context::Background();
  std::function<void()> cancel;
  ActorConfig cfg;

  // Cancels the context and wakes the actor's loop so it can end.
  void CancelAndWake() {
    cancel();
    mailbox.Shut();
  }
};

struct RouterState {
  std::string strategy;
  std::vector<std::string> workers;
  std::shared_ptr<std::atomic<uint64_t>> rr_next = std::make_shared<std::atomic<uint64_t>>(0);
};

struct PendingAsk {
  std::string request_id;
  std::string target;
  PID reply_to;
  // The one-slot reply queue.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<AskReplyEnvelope> reply;
  bool timed_out = false;
  bool canceled = false;
};

struct RegistryEntry {
  std::string name;
  std::string actor_id;
  PID pid;
  Time updated;
};

struct MonitorEntry {
  MonitorRef ref;
  PID watcher;
  PID target;
};

class PubSubBrokerService;
class CronBrokerService;

struct Runtime::Impl {
  explicit Impl(Runtime* self) : self(self) {}

  Runtime* const self;

  // Actor table: read by every send, written when actors come and go.
  mutable ReadMostlyMutex registry_mu;
  std::unordered_map<std::string, std::shared_ptr<ActorInstance>> registry;

  // Named registry.
  mutable std::shared_mutex names_mu;
  std::unordered_map<std::string, RegistryEntry> names_by_name;
  std::unordered_map<std::string, std::unordered_set<std::string>> names_by_actor;

  std::shared_ptr<EventEmitter> emitter;
  std::shared_ptr<SupervisorPolicy> policy;
  std::shared_ptr<metrics::Hooks> metrics;
  // False for the do-nothing defaults: events then only take their id and
  // latencies are not measured, which keeps the common send path cheap.
  bool events_on = true;
  bool metrics_on = true;
  TypeRoutingRegistry routing;
  Clock now = [] { return std::chrono::system_clock::now(); };
  // Each on a line of its own: every send takes a message id and every
  // handled message an event id, from different threads.
  alignas(64) std::atomic<uint64_t> msg_seq{0};
  alignas(64) std::atomic<uint64_t> event_seq{0};
  OutcomeStore outcomes;
  std::unique_ptr<PIDResolver> resolver;

  mutable std::shared_mutex actor_pid_mu;
  std::unordered_map<std::string, PID> actor_pid;

  mutable std::shared_mutex policy_mu;
  std::string pid_policy = "disabled";

  std::mutex ask_mu;
  std::atomic<uint64_t> ask_seq{0};
  std::unordered_map<std::string, std::shared_ptr<PendingAsk>> ask_wait;
  std::unordered_map<std::string, std::string> ask_reply;   // reply key -> request id
  std::unordered_map<std::string, std::string> ask_closed;  // request id -> target

  mutable std::shared_mutex router_mu;
  std::unordered_map<std::string, RouterState> routers;
  std::atomic<bool> has_routers{false};  // lets sends skip router_mu until one exists

  std::mutex rand_mu;
  std::mt19937_64 rand_src;

  mutable std::shared_mutex broker_mu;
  std::unordered_map<std::string, std::shared_ptr<PubSubBrokerService>> brokers;
  mutable std::shared_mutex cron_mu;
  std::unordered_map<std::string, std::shared_ptr<CronBrokerService>> crons;

  std::string node_id;
  RemoteSenderFunc remote_send;
  RemoteAskSenderFunc remote_ask;
  ClusterRegisterFunc cluster_register;
  ClusterLookupFunc cluster_lookup;
  ClusterLookupFunc cluster_unregister;
  ClusterMembersFunc cluster_members;

  // Timers.
  std::mutex timer_mu;
  std::atomic<uint64_t> timer_seq{0};
  std::unordered_map<uint64_t, TimerRef> timers;

  std::atomic<uint64_t> dead_letters{0};

  // Monitors.
  std::mutex monitor_mu;
  std::atomic<uint64_t> monitor_seq{0};
  std::unordered_map<std::string, std::vector<MonitorEntry>> monitors_by_target;
  std::unordered_map<uint64_t, MonitorEntry> monitors_by_ref;

  // Threads: declared last so they stop first.
  base::TaskGroup tasks;
  std::unique_ptr<Scheduler> scheduler;

  // --- helpers shared across files ---
  std::shared_ptr<ActorInstance> Lookup(const std::string& id) const;
  uint64_t NextMessageID() { return msg_seq.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Event builders (runtime.cpp). Emitting() takes the event id itself
  // when no emitter listens, so the builders skip building the event.
  bool Emitting() {
    if (events_on) return true;
    event_seq.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  void Emit(Event e);
  void EmitBasic(const char* type, const std::string& actor_id, uint64_t message_id, std::string result,
                 std::string error_code);
  void EmitDecision(const char* type, const std::string& actor_id, uint64_t message_id, std::string decision,
                    int64_t restarts, std::string result, std::string error_code);
  void EmitLocal(const char* type, const std::string& actor_id, std::string result, std::string error_code,
                 const Message& m);
  void EmitPID(const char* type, const PID& pid, uint64_t message_id, std::string result, std::string error_code);
  void EmitRegistry(const char* type, const std::string& name, const std::string& actor_id, std::string result,
                    const PID& pid, std::string error_code);
  void EmitLifecycle(const std::string& actor_id, const char* phase, std::string result, std::string error_code);
  void EmitGuardrail(const std::string& actor_id, const std::string& gateway_mode, std::string outcome,
                     std::string reason);
  void EmitReadiness(const char* scope, std::string result, std::string evidence);
  void EmitAsk(const std::string& actor_id, const std::string& request_id, std::string outcome, std::string reason,
               const PID& reply_to);
  void EmitRouter(const std::string& router_id, uint64_t message_id, const std::string& strategy,
                  const std::string& worker, std::string outcome, std::string reason);
  void EmitBatch(const std::string& actor_id, int64_t size, std::string result, std::string reason);

  // Lifecycle (runtime.cpp).
  void RunActor(std::shared_ptr<ActorInstance> a);
  base::Status RunLifecycleHook(const base::Context& ctx, ActorInstance& a, const char* phase,
                                const LifecycleHook& hook);
  void RunStopHookWithTimeout(ActorInstance& a);
  // Drops the actor's names and fires its monitors.
  void CleanupRegistryForActor(const std::string& actor_id, const std::string& reason);
  // Status stopped, context cancelled, mailbox closed.
  void MarkTerminal(ActorInstance& a);
  std::string StopImpl(const std::string& id, std::any* captured);

  // Sending and processing (send.cpp).
  SubmitAck LocalSend(const base::Context& ctx, const std::string& target, Payload payload,
                      const std::optional<AskRequestContext>& ask, int hops = 0);
  SubmitAck Refuse(const std::string& target, uint64_t id, const char* result);
  void ProcessMessage(ActorInstance& a, const Message& m);
  void ProcessBatch(ActorInstance& a, std::vector<Message> batch);
  // Reports a failure and carries out the supervision decision; first_id is
  // the failed (or first batched) message's id.
  void Supervise(ActorInstance& a, const std::string& decision, uint64_t first_id, bool batch,
                 int64_t batch_size = 0);

  // Routers (routing.cpp).
  SubmitAck DispatchRouted(const base::Context& ctx, const std::string& router_id, Payload payload,
                           const std::optional<AskRequestContext>& ask, const RouterState& state, int hops);

  // PIDs (pid_send.cpp).
  PIDSendAck SendPIDWithSender(const base::Context& ctx, const std::string& sender, Payload payload, const PID& pid);
  void GuardrailDecision(const std::string& actor_id, std::string outcome, std::string reason);
  void DeadLetter(const PID& pid, const char* reason);

  // Asks (ask.cpp).
  std::shared_ptr<PendingAsk> NewAskRequest(const std::string& target);
  void CompleteAskRequest(const PendingAsk& p);
  base::Result<AskResult> WaitAsk(const base::Context& ctx, const std::shared_ptr<PendingAsk>& p, Duration timeout);
  // Returns nullopt when the PID is not an ask reply PID of this node.
  std::optional<std::string> RouteAskReply(const PID& reply_to, const Payload& payload);

  // Monitors (monitors.cpp).
  bool RemoveMonitor(uint64_t id);
  void NotifyMonitors(const std::string& target_actor_id, const std::string& reason);

  // Timers (timers.cpp).
  TimerRef StartTimer(bool interval, Duration d, std::function<void()> send);

  // Brokers.
  std::shared_ptr<CronBrokerService> CronService(const std::string& cron_id);
};

// Ask reply namespaces.
inline constexpr const char* kAskReplyNamespace = "__ask_reply";
bool IsAskReplyNamespace(const std::string& ns);

// "panic: <what>" for a handler or hook that threw.
base::Error PanicError(std::exception_ptr ep);

}  // namespace dunmarrow::actor
