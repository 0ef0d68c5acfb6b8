// The publish/subscribe broker: an actor that matches dotted topics against
// subscription patterns and delivers each publish on a thread of its own.
#include <set>

#include "dunmarrow/src/actor/runtime_impl.h"
#include "dunmarrow/src/actor/topic_trie.h"

namespace dunmarrow::actor {

// The broker's subscriptions live in this object, not in the actor state, which Handle passes
// through untouched. Commands arrive through the actor's mailbox, while delivery tasks run beside
// it and come back only to send and to record.
class PubSubBrokerService {
 public:
  PubSubBrokerService(Runtime* rt, Runtime::Impl* impl, std::string id)
      : rt_(rt), impl_(impl), id_(std::move(id)) {}

  base::Result<std::any> Handle(const base::Context& ctx, const std::any& state, const Message& m);

 private:
  void Record(const std::string& op, const std::string& pattern, const PID& subscriber, int64_t matched,
              const std::string& result, const std::string& reason);
  void Reply(const Message& m, BrokerCommandAck ack);
  void Subscribe(const Message& m, const BrokerSubscribeCommand& c);
  void Unsubscribe(const Message& m, const BrokerUnsubscribeCommand& c);
  void Publish(const base::Context& ctx, const std::string& topic, const Payload& payload,
               const std::string& publisher);
  void RebuildLocked();

  Runtime* rt_;
  Runtime::Impl* impl_;
  const std::string id_;
  // Guards the trie and both maps, which must change together under one exclusive lock.
  std::shared_mutex mu_;
  SubscriptionTrie trie_;
  // Pattern, then subscriber key, to PID. The trie is rebuilt from this map, so a subscription
  // missing here is lost at the next rebuild.
  std::map<std::string, std::map<std::string, PID>> by_pattern_;
  // The same subscriptions seen from the subscriber's side; a key goes when its last pattern does.
  std::map<std::string, std::set<std::string>> by_subscriber_;
};

void PubSubBrokerService::Record(const std::string& op, const std::string& pattern, const PID& subscriber,
                                 int64_t matched, const std::string& result, const std::string& reason) {
  // The event is built only when events are being emitted; the metrics and the stored outcome
  // below are written regardless.
  if (impl_->Emitting()) {
    Event e;
    e.Type = "broker_lifecycle";
    e.ActorID = id_;
    e.PIDNamespace = subscriber.Namespace;
    e.PIDActorID = subscriber.ActorID;
    e.Result = result;
    e.ErrorCode = reason;
    impl_->Emit(std::move(e));
  }
  impl_->metrics->ObserveGuardrailDecision("pubsub_" + op, result);
  impl_->metrics->ObservePubSubOutcome(op, result, matched);
  impl_->outcomes.PutBroker({id_, op, pattern, subscriber, matched, result, reason, impl_->now()});
}

// Needs a message that is an ask, since it reads m.Ask unchecked; callers test IsAsk first. The
// ack travels the normal PID send path, where the ask-reply route is tried first, and the result
// of that send is dropped.
void PubSubBrokerService::Reply(const Message& m, BrokerCommandAck ack) {
  impl_->SendPIDWithSender(base::Context::Background(), "",
                           AskReplyEnvelope{m.Ask->RequestID, std::move(ack), impl_->now()}, m.Ask->ReplyTo);
}

// The caller must hold mu_ exclusively. Each removal pays for a fresh trie over all remaining
// subscriptions.
void PubSubBrokerService::RebuildLocked() {
  trie_ = SubscriptionTrie();
  for (const auto& [pattern, subs] : by_pattern_) {
    auto segs = ParseTopicPattern(pattern);
    if (!segs) continue;
    for (const auto& [key, pid] : subs) trie_.Insert(*segs, key, pid);
  }
}

void PubSubBrokerService::Subscribe(const Message& m, const BrokerSubscribeCommand& c) {
  const std::string invalid_command = ErrPubSubInvalidCommand().Text();
  const std::string invalid_pattern = ErrPubSubInvalidPattern().Text();
  // A plain send has no one to answer, so the refusal is only recorded and nothing is subscribed.
  if (!m.IsAsk()) return Record("subscribe", c.Pattern, c.Subscriber, 0, "invalid_command", invalid_command);
  auto segs = ParseTopicPattern(c.Pattern);
  if (!segs) {
    Record("subscribe", c.Pattern, c.Subscriber, 0, "invalid_pattern", invalid_pattern);
    return Reply(m, {"subscribe", "invalid_pattern", c.Pattern, 0, invalid_pattern});
  }
  const std::string key = c.Subscriber.Key();
  {
    std::unique_lock lock(mu_);
    // The key has no generation, so subscribing again with a restarted actor's PID replaces the
    // older PID here instead of adding a second entry.
    by_pattern_[c.Pattern][key] = c.Subscriber;
    by_subscriber_[key].insert(c.Pattern);
    trie_.Insert(*segs, key, c.Subscriber);
  }
  // The lock is released by now, so recording and replying do not hold up publishes. The reply
  // comes after the insert: once the subscriber has its ack, later publishes can match it.
  Record("subscribe", c.Pattern, c.Subscriber, 0, "subscribe_success", "");
  Reply(m, {"subscribe", "subscribe_success", c.Pattern, 0, ""});
}

void PubSubBrokerService::Unsubscribe(const Message& m, const BrokerUnsubscribeCommand& c) {
  const std::string invalid_command = ErrPubSubInvalidCommand().Text();
  const std::string invalid_pattern = ErrPubSubInvalidPattern().Text();
  if (!m.IsAsk()) return Record("unsubscribe", c.Pattern, c.Subscriber, 0, "invalid_command", invalid_command);
  if (!ParseTopicPattern(c.Pattern)) {
    Record("unsubscribe", c.Pattern, c.Subscriber, 0, "invalid_pattern", invalid_pattern);
    return Reply(m, {"unsubscribe", "invalid_pattern", c.Pattern, 0, invalid_pattern});
  }
  // Matching goes by key alone, so a PID of any generation removes the subscription.
  const std::string key = c.Subscriber.Key();
  bool removed = false;
  {
    std::unique_lock lock(mu_);
    // An unknown pattern and an unknown subscriber both leave removed false, and the trie is then
    // left as it is.
    if (auto p = by_pattern_.find(c.Pattern); p != by_pattern_.end() && p->second.erase(key) > 0) {
      removed = true;
      if (p->second.empty()) by_pattern_.erase(p);
      if (auto s = by_subscriber_.find(key); s != by_subscriber_.end()) {
        s->second.erase(c.Pattern);
        if (s->second.empty()) by_subscriber_.erase(s);
      }
      RebuildLocked();
    }
  }
  // Removing what was not there is an ordinary answer rather than an error, so an unsubscribe can
  // be repeated.
  const char* result = removed ? "unsubscribe_success" : "not_found_noop";
  Record("unsubscribe", c.Pattern, c.Subscriber, 0, result, "");
  Reply(m, {"unsubscribe", result, c.Pattern, 0, ""});
}

void PubSubBrokerService::Publish(const base::Context& ctx, const std::string& topic, const Payload& payload,
                                  const std::string& publisher) {
  auto segs = ParsePublishTopic(topic);
  if (!segs) return Record("publish", topic, {}, 0, "invalid_topic", ErrPubSubInvalidTopic().Text());
  // Keyed by subscriber, so one that matches through several patterns is sent the message once.
  std::map<std::string, PID> matched;
  {
    std::shared_lock lock(mu_);
    // Taken as a copy under the shared lock; a later unsubscribe does not withdraw a delivery
    // already under way.
    matched = trie_.Match(*segs);
  }
  // A valid topic without subscribers counts as success, with 0 matched.
  if (matched.empty()) return Record("publish", topic, {}, 0, "publish_success", "");
  // Deliveries run on a thread of their own so the broker never waits on
  // its subscribers.
  impl_->tasks.Spawn([this, ctx, topic, payload, publisher, matched = std::move(matched)] {
    // The task holds this as a plain pointer, so the service must outlive it. Since each publish
    // has its own task, two publishes may reach a subscriber in either order.
    int64_t failures = 0;
    for (const auto& [key, pid] : matched) {
      PIDSendAck ack = impl_->SendPIDWithSender(ctx, "", BrokerPublishedMessage{topic, payload, publisher, impl_->now()}, pid);
      // A failed delivery is counted and the loop goes on, so one unreachable subscriber does not
      // keep the message from the rest.
      if (ack.Outcome != kDelivered) ++failures;
    }
    // At least 1, as an empty match returned earlier. With 3 matched, 0 failures is success, 1 or
    // 2 is partial delivery, and 3 is target_unreachable.
    const auto n = static_cast<int64_t>(matched.size());
    if (failures == 0) {
      Record("publish", topic, {}, n, "publish_success", "");
    } else if (failures < n) {
      Record("publish", topic, {}, n, "publish_partial_delivery", "subscriber_unreachable");
    } else {
      Record("publish", topic, {}, n, "target_unreachable", "subscriber_unreachable");
    }
  });
}

// Picks the action by payload type. Bad commands are reported through Record and Reply, not as a
// handler error, so the actor's result is always its unchanged state.
base::Result<std::any> PubSubBrokerService::Handle(const base::Context& ctx, const std::any& state,
                                                   const Message& m) {
  if (const auto* c = m.Payload.As<BrokerSubscribeCommand>()) {
    Subscribe(m, *c);
  } else if (const auto* c = m.Payload.As<BrokerUnsubscribeCommand>()) {
    Unsubscribe(m, *c);
  } else if (const auto* c = m.Payload.As<BrokerPublishCommand>()) {
    Publish(ctx, c->Topic, c->Payload, c->PublisherActorID);
  } else if (const auto* c = m.Payload.As<BrokerRemotePublishCommand>()) {
    // Handled exactly like a local publish: it goes to this broker's own subscribers.
    Publish(ctx, c->Topic, c->Payload, c->PublisherActorID);
  } else {
    const std::string reason = ErrPubSubInvalidCommand().Text();
    Record("publish", "", {}, 0, "invalid_command", reason);
    if (m.IsAsk()) Reply(m, {"publish", "invalid_command", "", 0, reason});
  }
  return state;
}

// Returns the broker, creating it on first use; an empty id means the default broker. The actor is
// created without holding broker_mu, so two callers may both get that far.
base::Result<ActorRef> Runtime::EnsureBrokerActor(const std::string& broker_id_in) {
  const std::string id = broker_id_in.empty() ? kDefaultPubSubBroker : broker_id_in;
  {
    std::shared_lock lock(impl_->broker_mu);
    if (impl_->brokers.contains(id)) return ActorRef(this, id);
  }
  auto service = std::make_shared<PubSubBrokerService>(this, impl_.get(), id);
  auto created = CreateActor(
      id, std::any(),
      [service](const base::Context& ctx, const std::any& st, const Message& m) { return service->Handle(ctx, st, m); },
      {WithMailboxCapacity(kBrokerMailboxCapacity)});
  if (!created) {
    // Another caller may have created the broker first, so the list is read again. An ordinary
    // actor that holds this id is not in it, and the duplicate error is returned.
    if (created.error().Is(ErrDuplicateActorID())) {
      std::shared_lock lock(impl_->broker_mu);
      if (impl_->brokers.contains(id)) return ActorRef(this, id);
    }
    return std::unexpected(created.error());
  }
  std::unique_lock lock(impl_->broker_mu);
  impl_->brokers[id] = service;
  return *created;
}

namespace {

// Only a failed ask or a foreign payload type becomes an error. A refusal by the broker, such as
// "invalid_pattern", comes back as a normal ack whose result must be checked.
base::Result<BrokerCommandAck> AckFrom(base::Result<AskResult> r) {
  if (!r) return std::unexpected(r.error());
  if (const auto* ack = r->Payload.As<BrokerCommandAck>()) return *ack;
  return std::unexpected(base::Error::WrapText(ErrPubSubInvalidCommand().Text() + ": ack type", ErrPubSubInvalidCommand()));
}

}  // namespace

base::Result<BrokerCommandAck> Runtime::BrokerSubscribe(const base::Context& ctx, const std::string& broker_id,
                                                        const PID& subscriber, const std::string& pattern,
                                                        Duration timeout) {
  auto ref = EnsureBrokerActor(broker_id);
  if (!ref) return std::unexpected(ref.error());
  // Must be an ask: the broker refuses a subscribe that arrives as a plain send.
  return AckFrom(Ask(ctx, ref->ID(), BrokerSubscribeCommand{subscriber, pattern}, timeout));
}

base::Result<BrokerCommandAck> Runtime::BrokerUnsubscribe(const base::Context& ctx, const std::string& broker_id,
                                                          const PID& subscriber, const std::string& pattern,
                                                          Duration timeout) {
  auto ref = EnsureBrokerActor(broker_id);
  if (!ref) return std::unexpected(ref.error());
  return AckFrom(Ask(ctx, ref->ID(), BrokerUnsubscribeCommand{subscriber, pattern}, timeout));
}

// The ack covers only the hand-over to the broker. How many subscribers were reached shows up
// later in the broker's recorded outcomes.
SubmitAck Runtime::BrokerPublish(const base::Context& ctx, const std::string& broker_id, const std::string& topic,
                                 Payload payload, const std::string& publisher_id) {
  auto ref = EnsureBrokerActor(broker_id);
  // Id 0, as no message was made.
  if (!ref) return {kRejectedNotFound, 0};
  return Send(ctx, ref->ID(), BrokerPublishCommand{topic, std::move(payload), publisher_id});
}

SubmitAck Runtime::BrokerPublishRemote(const base::Context& ctx, const std::string& broker_id,
                                       const std::string& topic, Payload payload, const std::string& publisher_id) {
  auto ref = EnsureBrokerActor(broker_id);
  if (!ref) return {kRejectedNotFound, 0};
  return Send(ctx, ref->ID(), BrokerRemotePublishCommand{topic, std::move(payload), publisher_id});
}

}  // namespace dunmarrow::actor
