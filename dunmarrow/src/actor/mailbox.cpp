#include "dunmarrow/src/actor/mailbox.h"

#include <algorithm>

namespace dunmarrow::actor {

void WakeSignal::Offer() {
  if (token_.exchange(true)) return;  // one already pending
  // Sequentially consistent with Wait's store of sleeping_: either the waiter
  // sees the token before it sleeps, or we see it asleep and wake it.
  if (sleeping_.load()) {
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }
}

void WakeSignal::Shut() {
  shut_.store(true);
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

bool WakeSignal::Wait() {
  // A short spin catches the next message of a busy sender without the cost
  // of sleeping and being woken.
  for (int i = 0; i < 256; ++i) {
    if (token_.load(std::memory_order_relaxed) && token_.exchange(false)) return true;
    if (shut_.load(std::memory_order_relaxed)) break;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  std::unique_lock lock(mu_);
  sleeping_.store(true);
  cv_.wait(lock, [&] { return token_.load() || shut_.load(); });
  sleeping_.store(false);
  return token_.exchange(false);
}

Mailbox::Mailbox(int64_t capacity) : max_(capacity <= 0 ? 16 : capacity) {
  queue_.reserve(static_cast<size_t>(std::min<int64_t>(max_, 16)));
}

const char* Mailbox::Enqueue(Message m, int64_t* depth_after) {
  std::lock_guard lock(mu_);
  int64_t depth = static_cast<int64_t>(queue_.size() - head_);
  if (depth_after) *depth_after = depth;
  if (closed_) return kRejectedStopped;
  if (depth >= max_) return kRejectedFull;
  queue_.push_back(std::move(m));
  if (depth_after) *depth_after = depth + 1;
  // The token is offered under the lock so that a concurrent take cannot
  // slip between the append and the offer and leave a message unnoticed.
  if (depth == 0) notify_.Offer();
  return kAccepted;
}

void Mailbox::ResetOrCompactLocked() {
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  } else if (head_ > 64 && 2 * head_ >= queue_.size()) {
    std::move(queue_.begin() + static_cast<ptrdiff_t>(head_), queue_.end(), queue_.begin());
    queue_.resize(queue_.size() - head_);
    head_ = 0;
  }
}

bool Mailbox::Dequeue(Message& out) {
  std::lock_guard lock(mu_);
  if (head_ == queue_.size()) return false;
  // Moving out leaves the slot without its payload, so it is released now.
  out = std::move(queue_[head_]);
  ++head_;
  ResetOrCompactLocked();
  if (head_ < queue_.size()) notify_.Offer();
  return true;
}

std::vector<Message> Mailbox::DequeueBatch(int64_t n) {
  if (n <= 0) n = 1;
  std::vector<Message> out;
  std::lock_guard lock(mu_);
  size_t depth = queue_.size() - head_;
  if (depth == 0) return out;
  size_t count = std::min(depth, static_cast<size_t>(n));
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(std::move(queue_[head_ + i]));
  }
  head_ += count;
  ResetOrCompactLocked();
  if (head_ < queue_.size()) notify_.Offer();
  return out;
}

int64_t Mailbox::Depth() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(queue_.size() - head_);
}

void Mailbox::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

size_t Mailbox::StorageSize() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace dunmarrow::actor
