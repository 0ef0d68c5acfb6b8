/*
 * Keeps subscriptions running between an OPC UA server and the queues their consumers read.
 * Subscribe registers a subscription with the client, Monitor adds items to it, and the publish
 * loop then asks for messages, puts them in sequence, hands them to the queue and acknowledges
 * them with a later request. Recreate and TransferSubscriptions serve to carry subscriptions over
 * to another session. The client's mu_ guards the subscription map and the pending
 * acknowledgements, while each subscription's own mu_ guards its id, sequence number and items.
 * Where both are held at once, the client's is taken first.
 */
#include "internal/opcua/subscription.h"

#include <algorithm>

#include "internal/opcua/client.h"
#include "internal/opcua/service.h"
#include "internal/opcua/status.h"

namespace opcua {

std::string_view NotificationKindName(Notification::Kind k) {
  switch (k) {
    case Notification::Kind::kDataChange: return "DataChange";
    case Notification::Kind::kStatusChange: return "StatusChange";
    case Notification::Kind::kEvent: return "Event";
    case Notification::Kind::kError: return "Error";
  }
  // Reached only by a value that is none of the enumerators; without a default case the compiler
  // can warn when a new kind is left out.
  return "Unknown";
}

bool NotificationQueue::Push(const base::Context& ctx, Notification n) {
  // The wait below would not notice the end of ctx by itself, so this callback wakes it. It takes
  // mu_ first because a notification sent between the waiter's check of ctx.Done() and its going
  // to sleep would be lost. It is registered before mu_ is locked here, and so also removed after
  // the unlock, since the callback needs the same mutex.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
  // Several conditions can hold at once: a close or the end of ctx wins over free room, so nothing
  // enters a closed queue.
  if (closed_ || ctx.Done()) return false;
  items_.push_back(std::move(n));
  // Producers and consumers wait on the same cv_, so notify_one might wake the wrong side and
  // leave the other asleep.
  cv_.notify_all();
  return true;
}

// g++ 12 takes the moved-from Notification's optional<base::Error> for
// uninitialized (a -Wmaybe-uninitialized false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
base::Result<std::optional<Notification>> NotificationQueue::Pop(const base::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.Done(); });
  // Entries go before the closed flag and the end of ctx, so a closed queue is still drained to
  // its last entry.
  if (!items_.empty()) {
    Notification n = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return n;
  }
  if (closed_) return std::optional<Notification>();
  // Neither an entry nor a close ended the wait, so ctx has ended, and that is what allows its
  // error to be read here.
  return std::unexpected(*ctx.Err());
}
#pragma GCC diagnostic pop

// Queued entries stay for Pop, while a blocked Push wakes and returns false. A second call changes
// nothing.
void NotificationQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool NotificationQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t NotificationQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

uint32_t Subscription::Id() const {
  std::lock_guard lock(mu_);
  return id_;
}

SubscriptionParameters Subscription::Revised() const {
  std::lock_guard lock(mu_);
  return revised_;
}

namespace {

struct Created {
  uint32_t id = 0;
  SubscriptionParameters revised;
};

// Sends CreateSubscription through send (which adds the request frame).
base::Result<Created> CreateSubscriptionOn(
    const SubscriptionParameters& p,
    const std::function<base::Result<std::string>(const std::function<void(Writer&)>&)>& send) {
  auto fields = send([&](Writer& w) {
    w.Double(p.publishing_interval_ms);
    w.UInt32(p.lifetime_count);
    w.UInt32(p.max_keep_alive_count);
    w.UInt32(p.max_notifications_per_publish);
    w.Boolean(p.publishing_enabled);
    w.Byte(p.priority);
  });
  if (!fields) return std::unexpected(fields.error());
  Reader r(*fields);
  Created c;
  // The answer holds only the id and three revised values. The others, such as priority and
  // max_notifications_per_publish, keep what was asked for.
  c.revised = p;
  c.id = r.UInt32();
  c.revised.publishing_interval_ms = r.Double();
  c.revised.lifetime_count = r.UInt32();
  c.revised.max_keep_alive_count = r.UInt32();
  // The reads above are not checked one by one; c may be used only once this check has passed.
  if (auto st = r.Check("create subscription response"); !st) return std::unexpected(st.error());
  return c;
}

}  // namespace

// Asks the server first, so a failure leaves nothing registered with the client.
base::Result<std::shared_ptr<Subscription>> Client::Subscribe(const base::Context& ctx,
                                                              const SubscriptionParameters& params,
                                                              std::shared_ptr<NotificationQueue> queue) {
  Bound b = BindTo(ctx, life_);
  auto created = CreateSubscriptionOn(params, [&](const std::function<void(Writer&)>& fields) {
    return Service(b.ctx, id::kCreateSubscriptionRequest, id::kCreateSubscriptionResponse, fields);
  });
  if (!created) return base::FailWrap("create subscription", created.error());
  // The client holds its subscriptions by shared_ptr, so they point back weakly; two strong
  // pointers would keep both alive for good. The constructor is private, which rules out
  // make_shared.
  std::shared_ptr<Subscription> sub(new Subscription(weak_from_this(), params, std::move(queue)));
  sub->id_ = created->id;
  sub->revised_ = created->revised;
  // The id and the revised parameters are set before this point, because the publish loop can see
  // the subscription as soon as it is in the map.
  std::lock_guard lock(mu_);
  subscriptions_[created->id] = sub;
  // The publish loop sleeps while the map is empty, and this wakes it for the first subscription.
  cv_.notify_all();
  return sub;
}

// Gives an existing subscription a new id on the server and asks for its remembered items again.
// It uses ctx as given, without binding it to life_ as Subscribe does, and leaves the map, which
// is keyed by id, untouched.
base::Status Client::Recreate(const base::Context& ctx, Subscription& sub) {
  auto created = CreateSubscriptionOn(sub.params_, [&](const std::function<void(Writer&)>& fields) {
    return Service(ctx, id::kCreateSubscriptionRequest, id::kCreateSubscriptionResponse, fields);
  });
  if (!created) return base::FailWrap("create subscription", created.error());
  std::vector<MonitoredItemCreateRequest> items;
  TimestampsToReturn ts;
  {
    // The items are copied under the lock so that CreateItems can wait for the network without
    // holding it.
    std::lock_guard lock(sub.mu_);
    sub.id_ = created->id;
    sub.revised_ = created->revised;
    sub.last_sequence_ = 0;  // a new subscription numbers its messages from 1
    items = sub.items_;
    ts = sub.timestamps_;
  }
  if (items.empty()) return {};
  auto results = CreateItems(ctx, created->id, items, ts);
  if (!results) return base::FailWrap("create monitored items", results.error());
  return {};
}

// The call can succeed while single ids are refused, so the result gives a status code for each
// id: ids {7, 9} answered with {0, c} become 7 -> 0 and 9 -> c.
base::Result<std::map<uint32_t, uint32_t>> Client::TransferSubscriptions(const base::Context& ctx,
                                                                        const std::vector<uint32_t>& ids) {
  auto fields = Service(ctx, id::kTransferSubscriptionsRequest, id::kTransferSubscriptionsResponse, [&](Writer& w) {
    w.Array(ids, [](Writer& w, uint32_t id) { w.UInt32(id); });
    w.Boolean(false);  // the values the queue already has need not come again
  });
  if (!fields) return std::unexpected(fields.error());
  Reader r(*fields);
  auto codes = r.Array<uint32_t>([](Reader& r) {
    uint32_t code = r.UInt32();
    (void)r.Array<uint32_t>([](Reader& r) { return r.UInt32(); });  // the publish responses list them again
    return code;
  });
  if (auto st = r.Check("transfer subscriptions response"); !st) return std::unexpected(st.error());
  // Codes belong to ids by position alone, so with a different count no pairing could be relied on
  // and codes[i] might be out of range.
  if (codes.size() != ids.size()) return base::Failf("server answered {} transfers for {}", codes.size(), ids.size());
  std::map<uint32_t, uint32_t> out;
  for (size_t i = 0; i < ids.size(); i++) out[ids[i]] = codes[i];
  return out;
}

// Fails only when the call fails or its answer is malformed. A refused item is no error here: its
// status stays in its result for the caller to look at.
base::Result<std::vector<MonitoredItemCreateResult>> Client::CreateItems(
    const base::Context& ctx, uint32_t subscription_id, const std::vector<MonitoredItemCreateRequest>& items,
    TimestampsToReturn ts) {
  auto fields = Service(ctx, id::kCreateMonitoredItemsRequest, id::kCreateMonitoredItemsResponse, [&](Writer& w) {
    w.UInt32(subscription_id);
    w.UInt32(static_cast<uint32_t>(ts));
    w.Array(items, [](Writer& w, const MonitoredItemCreateRequest& m) { EncodeMonitoredItemCreateRequest(w, m); });
  });
  if (!fields) return std::unexpected(fields.error());
  Reader r(*fields);
  auto results = r.Array<MonitoredItemCreateResult>([](Reader& r) { return DecodeMonitoredItemCreateResult(r); });
  if (auto st = r.Check("create monitored items response"); !st) return std::unexpected(st.error());
  // Monitor reads the result at index i for item i, and this check keeps that index in range.
  if (results.size() != items.size())
    return base::Failf("server answered {} monitored items for {}", results.size(), items.size());
  return results;
}

base::Status Client::DeleteSubscription(const base::Context& ctx, uint32_t id) {
  auto fields = Service(ctx, id::kDeleteSubscriptionsRequest, id::kDeleteSubscriptionsResponse, [&](Writer& w) {
    // An array of one id, written by hand as its length and then its element.
    w.Int32(1);
    w.UInt32(id);
  });
  if (!fields) return std::unexpected(fields.error());
  Reader r(*fields);
  auto results = r.Array<StatusCode>([](Reader& r) { return r.StatusCode(); });
  if (auto st = r.Check("delete subscriptions response"); !st) return st;
  // The call as a whole can succeed and the server still refuse this id, which shows only in the
  // id's own result.
  if (!results.empty() && IsBad(results[0].code)) return std::unexpected(StatusError("delete subscription", results[0].code));
  return {};
}

base::Result<std::vector<MonitoredItemCreateResult>> Subscription::Monitor(
    const base::Context& ctx, std::vector<MonitoredItemCreateRequest> items, TimestampsToReturn timestamps) {
  // Holding the locked pointer keeps the client alive until the request is done.
  auto client = client_.lock();
  if (!client) return base::Fail("client closed");
  Bound b = BindTo(ctx, client->life_);
  auto results = client->CreateItems(b.ctx, Id(), items, timestamps);
  if (!results) return base::FailWrap("create monitored items", results.error());
  // Items are remembered only after the server has answered, and only those it accepted: with
  // statuses good, bad, good, items 0 and 2 are kept and Recreate does not ask for item 1 again.
  std::lock_guard lock(mu_);
  timestamps_ = timestamps;
  for (size_t i = 0; i < items.size(); i++) {
    if (IsGood((*results)[i].status.code)) items_.push_back(items[i]);
  }
  return results;
}

base::Status Subscription::Cancel(const base::Context& ctx) {
  // Closing comes first because the publish loop may be blocked in Push on this very queue, full
  // and no longer read. It also ends the consumer's reading when the server cannot be reached.
  queue_->Close();
  auto client = client_.lock();
  if (!client) return {};
  uint32_t id = Id();
  {
    // Removed before the server is asked, so a message that still arrives for this id is
    // acknowledged and dropped by HandlePublishResponse.
    std::lock_guard lock(client->mu_);
    client->subscriptions_.erase(id);
  }
  Bound b = BindTo(ctx, client->life_);
  if (auto st = client->DeleteSubscription(b.ctx, id); !st) return base::FailWrap("delete subscription", st.error());
  return {};
}

// ---- the publish loop ----

namespace {

// Sequence numbers wrap, so order is told by the signed distance.
bool SeqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

std::vector<ExtensionObject> DecodeNotificationData(Reader& r) {
  return r.Array<ExtensionObject>([](Reader& r) { return r.ExtensionObject(); });
}

}  // namespace

// Keeps one publish request under way at a time until the client closes. What a request needs is
// copied under mu_ and the call then waits without it, so subscriptions can come and go in the
// meantime.
void Client::PublishLoop() {
  while (true) {
    std::vector<SubscriptionAcknowledgement> acks;
    std::shared_ptr<SecureChannel> ch;
    NodeId token;
    uint32_t handle;
    std::chrono::milliseconds window{0};
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closing_ || (connected_ && !subscriptions_.empty()); });
      if (closing_) return;
      // This request now owns the pending acknowledgements. New ones gather in acks_, and if the
      // request fails these are put back in front of them.
      acks.swap(acks_);
      ch = channel_;
      token = session_->auth_token;
      handle = next_handle_++;
      // The server holds a publish request until it has news or a
      // keep-alive is due, at the latest after the keep-alive window.
      for (auto& [id, sub] : subscriptions_) {
        // Revised() locks the subscription's mutex while mu_ is held. Code that holds a
        // subscription's mutex must therefore not take mu_, or the two threads could deadlock.
        SubscriptionParameters p = sub->Revised();
        // One request serves all subscriptions, so the widest window counts: 500 ms x 3000 gives
        // 1500000 ms and beats 1000 ms x 10. The request timeout is added below, as an answer sent
        // at the end of the window still has to travel.
        window = std::max(window, std::chrono::milliseconds(static_cast<int64_t>(
                                      p.publishing_interval_ms * static_cast<double>(p.max_keep_alive_count))));
      }
    }
    auto fields = ServiceOn(life_, *ch, token, handle, id::kPublishRequest, id::kPublishResponse,
                            [&](Writer& w) {
                              w.Array(acks, [](Writer& w, const SubscriptionAcknowledgement& a) {
                                w.UInt32(a.subscription_id);
                                w.UInt32(a.sequence_number);
                              });
                            },
                            window + options_.request_timeout);
    if (fields) {
      HandlePublishResponse(*fields);
      continue;
    }
    if (life_.Done()) return;
    {
      // Unacknowledged, the messages stay with the server; say so again.
      std::lock_guard lock(mu_);
      acks_.insert(acks_.begin(), acks.begin(), acks.end());
    }
    uint32_t code = StatusOf(fields.error());
    if (IsSessionLost(code)) {
      LoseConnection(ch.get(), fields.error());
      continue;
    }
    if (!ch->IsOpen()) continue;  // the reconnect loop takes over
    if (code == status::kBadTimeout) {
      // Not even a keep-alive within its window: the server or the way to
      // it is gone without a word.
      LoseConnection(ch.get(), base::Error(fmt::format("no publish response within {} ms",
                                                       (window + options_.request_timeout).count())));
      continue;
    }
    // These two codes lead only to the pause below. Other errors that get this far go into the
    // queue of each subscription, so that its consumer hears of them.
    if (code != status::kBadNoSubscription && code != status::kBadTooManyPublishRequests) {
      std::vector<std::shared_ptr<Subscription>> subs;
      {
        // Push can block on a full queue, and holding mu_ during that would stall the other users
        // of the client. The copied pointers keep the subscriptions alive even if Cancel removes
        // them meanwhile.
        std::lock_guard lock(mu_);
        for (auto& [id, sub] : subscriptions_) subs.push_back(sub);
      }
      for (auto& sub : subs) {
        Notification n;
        n.kind = Notification::Kind::kError;
        n.subscription_id = sub->Id();
        n.error = fields.error();
        sub->queue_->Push(life_, std::move(n));
      }
    }
    life_.WaitFor(std::chrono::milliseconds(100));  // no busy loop on a server that keeps refusing
  }
}

// Decodes the whole response before acting on it, then settles the order: a repeated message is
// only acknowledged, a gap is filled through Republish as far as possible, and the new message
// comes last.
void Client::HandlePublishResponse(std::string_view fields) {
  Reader r(fields);
  uint32_t sub_id = r.UInt32();
  auto available = r.Array<uint32_t>([](Reader& r) { return r.UInt32(); });
  (void)r.Boolean();
  uint32_t seq = r.UInt32();
  (void)r.DateTime();
  auto data = DecodeNotificationData(r);
  if (auto st = r.Check("publish response"); !st) {
    options_.log.Warn("opcua bad publish response", {{"error", st.error()}});
    return;
  }
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard lock(mu_);
    auto it = subscriptions_.find(sub_id);
    if (it != subscriptions_.end()) sub = it->second;
    // A message for a subscription that is no longer registered is acknowledged all the same, so
    // the server need not keep it. A keep-alive carries no message and needs no acknowledgement.
    if (!sub && !data.empty()) acks_.push_back({sub_id, seq});
  }
  if (!sub) return;
  const bool keep_alive = data.empty();
  uint32_t last;
  {
    std::lock_guard lock(sub->mu_);
    last = sub->last_sequence_;
  }
  // Called once Deliver has passed message n on. The two mutexes are taken one after the other,
  // not nested, because PublishLoop takes them in the opposite order.
  auto handed_over = [&](uint32_t n) {
    {
      std::lock_guard lock(sub->mu_);
      sub->last_sequence_ = n;
    }
    std::lock_guard lock(mu_);
    acks_.push_back({sub_id, n});
  };
  if (!keep_alive && !SeqAfter(seq, last)) {
    // A message the queue already has: acknowledged, never handed over twice.
    std::lock_guard lock(mu_);
    acks_.push_back({sub_id, seq});
    return;
  }

  // With a keep-alive seq is the number of the next message; either way the
  // numbers between the last one handed over and seq were sent and never
  // arrived (lost with a broken connection). The server still holds the
  // unacknowledged ones it lists as available: fetch those, in order.
  if (SeqAfter(seq, last + 1)) {
    const uint32_t missing = seq - last - 1;
    std::vector<uint32_t> wanted;
    for (uint32_t n : available)
      if (SeqAfter(n, last) && SeqAfter(seq, n)) wanted.push_back(n);
    // Sorting by distance from last keeps the order across the wrap: after 0xFFFFFFFE, number
    // 0xFFFFFFFF is at distance 1 and number 1 at distance 3, though 1 is the smaller value.
    std::sort(wanted.begin(), wanted.end(), [&](uint32_t a, uint32_t b) { return a - last < b - last; });
    uint32_t recovered = 0;
    for (uint32_t n : wanted) {
      auto again = Republish(sub_id, n);
      if (!again) {
        // last_sequence_ still stands at the last message handed over, so what follows it shows up
        // as a gap again with the next response.
        if (!Connected() || life_.Done()) return;  // kept by the server for the next connection
        options_.log.Debug("opcua republish failed", {{"sequence", n}, {"error", again.error()}});
        continue;
      }
      // False means the subscription has ended and left the map, so there is nothing more to fetch
      // or acknowledge for it.
      if (!Deliver(*sub, sub_id, *again)) return;
      handed_over(n);
      ++recovered;
    }
    if (recovered < missing) {
      options_.log.Warn("opcua notifications lost", {{"endpoint", options_.endpoint_url},
                                                     {"subscription", sub_id},
                                                     {"messages", missing - recovered}});
    }
    if (keep_alive) {
      std::lock_guard lock(sub->mu_);
      // The gap is dealt with, so later keep-alives must not report it again. The mark stops at
      // seq - 1 because seq itself is still to come and would otherwise pass for a repeated
      // message.
      sub->last_sequence_ = seq - 1;
    }
  }
  if (keep_alive) return;
  if (!Deliver(*sub, sub_id, data)) return;
  handed_over(seq);
}

// Fetches one message again, on the publish thread and bound only to life_. The result has the
// same form as the data of a publish response, so Deliver takes either.
base::Result<std::vector<ExtensionObject>> Client::Republish(uint32_t sub_id, uint32_t sequence) {
  auto fields = Service(life_, id::kRepublishRequest, id::kRepublishResponse, [&](Writer& w) {
    w.UInt32(sub_id);
    w.UInt32(sequence);
  });
  if (!fields) return std::unexpected(fields.error());
  Reader r(*fields);
  (void)r.UInt32();
  (void)r.DateTime();
  auto data = DecodeNotificationData(r);
  if (auto st = r.Check("republish response"); !st) return std::unexpected(st.error());
  return data;
}

// Turns each notification of a known type into one queue entry. False tells the caller that the
// subscription has ended and that it must stop. Push waits while the queue is full, so a slow
// consumer holds up the publish loop, and with it the other subscriptions.
bool Client::Deliver(Subscription& sub, uint32_t sub_id, const std::vector<ExtensionObject>& data) {
  for (const ExtensionObject& eo : data) {
    Reader b(eo.body);
    Notification n;
    n.subscription_id = sub_id;
    switch (eo.type_id.numeric) {
      case id::kDataChangeNotification:
        n.kind = Notification::Kind::kDataChange;
        n.items = b.Array<MonitoredItemNotification>([](Reader& r) {
          MonitoredItemNotification m;
          m.client_handle = r.UInt32();
          m.value = r.DataValue();
          return m;
        });
        break;
      case id::kStatusChangeNotification:
        n.kind = Notification::Kind::kStatusChange;
        n.status = b.UInt32();
        break;
      case id::kEventNotificationList:
        n.kind = Notification::Kind::kEvent;
        break;
      default:
        // This continues the for loop, not the switch: an object of another type yields no entry.
        continue;
    }
    if (!b.Ok()) {
      // Starts again from an empty notification, so that half-decoded items or a doubtful status
      // do not go out with the error.
      n = Notification{};
      n.kind = Notification::Kind::kError;
      n.subscription_id = sub_id;
      n.error = base::Error(fmt::format("decode notification: {}", b.ErrorText()));
    }
    // Worked out before the push, because n is moved from there.
    bool dead = n.kind == Notification::Kind::kStatusChange && IsBad(n.status);
    sub.queue_->Push(life_, std::move(n));
    if (dead) {
      // The server ended the subscription (its lifetime ran out).
      std::lock_guard lock(mu_);
      subscriptions_.erase(sub_id);
      // The status change was queued before this close, and Pop drains a closed queue, so the
      // consumer still learns why it ended.
      sub.queue_->Close();
      return false;
    }
  }
  return true;
}

}  // namespace opcua
