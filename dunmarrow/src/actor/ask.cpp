// Ask and reply: a request whose answer comes back through a reply PID that
// names no actor. The PID send path hands replies to the waiting caller.
#include "dunmarrow/src/actor/runtime_impl.h"

namespace dunmarrow::actor {

namespace {
// Bound on the remembered finished asks: the insert that brings ask_closed to 4097 entries removes
// one again.
constexpr size_t kMaxClosedAsks = 4096;
}

// Registers the ask before anything is sent, so a reply that arrives while the send call is still
// running already finds its entry. The request id doubles as the ActorID of the reply PID, which
// RouteAskReply uses to look up closed asks.
std::shared_ptr<PendingAsk> Runtime::Impl::NewAskRequest(const std::string& target) {
  auto p = std::make_shared<PendingAsk>();
  p->request_id = "ask-" + std::to_string(ask_seq.fetch_add(1) + 1);
  p->target = target;
  p->reply_to = PID{node_id.empty() ? kAskReplyNamespace : std::string(kAskReplyNamespace) + "@" + node_id,
                    p->request_id, 1};
  std::lock_guard lock(ask_mu);
  ask_wait[p->request_id] = p;
  ask_reply[p->reply_to.Key()] = p->request_id;
  return p;
}

// Moves the ask from the two live maps to ask_closed, where its target is kept so that a late
// reply can be told from an unknown one. Running it after RouteAskReply has already moved the
// entry does no harm: the erases find nothing and the target is written again.
void Runtime::Impl::CompleteAskRequest(const PendingAsk& p) {
  std::lock_guard lock(ask_mu);
  ask_wait.erase(p.request_id);
  ask_reply.erase(p.reply_to.Key());
  ask_closed[p.request_id] = p.target;
  if (ask_closed.size() > kMaxClosedAsks) ask_closed.erase(ask_closed.begin());
}

base::Result<AskResult> Runtime::Impl::WaitAsk(const base::Context& ctx, const std::shared_ptr<PendingAsk>& p,
                                               Duration timeout) {
  // The time-out is one action on the shared scheduler; the end of the
  // caller's context wakes the wait through its callback.
  std::weak_ptr<PendingAsk> weak = p;
  // The callbacks hold the ask weakly, so one that fires after the wait is over neither keeps it
  // alive nor touches freed memory.
  auto wake = [weak](bool timeout_fired) {
    if (auto p = weak.lock()) {
      {
        std::lock_guard lock(p->mu);
        (timeout_fired ? p->timed_out : p->canceled) = true;
      }
      p->cv.notify_all();
    }
  };
  uint64_t timer = scheduler->After(timeout, [wake] { wake(true); });
  auto reg = ctx.OnDone([wake] { wake(false); });
  std::optional<AskReplyEnvelope> reply;
  bool timed_out = false;
  {
    std::unique_lock lock(p->mu);
    // The predicate tests stored values, so a time-out, cancel or reply that came before the wait
    // began is not lost.
    p->cv.wait(lock, [&] { return p->reply || p->timed_out || p->canceled; });
    // A reply that arrived together with the end wins: it is already taken.
    reply = std::move(p->reply);
    // If both flags are set, the cancel is reported, not the time-out.
    timed_out = p->timed_out && !p->canceled;
  }
  scheduler->Cancel(timer);
  reg.Stop();
  // Runs after p->mu is released, so ask_mu and p->mu are not nested here; RouteAskReply likewise
  // drops ask_mu before it takes the ask's mutex. Keep it that way to rule out a deadlock between
  // the two.
  CompleteAskRequest(*p);
  if (reply) {
    EmitAsk(p->target, p->request_id, "ask_success", "", p->reply_to);
    return AskResult{reply->RequestID, std::move(reply->Payload)};
  }
  if (timed_out) {
    EmitAsk(p->target, p->request_id, "ask_timeout", "ask_timeout", p->reply_to);
    return std::unexpected(ErrAskTimeout());
  }
  EmitAsk(p->target, p->request_id, "ask_canceled", "ask_canceled", p->reply_to);
  return std::unexpected(ErrAskCanceled());
}

base::Result<AskResult> Runtime::Ask(const base::Context& ctx, const std::string& actor_id, Payload payload,
                                     Duration timeout) {
  if (timeout <= Duration::zero()) return std::unexpected(ErrAskInvalidTimeout());
  auto p = impl_->NewAskRequest(actor_id);
  SubmitAck ack = impl_->LocalSend(ctx, actor_id, std::move(payload), AskRequestContext{p->request_id, p->reply_to});
  if (ack.Result != kAccepted) {
    // A refused send will bring no reply, so the entry is withdrawn at once instead of waiting out
    // the time-out.
    impl_->CompleteAskRequest(*p);
    impl_->EmitAsk(actor_id, p->request_id, "ask_reply_target_invalid", ack.Result, p->reply_to);
    return std::unexpected(ErrAskReplyTargetInvalid());
  }
  return impl_->WaitAsk(ctx, p, timeout);
}

base::Result<AskResult> Runtime::AskPID(const base::Context& ctx, const PID& pid, Payload payload,
                                        Duration timeout) {
  if (timeout <= Duration::zero()) return std::unexpected(ErrAskInvalidTimeout());
  auto p = impl_->NewAskRequest(pid.ActorID);
  // Needs both a remote_ask hook and a PID that counts as remote for node_id; otherwise the
  // request takes the local path below.
  if (impl_->remote_ask && pid.IsRemote(impl_->node_id)) {
    uint64_t m = impl_->NextMessageID();
    auto r = impl_->remote_ask(ctx, "", pid, payload, m, p->request_id, p->reply_to);
    if (!r || r->Outcome != kDelivered) {
      impl_->CompleteAskRequest(*p);
      impl_->EmitAsk(pid.ActorID, p->request_id, "ask_reply_target_invalid", "remote_send_failed", p->reply_to);
      return std::unexpected(ErrAskReplyTargetInvalid());
    }
    return impl_->WaitAsk(ctx, p, timeout);
  }
  SubmitAck ack =
      impl_->LocalSend(ctx, pid.ActorID, std::move(payload), AskRequestContext{p->request_id, p->reply_to});
  if (ack.Result != kAccepted) {
    impl_->CompleteAskRequest(*p);
    impl_->EmitAsk(pid.ActorID, p->request_id, "ask_reply_target_invalid", ack.Result, p->reply_to);
    return std::unexpected(ErrAskReplyTargetInvalid());
  }
  return impl_->WaitAsk(ctx, p, timeout);
}

base::Result<AskResult> Runtime::AskName(const base::Context& ctx, const std::string& name, Payload payload,
                                         Duration timeout) {
  // The name is resolved once; the ask then stays with the PID found, even if the name changes
  // hands meanwhile.
  RegistryLookupAck found = LookupName(name);
  if (found.Result != "lookup_hit") {
    return std::unexpected(base::Error::WrapText(ErrRegistryNameNotFound().Text() + ": " + name,
                                                 ErrRegistryNameNotFound()));
  }
  return AskPID(ctx, found.PID, std::move(payload), timeout);
}

PIDSendAck Runtime::SendName(const base::Context& ctx, const std::string& name, Payload payload) {
  RegistryLookupAck found = LookupName(name);
  if (found.Result != "lookup_hit") return {kRejectedNotFound, 0};
  return impl_->SendPIDWithSender(ctx, "", std::move(payload), found.PID);
}

// Returns nullopt when the PID is no ask address for this node, which leaves the payload to the
// caller; otherwise returns the send result. With node_id n1, the bare reply namespace and the one
// ending in @n1 are handled here, while one ending in @n2 is not.
std::optional<std::string> Runtime::Impl::RouteAskReply(const PID& reply_to, const Payload& payload) {
  if (!IsAskReplyNamespace(reply_to.Namespace)) return std::nullopt;
  if (!node_id.empty() && reply_to.Namespace != kAskReplyNamespace &&
      reply_to.Namespace != std::string(kAskReplyNamespace) + "@" + node_id) {
    return std::nullopt;
  }
  std::shared_ptr<PendingAsk> pending;
  std::optional<std::string> closed_target;
  {
    std::lock_guard lock(ask_mu);
    if (auto it = ask_reply.find(reply_to.Key()); it != ask_reply.end()) {
      std::string request_id = it->second;
      // Taking the entry out under ask_mu lets one reply claim the ask; a second one to the same
      // address ends up in the ask_closed branch.
      ask_reply.erase(it);
      if (auto w = ask_wait.find(request_id); w != ask_wait.end()) {
        pending = w->second;
        ask_wait.erase(w);
      }
      if (pending) {
        ask_closed[request_id] = pending->target;
        if (ask_closed.size() > kMaxClosedAsks) ask_closed.erase(ask_closed.begin());
      }
    } else if (auto c = ask_closed.find(reply_to.ActorID); c != ask_closed.end()) {
      closed_target = c->second;
    }
  }
  if (pending) {
    AskReplyEnvelope env;
    if (const auto* e = payload.As<AskReplyEnvelope>()) {
      env = *e;
    } else {
      // A plain payload is wrapped under the ask's own id; a ready envelope keeps its id, which is
      // filled in below if empty and must otherwise match.
      env = AskReplyEnvelope{pending->request_id, payload, now()};
    }
    if (env.RequestID.empty()) env.RequestID = pending->request_id;
    if (env.RequestID != pending->request_id) {
      EmitAsk(pending->target, pending->request_id, "ask_reply_target_invalid", "ask_request_mismatch",
              pending->reply_to);
      return kRejectedNotFound;
    }
    bool placed = false;
    {
      std::lock_guard lock(pending->mu);
      if (!pending->reply) {
        pending->reply = std::move(env);
        placed = true;
      }
    }
    if (!placed) {
      EmitAsk(pending->target, pending->request_id, "ask_late_reply_dropped", "ask_duplicate_reply",
              pending->reply_to);
      return kRejectedStopped;
    }
    // pending is a shared owner, so the condition variable still exists even if the waiter has
    // returned in the meantime.
    pending->cv.notify_all();
    return kDelivered;
  }
  if (closed_target) {
    EmitAsk(*closed_target, reply_to.ActorID, "ask_late_reply_dropped", "ask_wait_closed", reply_to);
    return kRejectedStopped;
  }
  EmitAsk("", reply_to.ActorID, "ask_reply_target_invalid", "ask_reply_target_invalid", reply_to);
  return kRejectedNotFound;
}

}  // namespace dunmarrow::actor
