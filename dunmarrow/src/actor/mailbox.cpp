#include "dunmarrow/src/actor/mailbox.h"

#include <algorithm>

namespace dunmarrow::actor {

void WakeSignal::Offer() {
  {
    std::lock_guard lock(mu_);
    if (token_) return;
    token_ = true;
  }
  cv_.notify_one();
}

void WakeSignal::Shut() {
  {
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return token_ || shut_; });
  if (token_) {
    token_ = false;
    return true;
  }
  return false;
}

bool WakeSignal::TokenPending() const {
  std::lock_guard lock(mu_);
  return token_;
}

Mailbox::Mailbox(int64_t capacity) : max_(capacity <= 0 ? 16 : capacity) {
  queue_.reserve(static_cast<size_t>(std::min<int64_t>(max_, 16)));
}

const char* Mailbox::Enqueue(Message m) {
  bool was_empty;
  {
    std::lock_guard lock(mu_);
    if (closed_) return kRejectedStopped;
    int64_t depth = static_cast<int64_t>(queue_.size() - head_);
    if (depth >= max_) return kRejectedFull;
    was_empty = depth == 0;
    queue_.push_back(std::move(m));
    // The token is offered under the lock so that a concurrent take cannot
    // slip between the append and the offer and leave a message unnoticed.
    if (was_empty) notify_.Offer();
  }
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
  out = std::move(queue_[head_]);
  queue_[head_] = Message{};  // release the payload now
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
    queue_[head_ + i] = Message{};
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
