// Subscriptions: the bounded queue their notifications arrive on, and the
// handle through which their monitored items are created and the
// subscription is cancelled.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/opcua/messages.h"

namespace opcua {

class Client;

struct Notification {
  enum class Kind { kDataChange, kStatusChange, kEvent, kError };
  Kind kind = Kind::kDataChange;
  uint32_t subscription_id = 0;
  std::vector<MonitoredItemNotification> items;  // kDataChange
  uint32_t status = 0;                           // kStatusChange
  std::optional<base::Error> error;              // kError
};
std::string_view NotificationKindName(Notification::Kind k);  // "DataChange", ...

// A bounded queue between the client's publish loop and one consumer. It is
// closed when its subscription ends (deleted, expired on the server, the
// client closed, or not recoverable after a reconnection).
class NotificationQueue {
 public:
  explicit NotificationQueue(size_t capacity = 32) : capacity_(capacity) {}

  // Waits while the queue is full; false when it is closed or ctx ends.
  bool Push(const base::Context& ctx, Notification n);
  // The next entry, or nullopt once the queue is closed and empty; the
  // context's error when ctx ends first.
  base::Result<std::optional<Notification>> Pop(const base::Context& ctx);
  void Close();
  bool Closed() const;
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Notification> items_;
  bool closed_ = false;
};

struct SubscriptionParameters {
  double publishing_interval_ms = 500;
  uint32_t lifetime_count = 10000;
  uint32_t max_keep_alive_count = 3000;
  uint32_t max_notifications_per_publish = 10000;
  uint8_t priority = 0;
  bool publishing_enabled = true;
};

class Subscription {
 public:
  uint32_t Id() const;
  const std::shared_ptr<NotificationQueue>& Queue() const { return queue_; }
  // The parameters as the server revised them.
  SubscriptionParameters Revised() const;

  // Creates the items in one request; results come in request order. The
  // items are remembered so a reconnection can create them again.
  base::Result<std::vector<MonitoredItemCreateResult>> Monitor(
      const base::Context& ctx, std::vector<MonitoredItemCreateRequest> items,
      TimestampsToReturn timestamps = TimestampsToReturn::kBoth);
  // Deletes the subscription on the server and closes its queue.
  base::Status Cancel(const base::Context& ctx);

 private:
  friend class Client;
  Subscription(std::weak_ptr<Client> client, SubscriptionParameters params, std::shared_ptr<NotificationQueue> q)
      : client_(std::move(client)), params_(params), queue_(std::move(q)) {}

  std::weak_ptr<Client> client_;
  const SubscriptionParameters params_;
  const std::shared_ptr<NotificationQueue> queue_;
  mutable std::mutex mu_;
  uint32_t id_ = 0;
  SubscriptionParameters revised_;
  // The sequence number of the last notification message handed to the
  // queue (0 before the first): a later number that skips some shows
  // messages the server sent that never arrived. Publish thread only.
  uint32_t last_sequence_ = 0;
  std::vector<MonitoredItemCreateRequest> items_;
  TimestampsToReturn timestamps_ = TimestampsToReturn::kBoth;
};

}  // namespace opcua
