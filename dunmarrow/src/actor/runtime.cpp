// Runtime construction, actor lifecycle, event builders and queries.
#include <exception>

#include "base/text.h"
#include "dunmarrow/src/actor/runtime_impl.h"

namespace dunmarrow::actor {

// --- options and policy ------------------------------------------------------------

RuntimeOption WithEmitter(std::shared_ptr<EventEmitter> emitter) {
  // A null emitter leaves the default in place, since Emit calls through the pointer without a
  // check.
  return [e = std::move(emitter)](RuntimeConfig& c) {
    if (e) c.emitter = e;
  };
}
RuntimeOption WithSupervisor(std::shared_ptr<SupervisorPolicy> policy) {
  return [p = std::move(policy)](RuntimeConfig& c) {
    if (p) c.policy = p;
  };
}
RuntimeOption WithMetrics(std::shared_ptr<metrics::Hooks> hooks) {
  return [h = std::move(hooks)](RuntimeConfig& c) {
    if (h) c.metrics = h;
  };
}

// Stored as given; CreateActor turns zero or a negative number into 16.
ActorOption WithMailboxCapacity(int64_t n) {
  return [n](ActorConfig& c) { c.mailboxCapacity = n; };
}
ActorOption WithStartHook(LifecycleHook hook) {
  return [h = std::move(hook)](ActorConfig& c) { c.startHook = h; };
}
ActorOption WithStopHook(LifecycleHook hook) {
  return [h = std::move(hook)](ActorConfig& c) { c.stopHook = h; };
}
// Enabled is set whatever the size, but RunActor takes batches only when MaxSize is above 1. With
// a size of 1 messages are still handled one at a time.
ActorOption WithBatching(int64_t max_size, std::shared_ptr<BatchReceiver> receiver) {
  return [max_size, r = std::move(receiver)](ActorConfig& c) { c.batch = BatchConfig{true, max_size, r}; };
}
// Zero or a negative duration selects the five-second default in RunStopHookWithTimeout.
ActorOption WithStopHookTimeout(Duration d) {
  return [d](ActorConfig& c) { c.stopHookTimeout = d; };
}

// With MaxRestarts 3, restart counts 0, 1 and 2 give a restart and 3 reaches the limit. A negative
// MaxRestarts counts as 1, while 0 means no restart at all. At the limit, any OnLimit value other
// than escalate ends in a stop.
std::string DefaultSupervisor::Decide(const std::string&, const base::Error&, int64_t restarts) const {
  int64_t limit = MaxRestarts < 0 ? 1 : MaxRestarts;
  if (restarts < limit) return kDecisionRestart;
  return OnLimit == kDecisionEscalate ? kDecisionEscalate : kDecisionStop;
}

// Rethrows the stored exception to recover its type, then turns it into an error whose text starts
// with "panic: ". The pointer must not be null, so call it with std::current_exception() from
// inside a catch block.
base::Error PanicError(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return base::Error(std::string("panic: ") + e.what());
  } catch (const base::Error& e) {
    return base::Error("panic: " + e.Text());
  } catch (const std::string& s) {
    return base::Error("panic: " + s);
  } catch (const char* s) {
    return base::Error(std::string("panic: ") + s);
  } catch (...) {
    return base::Error("panic: unknown exception");
  }
}

// Matches the namespace itself or the namespace followed by "@" and anything else. A longer name
// that merely starts with the same letters does not match.
bool IsAskReplyNamespace(const std::string& ns) {
  return ns == kAskReplyNamespace || ns.starts_with(std::string(kAskReplyNamespace) + "@");
}

// --- construction --------------------------------------------------------------------

Runtime::Runtime(std::vector<RuntimeOption> options) : impl_(std::make_unique<Impl>(this)) {
  // Options are applied in order over the defaults, so a later option replaces an earlier one of
  // the same kind.
  RuntimeConfig cfg;
  for (auto& opt : options) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (opt) opt(cfg);
  }
  impl_->emitter = cfg.emitter;
  impl_->policy = cfg.policy;
  impl_->metrics = cfg.metrics;
  // The type test is made once here instead of for every event. The cast also matches classes
  // derived from NopEmitter.
  impl_->events_on = dynamic_cast<NopEmitter*>(cfg.emitter.get()) == nullptr;
  impl_->metrics_on = dynamic_cast<metrics::NopHooks*>(cfg.metrics.get()) == nullptr;
  impl_->resolver = std::make_unique<InMemoryPIDResolver>(impl_->now);
  impl_->rand_src.seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  impl_->scheduler = std::make_unique<Scheduler>();
}

// Destruction cancels the actors directly and does not go through StopImpl, so no stop hook is
// started here.
Runtime::~Runtime() {
  // Cancel every actor so that each loop drains its mailbox and ends; the
  // scheduler keeps running meanwhile, so asks made from handlers still
  // time out, then it stops with nothing left to serve.
  std::vector<std::shared_ptr<ActorInstance>> all;
  {
    // The pointers are copied so that the lock is free again before the join below. A handler that
    // creates or removes an actor while draining needs this lock exclusively, and the join would
    // wait for that handler forever.
    std::shared_lock lock(impl_->registry_mu);
    for (auto& [id, a] : impl_->registry) all.push_back(a);
  }
  for (auto& a : all) a->CancelAndWake();
  impl_->tasks.JoinAll();
  // Timers and cron subscriptions may still be scheduled; drop them before
  // the actor records go. The thread ends first: a cron wake-up running on
  // it schedules the next one through impl_->scheduler.
  impl_->scheduler->Stop();
  impl_->scheduler.reset();
  // Waits for anything spawned after the first join returned, while the scheduler was still
  // running.
  impl_->tasks.JoinAll();
}

// Returns shared ownership, so an actor found here stays valid even if RemoveActor erases it a
// moment later. Null means that the ID is unknown. The caller must not already hold registry_mu.
std::shared_ptr<ActorInstance> Runtime::Impl::Lookup(const std::string& id) const {
  std::shared_lock lock(registry_mu);
  auto it = registry.find(id);
  return it == registry.end() ? nullptr : it->second;
}

// --- events ------------------------------------------------------------------------------

// Every outcome is stored before its event goes out, so a reader woken by
// the event finds the outcome already recorded.

void Runtime::Impl::Emit(Event e) {
  // Relaxed order is enough because the counter only has to hand out distinct numbers. Two threads
  // may still reach the emitter in the opposite order of their IDs.
  e.EventID = event_seq.fetch_add(1, std::memory_order_relaxed) + 1;
  e.Timestamp = now();
  emitter->Emit(e);
}

void Runtime::Impl::EmitBasic(const char* type, const std::string& actor_id, uint64_t message_id,
                              std::string result, std::string error_code) {
  if (Emitting()) {
    Event e;
    e.Type = type;
    e.ActorID = actor_id;
    e.MessageID = message_id;
    e.Result = std::move(result);
    e.ErrorCode = std::move(error_code);
    Emit(std::move(e));
  }
}

void Runtime::Impl::EmitDecision(const char* type, const std::string& actor_id, uint64_t message_id,
                                 std::string decision, int64_t restarts, std::string result,
                                 std::string error_code) {
  if (Emitting()) {
    Event e;
    e.Type = type;
    e.ActorID = actor_id;
    e.MessageID = message_id;
    e.SupervisionDecision = std::move(decision);
    e.RestartCount = restarts;
    e.Result = std::move(result);
    e.ErrorCode = std::move(error_code);
    Emit(std::move(e));
  }
}

void Runtime::Impl::EmitLocal(const char* type, const std::string& actor_id, std::string result,
                              std::string error_code, const Message& m) {
  if (Emitting()) {
    Event e;
    e.Type = type;
    e.ActorID = actor_id;
    e.MessageID = m.ID;
    // Makes a string of its own for the event, because RunActor reuses the message envelope for
    // the next message.
    e.TypeName = std::string(m.TypeName);
    e.SchemaVersion = m.SchemaVersion;
    e.Result = std::move(result);
    e.ErrorCode = std::move(error_code);
    Emit(std::move(e));
  }
}

void Runtime::Impl::EmitPID(const char* type, const PID& pid, uint64_t message_id, std::string result,
                            std::string error_code) {
  if (Emitting()) {
    Event e;
    e.Type = type;
    e.ActorID = pid.ActorID;
    e.PIDNamespace = pid.Namespace;
    e.PIDActorID = pid.ActorID;
    e.PIDGeneration = pid.Generation;
    e.MessageID = message_id;
    e.Result = std::move(result);
    e.ErrorCode = std::move(error_code);
    Emit(std::move(e));
  }
}

// The actor ID is passed apart from the PID here, whereas EmitPID takes both from the PID.
void Runtime::Impl::EmitRegistry(const char* type, const std::string& name, const std::string& actor_id,
                                 std::string result, const PID& pid, std::string error_code) {
  if (Emitting()) {
    Event e;
    e.Type = type;
    e.RegistryName = name;
    e.ActorID = actor_id;
    e.PIDNamespace = pid.Namespace;
    e.PIDActorID = pid.ActorID;
    e.PIDGeneration = pid.Generation;
    e.Result = std::move(result);
    e.ErrorCode = std::move(error_code);
    Emit(std::move(e));
  }
}

// The metric is reported even when events are off, so result is copied into the event and not
// moved. RunLifecycleHook and RunStopHookWithTimeout store the outcome before they call this.
void Runtime::Impl::EmitLifecycle(const std::string& actor_id, const char* phase, std::string result,
                                  std::string error_code) {
  if (Emitting()) {
    Event e;
    e.Type = "lifecycle_hook";
    e.ActorID = actor_id;
    e.LifecyclePhase = phase;
    e.Result = result;
    e.ErrorCode = std::move(error_code);
    Emit(std::move(e));
  }
  metrics->ObserveLifecycleHook(phase, result);
}

void Runtime::Impl::EmitGuardrail(const std::string& actor_id, const std::string& gateway_mode, std::string outcome,
                                  std::string reason) {
  std::string policy_mode;
  {
    // Copies the policy in a short scope, so that the metrics hook, the outcome store and the
    // emitter all run without policy_mu held.
    std::shared_lock lock(policy_mu);
    policy_mode = pid_policy;
  }
  metrics->ObserveGuardrailDecision("guardrail", outcome);
  outcomes.PutGuardrail({actor_id, std::move(policy_mode), gateway_mode, outcome, reason, now()});
  if (Emitting()) {
    Event e;
    e.Type = "guardrail_decision";
    e.ActorID = actor_id;
    e.GatewayMode = gateway_mode;
    e.Result = outcome;
    e.ErrorCode = reason;
    Emit(std::move(e));
  }
}

// Evidence is empty on a pass and names the failed condition otherwise; the event carries it as
// its ErrorCode.
void Runtime::Impl::EmitReadiness(const char* scope, std::string result, std::string evidence) {
  metrics->ObserveGuardrailDecision(scope, result);
  outcomes.PutReadiness({scope, result, now(), evidence});
  if (Emitting()) {
    Event e;
    e.Type = "readiness_validation";
    e.ReadinessScope = scope;
    e.Result = result;
    e.ErrorCode = evidence;
    Emit(std::move(e));
  }
}

// The metric and the stored outcome do not depend on events being on. The strings are copied into
// the record because the event needs them again afterwards.
void Runtime::Impl::EmitAsk(const std::string& actor_id, const std::string& request_id, std::string outcome,
                            std::string reason, const PID& reply_to) {
  metrics->ObserveAskOutcome(outcome);
  outcomes.PutAsk({request_id, actor_id, reply_to, outcome, reason, now()});
  if (Emitting()) {
    Event e;
    e.Type = "ask_lifecycle";
    e.ActorID = actor_id;
    e.RequestID = request_id;
    e.ReplyToNamespace = reply_to.Namespace;
    e.ReplyToActorID = reply_to.ActorID;
    e.ReplyToGeneration = reply_to.Generation;
    e.Result = outcome;
    e.ErrorCode = reason;
    Emit(std::move(e));
  }
}

// worker is empty when the router could not choose one, and reason then tells why. If the chosen
// worker refused the message, reason is the result from its ack.
void Runtime::Impl::EmitRouter(const std::string& router_id, uint64_t message_id, const std::string& strategy,
                               const std::string& worker, std::string outcome, std::string reason) {
  metrics->ObserveRouterOutcome(strategy, outcome);
  outcomes.PutRouting({router_id, message_id, strategy, worker, outcome, reason, now()});
  if (Emitting()) {
    Event e;
    e.Type = "router_lifecycle";
    e.ActorID = router_id;
    e.MessageID = message_id;
    e.RouterStrategy = strategy;
    e.SelectedWorker = worker;
    e.Result = outcome;
    e.ErrorCode = reason;
    Emit(std::move(e));
  }
}

void Runtime::Impl::EmitBatch(const std::string& actor_id, int64_t size, std::string result, std::string reason) {
  metrics->ObserveBatchOutcome(result);
  outcomes.PutBatch({actor_id, size, result, reason, now()});
  if (Emitting()) {
    Event e;
    e.Type = "batch_lifecycle";
    e.ActorID = actor_id;
    e.BatchSize = size;
    e.Result = result;
    e.ErrorCode = reason;
    Emit(std::move(e));
  }
}

// --- lifecycle -------------------------------------------------------------------------

base::Result<ActorRef> Runtime::CreateActor(const std::string& id, std::any initial_state, Handler handler,
                                            std::vector<ActorOption> options) {
  if (id.empty()) return base::Fail("empty actor id");
  if (!handler) return base::Fail("nil handler");
  ActorConfig cfg;
  for (auto& opt : options) {
    if (opt) opt(cfg);
  }
  // A capacity that was not set, or is not positive, becomes 16.
  int64_t capacity = cfg.mailboxCapacity <= 0 ? 16 : cfg.mailboxCapacity;
  auto a = std::make_shared<ActorInstance>(id, capacity);
  // The context hangs off the background context, so the actor lives until its own cancel function
  // is called and not only as long as some caller's request.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  a->ctx = ctx;
  a->cancel = cancel;
  a->handler = std::move(handler);
  // The first assignment copies the std::any and the second moves it, so the order matters. If the
  // value holds a pointer, both copies refer to the same object.
  a->state = initial_state;
  a->initial_state = std::move(initial_state);
  a->batch = cfg.batch;
  // An atomic copy of the flag lets the message loop skip a->mu while batching is off.
  a->batching.store(cfg.batch.Enabled);
  // Moved last, since the lines above still read cfg.batch.
  a->cfg = std::move(cfg);
  {
    std::unique_lock lock(impl_->registry_mu);
    // emplace leaves an existing entry untouched, so the check and the insertion are one step
    // under the lock. The task is spawned only afterwards; a duplicate therefore never runs its
    // start hook.
    if (!impl_->registry.emplace(id, a).second) {
      // Unlocks first so that whatever cancel() triggers does not run under the registry lock.
      lock.unlock();
      cancel();
      return std::unexpected(ErrDuplicateActorID());
    }
  }
  Impl* impl = impl_.get();
  // The task holds its own reference to the actor, which keeps it alive after RemoveActor. The raw
  // impl pointer stays valid because ~Runtime joins the tasks before it goes. The start hook runs
  // in this task, so its failure shows up in Status and LifecycleOutcomes, not in the result
  // returned here.
  impl_->tasks.Spawn([impl, a] { impl->RunActor(a); });
  return ActorRef(this, id);
}

// Ends an actor whose start hook failed. Unlike StopImpl it runs no stop hook, as the actor never
// started.
void Runtime::Impl::MarkTerminal(ActorInstance& a) {
  a.terminal.store(true);
  a.status.store(kStoppedCode);
  // Closed before the loop is woken to end: a send is then either refused or
  // taken by the loop's last drain, never accepted and left behind.
  a.mailbox.Close();
  a.CancelAndWake();
}

// The body of an actor's task: start hook, message loop, last drain, stopped event. Messages and
// batches are processed here one after another, so the handler is not called by this loop for two
// messages at once.
void Runtime::Impl::RunActor(std::shared_ptr<ActorInstance> a) {
  if (!RunLifecycleHook(a->ctx, *a, "start", a->cfg.startHook)) {
    MarkTerminal(*a);
    EmitBasic("actor_stopped", a->id, 0, "stopped", ErrLifecycleStartFailed().Text());
    return;
  }
  // Stop may have finished while the start hook was still running; such an actor must not be
  // announced as started.
  if (!a->terminal.load()) {
    int32_t starting = kStarting;
    // Moves to running only from starting. A plain store could overwrite the kStopping that a
    // concurrent StopImpl has just set.
    a->status.compare_exchange_strong(starting, kRunning);
    EmitBasic("actor_started", a->id, 0, "running", "");
  }
  // Takes messages until the mailbox yields nothing; the batching settings
  // are read before every take so that a change applies at once.
  // One envelope serves every message, so that its strings keep their
  // storage; what it refers to is let go after each message.
  Message m;
  auto drain = [&] {
    for (;;) {
      BatchConfig batch;
      if (a->batching.load(std::memory_order_acquire)) {
        // The atomic flag is only a quick test; the settings themselves are read under the lock.
        // They are copied so that the lock is not held while messages are processed.
        std::shared_lock lock(a->mu);
        if (a->batch.Enabled && a->batch.MaxSize > 1) batch = a->batch;
      }
      if (batch.Enabled) {
        auto msgs = a->mailbox.DequeueBatch(batch.MaxSize);
        if (msgs.empty()) return;
        ProcessBatch(*a, std::move(msgs));
      } else {
        if (!a->mailbox.Dequeue(m)) return;
        ProcessMessage(*a, m);
        m.Payload = Payload();
        m.Ask.reset();
      }
    }
  };
  while (a->mailbox.Wait()) drain();
  // The context ended. Messages queued before the mailbox closed are still
  // owed to the handler (with the cancelled context); hand them over, then end.
  drain();
  // StopImpl has already stored this on its path, but ~Runtime only cancels the actor, and then
  // the status changes here.
  a->status.store(kStoppedCode);
  EmitBasic("actor_stopped", a->id, 0, "stopped", "");
}

// Runs the hook on the calling thread and returns its result, which RunActor uses to decide
// whether the actor may start. A missing hook counts as success and leaves no outcome or event. An
// exception becomes an error with code "panic" and does not escape into the task.
base::Status Runtime::Impl::RunLifecycleHook(const base::Context& ctx, ActorInstance& a, const char* phase,
                                             const LifecycleHook& hook) {
  if (!hook) return {};
  base::Status result;
  std::string code;
  try {
    result = hook(ctx, a.id);
    if (!result) code = "error";
  } catch (...) {
    result = std::unexpected(PanicError(std::current_exception()));
    code = "panic";
  }
  bool start = std::string_view(phase) == "start";
  // Joins phase and result into one word: a start hook that returns an error gives "start_failed"
  // with code "error".
  std::string word = result ? (start ? "start_success" : "stop_success") : (start ? "start_failed" : "stop_failed");
  outcomes.PutLifecycle({a.id, phase, word, now(), code});
  EmitLifecycle(a.id, phase, word, code);
  return result;
}

// Runs the stop hook in a separate task and waits for its end or the deadline, whichever comes
// first. For example, a hook that needs eight seconds under the default limit is recorded after
// five as "stop_failed" with code "timeout", and its later result is dropped. The deadline context
// derives from the actor's own, so cancelling the actor also ends the wait.
void Runtime::Impl::RunStopHookWithTimeout(ActorInstance& a) {
  const LifecycleHook& hook = a.cfg.stopHook;
  if (!hook) return;
  Duration timeout = a.cfg.stopHookTimeout <= Duration::zero() ? Duration(std::chrono::seconds(5))
                                                                  : a.cfg.stopHookTimeout;
  auto [ctx, cancel] = base::WithTimeout(a.ctx, timeout);
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string code;
  };
  // Shared between the waiter and the hook's task, because either one may finish last.
  auto slot = std::make_shared<Slot>();
  // The hook runs on its own thread and may outlive the deadline; it only
  // ever fills its own slot, so it never blocks on a caller that left.
  tasks.Spawn([slot, hook, ctx = ctx, id = a.id] {
    std::string code;
    try {
      if (!hook(ctx, id)) code = "error";
    } catch (...) {
      code = "panic";
    }
    {
      // Both fields change under the mutex that the waiter holds while testing done. Without it
      // the wake-up could fall between that test and the sleep and be lost.
      std::lock_guard lock(slot->mu);
      slot->done = true;
      slot->code = code;
    }
    slot->cv.notify_all();
  });
  std::string code;
  bool finished;
  {
    // Wakes the waiter at the deadline. The callback takes slot->mu before notifying, so it cannot
    // slip in between the waiter's test and its sleep. It is registered before the waiter locks
    // that same mutex, and since lock is declared later, the mutex is released again before reg is
    // destroyed.
    auto reg = ctx.OnDone([slot] {
      std::lock_guard lock(slot->mu);
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->done || ctx.Done(); });
    // If the hook finished just as the deadline passed, done wins and the hook's own result
    // counts.
    finished = slot->done;
    code = slot->code;
  }
  // An empty code means success from here on, so a hook that has not finished must get one.
  if (!finished) code = "timeout";
  std::string word = code.empty() ? "stop_success" : "stop_failed";
  outcomes.PutLifecycle({a.id, "stop", word, now(), code});
  EmitLifecycle(a.id, "stop", word, code);
  // Comes after the result has been read, because a cancelled context would itself end the wait
  // above.
  cancel();
}

// Drops every name listed for the actor, then tells its monitors that it stopped, which happens
// even if it had no names. Both name maps change under one lock, so no reader sees one without the
// other. Metrics and events wait until the lock is released.
void Runtime::Impl::CleanupRegistryForActor(const std::string& actor_id, const std::string& reason) {
  std::vector<RegistryEntry> removed;
  {
    std::unique_lock lock(names_mu);
    auto it = names_by_actor.find(actor_id);
    if (it != names_by_actor.end()) {
      for (const auto& name : it->second) {
        auto e = names_by_name.find(name);
        if (e == names_by_name.end()) continue;
        // The entry is moved out before the erase, since the events below still need its name and
        // PID.
        removed.push_back(std::move(e->second));
        names_by_name.erase(e);
      }
      names_by_actor.erase(it);
    }
  }
  for (const auto& e : removed) {
    metrics->ObserveRegistryOperation(reason);
    EmitRegistry("registry_unregister", e.name, actor_id, reason, e.pid, "");
  }
  NotifyMonitors(actor_id, "stopped");
}

// Exactly one caller carries out the stop and gets "stopped". If captured is given, it receives
// the state as it stood before the stop hook ran. The call does not wait for the actor's loop, so
// messages queued earlier may still be handled after it returns.
std::string Runtime::Impl::StopImpl(const std::string& id, std::any* captured) {
  auto a = Lookup(id);
  if (!a) return "not_found";
  // Also answers for actors that ended without StopImpl, such as one whose start hook failed.
  if (a->status.load() == kStoppedCode) return "already_stopped";
  // One call claims the stop; any other waits until the claimant is done,
  // so "already_stopped" is only ever answered for a stopped actor.
  int32_t phase = kStopNone;
  // When the exchange fails it writes the current phase into the local variable. The loop thus
  // starts from the real value and does not wait at all if the stop is already done.
  if (!a->stop_phase.compare_exchange_strong(phase, kStopRunning)) {
    while (phase != kStopDone) {
      // Blocks while the stored value still equals phase; the value is then read again, and the
      // loop ends once it is kStopDone.
      a->stop_phase.wait(phase);
      phase = a->stop_phase.load();
    }
    return "already_stopped";
  }
  // Set before the hook runs, so Status answers "stopping" for as long as the hook takes.
  a->status.store(kStopping);
  if (captured) {
    // The actor's loop has not been cancelled yet and may still be working, so the state is copied
    // under the lock.
    std::shared_lock lock(a->mu);
    *captured = a->state;
  }
  RunStopHookWithTimeout(*a);
  a->terminal.store(true);
  a->status.store(kStoppedCode);
  // Copied out so that the resolver is called without actor_pid_mu held. It stays empty if the
  // actor has no PID entry.
  std::optional<PID> pid;
  {
    std::shared_lock lock(actor_pid_mu);
    if (auto it = actor_pid.find(id); it != actor_pid.end()) pid = it->second;
  }
  if (pid) resolver->SetState(*pid, kRouteStopped);
  a->mailbox.Close();  // before the wake, as in MarkTerminal
  a->CancelAndWake();
  CleanupRegistryForActor(id, "unregister_lifecycle_terminal");
  // Published last: callers waiting on the phase return only after the PID is marked stopped and
  // the names are gone.
  a->stop_phase.store(kStopDone);
  a->stop_phase.notify_all();
  return "stopped";
}

std::string Runtime::Stop(const std::string& id) { return impl_->StopImpl(id, nullptr); }

std::pair<std::any, std::string> Runtime::StopAndCapture(const std::string& id) {
  std::any state;
  std::string r = impl_->StopImpl(id, &state);
  // Only the call that performed the stop returns a state. For "not_found" and "already_stopped"
  // the std::any is empty.
  if (r != "stopped") return {std::any(), r};
  return {std::move(state), r};
}

// Forgets a stopped actor, after which its ID can be given to CreateActor again. An actor that is
// still stopping is refused, because only the final status passes the check. The registry and the
// PID map are updated under separate locks that are not held together.
base::Status Runtime::RemoveActor(const std::string& id) {
  auto a = impl_->Lookup(id);
  if (!a) return std::unexpected(ErrActorNotFound());
  if (a->status.load() != kStoppedCode) {
    return base::FailWrap(fmt::format("cannot remove actor {}", base::Quote(id)), ErrActorStillRunning());
  }
  {
    std::unique_lock lock(impl_->registry_mu);
    impl_->registry.erase(id);
  }
  std::optional<PID> pid;
  {
    std::unique_lock lock(impl_->actor_pid_mu);
    if (auto it = impl_->actor_pid.find(id); it != impl_->actor_pid.end()) {
      pid = it->second;
      impl_->actor_pid.erase(it);
    }
  }
  if (pid) impl_->resolver->Remove(*pid);
  return {};
}

// An unknown ID also answers "stopped", so this cannot tell a removed actor from a stopped one;
// ActorRefFor can, as it fails for an unknown ID.
std::string Runtime::Status(const std::string& id) const {
  auto a = impl_->Lookup(id);
  if (!a) return "stopped";
  switch (a->status.load()) {
    case kStarting: return "starting";
    case kRunning: return "running";
    case kRestarting: return "restarting";
    case kStopping: return "stopping";
    default: return "stopped";
  }
}

// The reference holds only the runtime pointer and the ID. It does not keep the actor alive, each
// call through it finds the actor by ID again, and it must not be used after the runtime is
// destroyed.
base::Result<ActorRef> Runtime::ActorRefFor(const std::string& id) {
  if (!impl_->Lookup(id)) return std::unexpected(ErrActorNotFound());
  return ActorRef(this, id);
}

// --- queries --------------------------------------------------------------------------

std::optional<ProcessingOutcome> Runtime::Outcome(uint64_t id) const { return impl_->outcomes.Get(id); }
std::vector<LifecycleHookOutcome> Runtime::LifecycleOutcomes(const std::string& id) const {
  return impl_->outcomes.LifecycleByActor(id);
}
std::vector<GuardrailOutcome> Runtime::GuardrailOutcomes(const std::string& id) const {
  return impl_->outcomes.GuardrailByActor(id);
}
std::vector<AskOutcome> Runtime::AskOutcomes(const std::string& id) const { return impl_->outcomes.AskByActor(id); }
std::vector<RoutingOutcome> Runtime::RoutingOutcomes(const std::string& id) const {
  return impl_->outcomes.RoutingByRouter(id);
}
std::vector<BatchOutcome> Runtime::BatchOutcomes(const std::string& id) const {
  return impl_->outcomes.BatchByActor(id);
}
std::vector<BrokerOutcome> Runtime::BrokerOutcomes(const std::string& id) const {
  return impl_->outcomes.BrokerByID(id);
}
int64_t Runtime::BrokerPublishedCount(const std::string& id) const {
  return impl_->outcomes.BrokerPublishedCount(id);
}

// Records a result for each scope through EmitReadiness, so a check also reaches metrics and
// events, and then returns what the outcome store holds. The PID policy passes only as "pid_only",
// and the gateway passes in either of its two known modes.
std::vector<ReadinessValidationRecord> Runtime::ValidateDistributedReadiness() {
  if (PIDInteractionPolicy() == "pid_only") {
    impl_->EmitReadiness("pid_policy", "pass", "");
  } else {
    impl_->EmitReadiness("pid_policy", "fail", "pid_policy_not_enforced");
  }
  std::string mode = impl_->resolver->GatewayMode();
  if (mode == kGatewayLocalDirect || mode == kGatewayMediated) {
    impl_->EmitReadiness("gateway_boundary", "pass", "");
  } else {
    impl_->EmitReadiness("gateway_boundary", "fail", "invalid_gateway_mode");
  }
  impl_->EmitReadiness("location_transparency", "pass", "");
  return impl_->outcomes.ReadinessAll();
}

uint64_t Runtime::DeadLetterCount() const { return impl_->dead_letters.load(); }
const std::string& Runtime::NodeID() const { return impl_->node_id; }

// The callbacks here and below are assigned without a lock, so install them before other threads
// can use them.
void Runtime::SetRemoteSend(RemoteSenderFunc fn) { impl_->remote_send = std::move(fn); }
void Runtime::SetRemoteAskSend(RemoteAskSenderFunc fn) { impl_->remote_ask = std::move(fn); }
void Runtime::SetClusterRegistry(ClusterRegisterFunc reg, ClusterLookupFunc lookup, ClusterLookupFunc unreg) {
  impl_->cluster_register = std::move(reg);
  impl_->cluster_lookup = std::move(lookup);
  impl_->cluster_unregister = std::move(unreg);
}
void Runtime::SetClusterMembers(ClusterMembersFunc fn) { impl_->cluster_members = std::move(fn); }
std::vector<ClusterMemberInfo> Runtime::ClusterMembers() const {
  // Without a members callback the answer is an empty list, not an error.
  return impl_->cluster_members ? impl_->cluster_members() : std::vector<ClusterMemberInfo>{};
}
SubmitAck Runtime::PublishMembershipEvent(const base::Context& ctx, ClusterMembershipEvent ev) {
  return BrokerPublish(ctx, "", "cluster.membership", std::move(ev), "cluster");
}

// --- ActorRef ----------------------------------------------------------------------------

SubmitAck ActorRef::Send(const base::Context& ctx, Payload p) const { return runtime_->Send(ctx, actor_id_, std::move(p)); }
std::string ActorRef::Stop() const { return runtime_->Stop(actor_id_); }
std::string ActorRef::Status() const { return runtime_->Status(actor_id_); }
// Refuses every call: state cannot be set from outside through a reference.
base::Status ActorRef::SetState(const std::any&) const { return std::unexpected(ErrStateMutationForbidden()); }
base::Result<actor::PID> ActorRef::PID(const std::string& ns) const { return runtime_->IssuePID(ns, actor_id_); }
// The target comes from pid alone; this reference's own actor ID is not passed on. CrossSendPID
// does pass it.
PIDSendAck ActorRef::SendPID(const base::Context& ctx, const actor::PID& pid, Payload p) const {
  return runtime_->SendPID(ctx, pid, std::move(p));
}
base::Status ActorRef::RegisterTypeRoute(const std::string& t, const std::string& v, const std::string& k) const {
  return runtime_->RegisterTypeRoute(actor_id_, t, v, k);
}
base::Status ActorRef::RegisterFallbackRoute(const std::string& k) const {
  return runtime_->RegisterFallbackRoute(actor_id_, k);
}
// Fixes the last argument to "default"; a caller that needs another value must use
// Runtime::RegisterName.
base::Result<RegistryRegisterAck> ActorRef::RegisterName(const std::string& name) const {
  return runtime_->RegisterName(actor_id_, name, "default");
}
std::vector<LifecycleHookOutcome> ActorRef::LifecycleOutcomes() const { return runtime_->LifecycleOutcomes(actor_id_); }
// Passes this actor as the sending side and target as the receiver, whereas Send treats this actor
// as the receiver.
SubmitAck ActorRef::CrossSendActorID(const base::Context& ctx, const std::string& target, Payload p) const {
  return runtime_->CrossActorSendByActorID(ctx, actor_id_, target, std::move(p));
}
PIDSendAck ActorRef::CrossSendPID(const base::Context& ctx, const actor::PID& pid, Payload p) const {
  return runtime_->CrossActorSendPID(ctx, actor_id_, pid, std::move(p));
}
std::vector<GuardrailOutcome> ActorRef::GuardrailOutcomes() const { return runtime_->GuardrailOutcomes(actor_id_); }
base::Result<AskResult> ActorRef::Ask(const base::Context& ctx, Payload p, Duration timeout) const {
  return runtime_->Ask(ctx, actor_id_, std::move(p), timeout);
}
std::vector<AskOutcome> ActorRef::AskOutcomes() const { return runtime_->AskOutcomes(actor_id_); }
base::Status ActorRef::ConfigureRouter(const std::string& strategy, const std::vector<std::string>& workers) const {
  return runtime_->ConfigureRouter(actor_id_, strategy, workers);
}
// The same call as Send: whether the ID belongs to a router is settled inside the runtime, not by
// the choice of method.
SubmitAck ActorRef::Route(const base::Context& ctx, Payload p) const { return runtime_->Send(ctx, actor_id_, std::move(p)); }
std::vector<RoutingOutcome> ActorRef::RoutingOutcomes() const { return runtime_->RoutingOutcomes(actor_id_); }
base::Status ActorRef::ConfigureBatching(int64_t n, std::shared_ptr<BatchReceiver> r) const {
  return runtime_->ConfigureBatching(actor_id_, n, std::move(r));
}
base::Status ActorRef::DisableBatching() const { return runtime_->DisableBatching(actor_id_); }
std::vector<BatchOutcome> ActorRef::BatchOutcomes() const { return runtime_->BatchOutcomes(actor_id_); }
// Uses the actor's ID as the broker ID, as does BrokerPublishedCount.
std::vector<BrokerOutcome> ActorRef::BrokerOutcomes() const { return runtime_->BrokerOutcomes(actor_id_); }
int64_t ActorRef::BrokerPublishedCount() const { return runtime_->BrokerPublishedCount(actor_id_); }

}  // namespace dunmarrow::actor
