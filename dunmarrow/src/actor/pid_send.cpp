// PIDs, the PID send path, cross-actor sends and the interaction policy.
#include "dunmarrow/src/actor/runtime_impl.h"

namespace dunmarrow::actor {

namespace {
using Steady = std::chrono::steady_clock;
}

// Registers a generation 1 PID for an actor that must already exist. The actor_pid map holds one
// PID per actor, so issuing again under another namespace replaces what PIDForActor answers.
base::Result<PID> Runtime::IssuePID(const std::string& ns, const std::string& actor_id) {
  if (!impl_->Lookup(actor_id)) return std::unexpected(ErrActorNotFound());
  // An empty namespace stands for this node's id; if that is empty too, Validate fails with
  // "namespace required".
  PID pid{ns.empty() ? impl_->node_id : ns, actor_id, 1};
  if (auto ok = pid.Validate(); !ok) return std::unexpected(ok.error());
  impl_->resolver->Register(pid);
  std::unique_lock lock(impl_->actor_pid_mu);
  impl_->actor_pid[actor_id] = pid;
  return pid;
}

std::optional<PID> Runtime::PIDForActor(const std::string& actor_id) const {
  std::shared_lock lock(impl_->actor_pid_mu);
  auto it = impl_->actor_pid.find(actor_id);
  if (it == impl_->actor_pid.end()) return std::nullopt;
  return it->second;
}

std::optional<PIDResolverEntry> Runtime::ResolvePID(const PID& pid) {
  auto start = Steady::now();
  auto entry = impl_->resolver->Resolve(pid);
  impl_->metrics->ObservePIDLookupLatency(pid.Key(), Steady::now() - start);
  if (entry) {
    // Message id 0, as a lookup sends nothing.
    impl_->EmitPID("pid_resolved", pid, 0, kDelivered, "");
  } else {
    impl_->EmitPID("pid_unresolved", pid, 0, kUnresolved, kUnresolved);
  }
  return entry;
}

PIDSendAck Runtime::SendPID(const base::Context& ctx, const PID& pid, Payload payload) {
  return impl_->SendPIDWithSender(ctx, "", std::move(payload), pid);
}

void Runtime::Impl::GuardrailDecision(const std::string& actor_id, std::string outcome, std::string reason) {
  EmitGuardrail(actor_id, resolver->GatewayMode(), std::move(outcome), std::move(reason));
}

void Runtime::Impl::DeadLetter(const PID&, const char*) {
  // No dead-letter handler is ever installed; dead letters are only counted.
  dead_letters.fetch_add(1);
}

// Tries three routes in order: a waiting ask, another node, then the local actor through the
// resolver. The local route checks that the entry is not stopped, that the generation matches and
// that the gateway is up before it touches the mailbox.
PIDSendAck Runtime::Impl::SendPIDWithSender(const base::Context& ctx, const std::string& sender, Payload payload,
                                            const PID& pid) {
  // Drawn up front so that a refusal has an id to report. A local send that gets as far as
  // LocalSend answers with the id from there instead.
  uint64_t a = NextMessageID();
  // A value here is the final answer, good or bad; only nullopt lets the send go on to the other
  // routes.
  if (auto outcome = RouteAskReply(pid, payload)) {
    if (*outcome == kDelivered) {
      EmitPID("pid_delivered", pid, a, kDelivered, "");
    } else {
      EmitPID("pid_rejected", pid, a, *outcome, *outcome);
    }
    return {*outcome, a};
  }
  // Without a remote_send hook, a PID of another node falls through to the local resolver like any
  // other.
  if (remote_send && pid.IsRemote(node_id)) {
    auto r = remote_send(ctx, sender, pid, payload, a);
    if (!r) {
      EmitPID("pid_rejected", pid, a, kUnresolved, r.error().Text());
      return {kUnresolved, a};
    }
    EmitPID("pid_delivered", pid, a, kDelivered, "");
    return *r;
  }

  auto start = Steady::now();
  auto entry = resolver->Resolve(pid);
  metrics->ObservePIDLookupLatency(pid.Key(), Steady::now() - start);
  const std::string mode = resolver->GatewayMode();
  // Guardrail events are charged to the sender, or to the target actor when no sender is named.
  const std::string& guard_actor = sender.empty() ? pid.ActorID : sender;

  // Reports one refusal everywhere it must show: PID event, guardrail event and, unless
  // dead_reason is null, the dead-letter count.
  auto refuse = [&](const char* type, const char* answer, const char* error_code, const char* dead_reason,
                    uint64_t id) -> PIDSendAck {
    EmitPID(type, pid, id, answer, error_code);
    EmitGuardrail(guard_actor, mode, "gateway_route_failure", error_code);
    if (dead_reason) DeadLetter(pid, dead_reason);
    return {answer, id};
  };

  if (entry) {
    // Tested before the generation, so a stale PID of a stopped actor is answered as stopped, not
    // as stale.
    if (entry->RouteState == kRouteStopped) {
      return refuse("pid_rejected", kRejectedStopped, kRejectedStopped, "actor_stopped", a);
    }
    // Any difference refuses: with the entry at 2, a PID of generation 1 is rejected, and so is
    // one of 3.
    if (pid.Generation != entry->CurrentGeneration) {
      return refuse("pid_rejected", kRejectedStaleGeneration, kRejectedStaleGeneration, "stale_generation", a);
    }
    // Availability counts in mediated mode only; in local_direct mode a gateway that is down stops
    // nothing. This refusal adds no dead letter.
    if (mode == kGatewayMediated && !resolver->GatewayAvailable()) {
      EmitPID("pid_rejected", pid, a, kUnresolved, ErrGatewayRouteFailed().Text());
      EmitGuardrail(guard_actor, mode, "gateway_route_failure", ErrGatewayRouteFailed().Text());
      return {kUnresolved, a};
    }
    SubmitAck ack = LocalSend(ctx, pid.ActorID, std::move(payload), std::nullopt);
    if (ack.Result == kAccepted) {
      EmitPID("pid_delivered", pid, ack.MessageID, kDelivered, "");
      EmitGuardrail(guard_actor, mode, "gateway_route_success", "");
      return {kDelivered, ack.MessageID};
    }
    // Whatever LocalSend answered other than accepted is reported as stopped, under its message id
    // and without a dead letter being counted here.
    return refuse("pid_rejected", kRejectedStopped, kRejectedStopped, nullptr, ack.MessageID);
  }
  // With no route entry, the actor table separates an actor that does not exist from one that
  // exists but has no PID registered under this key.
  if (!Lookup(pid.ActorID)) {
    return refuse("pid_rejected", kRejectedNotFound, kRejectedNotFound, "actor_not_found", a);
  }
  return refuse("pid_unresolved", kUnresolved, kUnresolved, "pid_unresolved", a);
}

SubmitAck Runtime::CrossActorSendByActorID(const base::Context& ctx, const std::string& sender,
                                           const std::string& target, Payload payload) {
  // Under "pid_only" a named sender may not address another actor by id. Sends without a sender,
  // and an actor's sends to itself, still pass.
  if (PIDInteractionPolicy() == "pid_only" && !sender.empty() && sender != target) {
    uint64_t m = impl_->NextMessageID();
    const std::string reason = ErrNonPIDCrossActorRejected().Text();
    // Stored under the returned id, so the caller can look up why the send was refused.
    impl_->outcomes.Put({m, target, kRejectedNotFound, "", 0, impl_->now(), reason});
    impl_->GuardrailDecision(sender, "policy_reject_non_pid", reason);
    return {kRejectedNotFound, m};
  }
  impl_->GuardrailDecision(sender, "policy_accept", "");
  return Send(ctx, target, std::move(payload));
}

PIDSendAck Runtime::CrossActorSendPID(const base::Context& ctx, const std::string& sender, const PID& pid,
                                      Payload payload) {
  // Sending by PID satisfies every policy, but the acceptance is recorded only under "pid_only";
  // sends by actor id record theirs whatever the policy.
  if (PIDInteractionPolicy() == "pid_only") impl_->GuardrailDecision(sender, "policy_accept", "");
  return impl_->SendPIDWithSender(ctx, sender, std::move(payload), pid);
}

void Runtime::SetPIDInteractionPolicy(std::string mode) {
  std::unique_lock lock(impl_->policy_mu);
  impl_->pid_policy = std::move(mode);
}

std::string Runtime::PIDInteractionPolicy() const {
  std::shared_lock lock(impl_->policy_mu);
  return impl_->pid_policy;
}

void Runtime::SetGatewayRouteMode(std::string mode) { impl_->resolver->SetGatewayMode(std::move(mode)); }
void Runtime::SetGatewayAvailable(bool up) { impl_->resolver->SetGatewayAvailability(up); }

}  // namespace dunmarrow::actor
