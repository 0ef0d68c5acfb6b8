// The local send path, message and batch processing, and supervision.
#include "dunmarrow/src/actor/runtime_impl.h"

namespace dunmarrow::actor {

namespace {
using Steady = std::chrono::steady_clock;
}

// A plain send has no ask context. DeliverLocal enters the same path with one, so both meet the
// same checks.
SubmitAck Runtime::Send(const base::Context& ctx, const std::string& actor_id, Payload payload) {
  return impl_->LocalSend(ctx, actor_id, std::move(payload), std::nullopt);
}

SubmitAck Runtime::DeliverLocal(const base::Context& ctx, const std::string& actor_id, Payload payload,
                                std::optional<AskRequestContext> ask) {
  return impl_->LocalSend(ctx, actor_id, std::move(payload), ask);
}

// The outcome is stored before the event goes out, so whoever reacts to the event can already look
// it up. The emitter is outside code, so callers let go of the actor table first.
SubmitAck Runtime::Impl::Refuse(const std::string& target, uint64_t id, const char* result) {
  outcomes.Put({id, target, result, "", 0, now(), result});
  EmitBasic("message_rejected", target, id, result, result);
  return {result, id};
}

// A chain of routers that leads back to itself would otherwise recurse
// without end; a send gives up after this many router hops.
constexpr int kMaxRouterHops = 16;

// The checks run in a fixed order: empty payload, router, unknown actor, stopped actor, type
// routing, then the mailbox. The first that fails decides the result, so an empty payload to an
// unknown actor is reported as an empty payload.
SubmitAck Runtime::Impl::LocalSend(const base::Context& ctx, const std::string& target, Payload payload,
                                   const std::optional<AskRequestContext>& ask, int hops) {
  // The destructor reports the latency on each way out, refusals included. It is declared before
  // the table lock, so the metrics hook runs after that lock has gone.
  struct LatencyOnExit {
    Impl* impl;
    const std::string& target;
    Steady::time_point start;
    ~LatencyOnExit() {
      if (impl->metrics_on) impl->metrics->ObserveLocalSendLatency(target, Steady::now() - start);
    }
  } latency{this, target, metrics_on ? Steady::now() : Steady::time_point()};

  if (payload.empty()) {
    uint64_t id = NextMessageID();
    metrics->ObserveLocalRouting(target, kRejectedNilPayload);
    return Refuse(target, id, kRejectedNilPayload);
  }

  std::optional<RouterState> router;
  // The flag spares ordinary sends the router lock as long as no router exists.
  if (has_routers.load(std::memory_order_acquire)) {
    std::shared_lock lock(router_mu);
    // The state is copied out so that dispatching, which can come back into this function, does
    // not hold router_mu.
    if (auto it = routers.find(target); it != routers.end()) router = it->second;
  }
  if (router) {
    auto ra = Lookup(target);
    uint64_t id = NextMessageID();
    if (!ra) return Refuse(target, id, kRejectedNotFound);
    if (ra->status.load() == kStoppedCode) return Refuse(target, id, kRejectedStopped);
    // Counts the routers already passed: at 15 one more dispatch is allowed, at 16 the send is
    // refused. The caller sees "not found"; the true reason is in the router event.
    if (hops >= kMaxRouterHops) {
      EmitRouter(target, id, router->strategy, "", "route_failed_worker_unavailable", "router_hop_limit");
      return Refuse(target, id, kRejectedNotFound);
    }
    return DispatchRouted(ctx, target, std::move(payload), ask, *router, hops + 1);
  }

  // The actor table is held (shared, taken per thread) from the lookup to
  // the enqueue, which keeps the actor alive without touching its reference
  // count, the one cache line all senders would otherwise fight over. Code
  // of others (routing events, metrics hooks, refusals) runs outside it:
  // routing takes a reference of its own first.
  std::shared_lock table(registry_mu);
  auto found = registry.find(target);
  uint64_t id = NextMessageID();
  if (found == registry.end()) {
    table.unlock();
    return Refuse(target, id, kRejectedNotFound);
  }
  // The raw pointer is valid only while the table lock or the reference in held keeps the actor
  // alive.
  ActorInstance* a = found->second.get();
  if (a->status.load() == kStoppedCode) {
    table.unlock();
    return Refuse(target, id, kRejectedStopped);
  }
  const Time accepted_at = now();

  // The message as the handler will see it is built only where type routing
  // needs it; otherwise the mailbox gets its parts and the actor's side
  // fills in the rest.
  std::optional<Message> routed;
  std::shared_ptr<ActorInstance> held;
  if (routing.Any()) {
    // Must come before the unlock, or the actor could be removed and freed while routing runs.
    held = found->second;
    table.unlock();
    Message& m = routed.emplace();
    m.ID = id;
    m.ActorID = target;
    m.TypeName = payload.TypeName();
    m.SchemaVersion = payload.SchemaVersion();
    // Moved only after the type name and version have been read from it.
    m.Payload = std::move(payload);
    if (ask) m.Ask = std::make_shared<const AskRequestContext>(*ask);
    m.AcceptedAt = accepted_at;
    m.Attempt = 1;
    auto [decision, key] = routing.Resolve(target, m.TypeName, m.SchemaVersion);
    (void)key;
    // Comparing through a view goes by the text, not by the pointer.
    std::string_view d = decision;
    // Exact and fallback matches are reported and go on to the mailbox; the two mismatches below
    // end the send. A decision that is none of the four goes on without an event.
    if (d == TypeRoutingRegistry::kExact || d == TypeRoutingRegistry::kFallback) {
      const char* type = d == TypeRoutingRegistry::kExact ? "message_routed_exact" : "message_routed_fallback";
      metrics->ObserveLocalRouting(target, type);
      EmitLocal(type, target, kAccepted, "", m);
    } else if (d == TypeRoutingRegistry::kUnsupportedType || d == TypeRoutingRegistry::kVersionMismatch) {
      const char* result =
          d == TypeRoutingRegistry::kUnsupportedType ? kRejectedUnsupportedType : kRejectedVersionMismatch;
      // Does the work of Refuse by hand so that the event can carry the message's details.
      outcomes.Put({id, target, result, "", 0, now(), result});
      EmitLocal("message_rejected", target, result, result, m);
      metrics->ObserveLocalRouting(target, result);
      return {result, id};
    }
  }
  // May be called only once per send, since either branch moves the message or its parts away.
  auto enqueue = [&](int64_t* depth) {
    return routed ? a->mailbox.Enqueue(std::move(*routed), depth)
                  : a->mailbox.EnqueueSend(id, std::move(payload), ask, accepted_at, depth);
  };

  const char* answer;
  if (metrics_on) {
    const auto enqueue_start = Steady::now();
    int64_t depth = 0;
    answer = enqueue(&depth);
    const auto enqueue_latency = Steady::now() - enqueue_start;
    // Unlocked before the metrics calls, which are outside code and must not run under the table
    // lock.
    if (table.owns_lock()) table.unlock();
    metrics->ObserveEnqueueLatency(target, enqueue_latency);
    metrics->ObserveMailboxDepth(target, depth);
  } else {
    answer = enqueue(nullptr);
    if (table.owns_lock()) table.unlock();
  }
  // The mailbox has the last word: it can be full, or closed by a stop that came after the status
  // check above.
  if (std::string_view(answer) != kAccepted) return Refuse(target, id, answer);
  return {kAccepted, id};
}

// Runs one message through the handler. A thrown exception is turned into an error, so both kinds
// of failure reach the supervisor the same way, and the state is replaced only on success.
void Runtime::Impl::ProcessMessage(ActorInstance& a, const Message& m) {
  const auto start = metrics_on ? Steady::now() : Steady::time_point();
  // Only this thread ever replaces the state, so it reads it without a lock
  // or a copy; other threads only read it (under the read lock).
  base::Result<std::any> result = [&]() -> base::Result<std::any> {
    try {
      return a.handler(a.ctx, a.state, m);
    } catch (...) {
      return std::unexpected(PanicError(std::current_exception()));
    }
  }();
  if (result) {
    {
      // Taken only for the swap, not while the handler runs, so readers of the state are not held
      // up by a slow handler.
      std::unique_lock lock(a.mu);
      a.state = std::move(*result);
      ++a.revision;
    }
    // Stored before the event, so code that waits for message_processed can read the outcome at
    // once.
    outcomes.PutDelivered(m.ID, a.id, now());
    EmitLocal("message_processed", a.id, kDelivered, "", m);
  } else {
    // Counts returned errors as well as thrown exceptions.
    metrics->ObservePanicIntercept(a.id);
    std::string decision = policy->Decide(a.id, result.error(), a.restarts);
    // Written before Supervise, which may raise the restart count; the outcome keeps the count
    // from before this failure.
    outcomes.Put({m.ID, a.id, "failed", decision, a.restarts, now(), "handler_error"});
    Supervise(a, decision, m.ID, false);
  }
  if (metrics_on) metrics->ObserveProcessingLatency(a.id, Steady::now() - start);
}

// Hands all messages to the receiver in one call, so they succeed or fail together.
void Runtime::Impl::ProcessBatch(ActorInstance& a, std::vector<Message> msgs) {
  const auto start = Steady::now();
  BatchConfig batch;
  {
    std::shared_lock lock(a.mu);
    // A copy, so the batch keeps its receiver even if another thread reconfigures or disables
    // batching meanwhile.
    batch = a.batch;
  }
  // Without a receiver each message is handled and supervised by itself, and a failure does not
  // end the loop.
  if (!batch.Receiver) {
    for (const auto& m : msgs) ProcessMessage(a, m);
    metrics->ObserveProcessingLatency(a.id, Steady::now() - start);
    return;
  }
  std::vector<Payload> payloads;
  payloads.reserve(msgs.size());
  for (const auto& m : msgs) payloads.push_back(m.Payload);
  base::Result<std::any> result = [&]() -> base::Result<std::any> {
    try {
      return batch.Receiver->BatchReceive(a.ctx, a.state, payloads);
    } catch (...) {
      return std::unexpected(PanicError(std::current_exception()));
    }
  }();
  const auto size = static_cast<int64_t>(msgs.size());
  if (result) {
    {
      std::unique_lock lock(a.mu);
      a.state = std::move(*result);
      // A whole batch counts as one change of state: 16 messages raise the revision by 1.
      ++a.revision;
    }
    for (const auto& m : msgs) {
      outcomes.PutDelivered(m.ID, a.id, now());
      EmitLocal("message_processed", a.id, kDelivered, "", m);
    }
    EmitBatch(a.id, size, "batch_success", "");
  } else {
    metrics->ObservePanicIntercept(a.id);
    EmitBatch(a.id, size, "batch_failed_handler", "batch_handler_error");
    std::string decision = policy->Decide(a.id, result.error(), a.restarts);
    for (const auto& m : msgs) {
      outcomes.Put({m.ID, a.id, "failed", decision, a.restarts, now(), "batch_handler_error"});
    }
    // The first message's id stands for the whole batch in the events, so msgs must not be empty.
    Supervise(a, decision, msgs.front().ID, true, size);
  }
  metrics->ObserveProcessingLatency(a.id, Steady::now() - start);
}

// Carries out the supervisor's decision on the actor's own thread. Events sent before the restart
// count goes up show the old count: the first failure reports 0, the restart that follows reports
// 1.
void Runtime::Impl::Supervise(ActorInstance& a, const std::string& decision, uint64_t first_id, bool batch,
                              int64_t batch_size) {
  const char* error_code = batch ? "batch_handler_error" : "handler_error";
  EmitDecision("actor_failed", a.id, first_id, decision, a.restarts, "failed", error_code);
  a.last_decision = decision;

  // The final event comes last, after the actor is terminal and its registrations are cleaned up,
  // so an observer of it finds the actor already stopped.
  auto stop_for_good = [&](const char* batch_reason, const char* type, const char* decided, const char* code) {
    MarkTerminal(a);
    CleanupRegistryForActor(a.id, "unregister_lifecycle_terminal");
    if (batch) EmitBatch(a.id, batch_size, "batch_failed_supervision", batch_reason);
    EmitDecision(type, a.id, first_id, decided, a.restarts, "stopped", code);
  };

  if (decision == kDecisionRestart) {
    // An actor already stopped for good is not brought back: its state is
    // not reset and its start hook does not run again.
    if (a.terminal.load()) {
      EmitDecision("actor_stopped", a.id, first_id, kDecisionStop, a.restarts, "stopped", "supervisor_stop");
      return;
    }
    a.status.store(kRestarting);
    ++a.restarts;
    metrics->ObserveMailboxPreservedDepth(a.id, a.mailbox.Depth());
    metrics->ObserveRestart(a.id);
    {
      std::unique_lock lock(a.mu);
      // Copied, not moved, since later restarts need the initial state again. The mailbox is left
      // alone, so queued messages meet the fresh state.
      a.state = a.initial_state;
      a.revision = 0;
    }
    // The PID is copied out so that the resolver is called without actor_pid_mu held.
    std::optional<PID> pid;
    {
      std::shared_lock lock(actor_pid_mu);
      if (auto it = actor_pid.find(a.id); it != actor_pid.end()) pid = it->second;
    }
    if (pid) {
      resolver->SetState(*pid, kRouteRestarting);
      if (auto bumped = resolver->BumpGeneration(*pid)) {
        std::unique_lock lock(actor_pid_mu);
        // The new generation must be stored, or later lookups would use the old one.
        actor_pid[a.id] = *bumped;
      }
    }
    if (!RunLifecycleHook(a.ctx, a, "start", a.cfg.startHook)) {
      stop_for_good("lifecycle_start_failed", "actor_stopped", kDecisionStop, "lifecycle_start_failed");
      return;
    }
    int32_t restarting = kRestarting;
    // Moves to running only if the status is still restarting. A plain store could overwrite a
    // stop that arrived while the hook ran.
    a.status.compare_exchange_strong(restarting, kRunning);
    EmitDecision("actor_restarted", a.id, first_id, kDecisionRestart, a.restarts, "running", "");
    return;
  }
  if (decision == kDecisionEscalate) {
    stop_for_good("escalated", "actor_escalated", kDecisionEscalate, "escalated");
    return;
  }
  // Anything other than restart or escalate ends here, so an unknown decision stops the actor, and
  // its own text is reported in the event.
  stop_for_good("supervisor_stop", "actor_stopped", decision.c_str(), "supervisor_stop");
}

base::Status Runtime::ConfigureBatching(const std::string& actor_id, int64_t max_size,
                                        std::shared_ptr<BatchReceiver> receiver) {
  auto a = impl_->Lookup(actor_id);
  if (!a) return std::unexpected(ErrActorNotFound());
  if (max_size <= 0) return std::unexpected(ErrBatchConfigInvalid());
  // ProcessBatch copies the config under the same mutex, so it sees either the old one or the new
  // one whole.
  std::unique_lock lock(a->mu);
  a->batch = BatchConfig{true, max_size, std::move(receiver)};
  a->cfg.batch = a->batch;
  a->batching.store(true, std::memory_order_release);
  return {};
}

base::Status Runtime::DisableBatching(const std::string& actor_id) {
  auto a = impl_->Lookup(actor_id);
  if (!a) return std::unexpected(ErrActorNotFound());
  std::unique_lock lock(a->mu);
  // Drops the actor's reference to the receiver; a batch already running keeps the copy it took.
  a->batch = BatchConfig{};
  a->cfg.batch = a->batch;
  a->batching.store(false, std::memory_order_release);
  return {};
}

}  // namespace dunmarrow::actor
