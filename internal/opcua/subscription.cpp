#include "internal/opcua/subscription.h"

namespace opcua {

std::string_view NotificationKindName(Notification::Kind k) {
  switch (k) {
    case Notification::Kind::kDataChange: return "DataChange";
    case Notification::Kind::kStatusChange: return "StatusChange";
    case Notification::Kind::kEvent: return "Event";
    case Notification::Kind::kError: return "Error";
  }
  return "Unknown";
}

bool NotificationQueue::Push(const base::Context& ctx, Notification n) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
  if (closed_ || ctx.Done()) return false;
  items_.push_back(std::move(n));
  cv_.notify_all();
  return true;
}

base::Result<std::optional<Notification>> NotificationQueue::Pop(const base::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.Done(); });
  if (!items_.empty()) {
    Notification n = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return n;
  }
  if (closed_) return std::optional<Notification>();
  return std::unexpected(*ctx.Err());
}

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

}  // namespace opcua
