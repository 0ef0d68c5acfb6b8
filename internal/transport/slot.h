// A one-slot hand-over between tasks: Set never blocks and the first value
// wins; Wait blocks until there is a value or the context ends, and a value
// set after that is refused. The setter must hold the slot (a shared_ptr)
// for the length of Set: the waiter is woken after the lock is released, so
// that it does not wake only to wait for the setter's lock, and may have
// dropped its own hold by then.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace transport {

template <class T>
class Slot {
 public:
  // False when the slot already held a value or its waiter has given up.
  bool Set(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_ || abandoned_) return false;
      value_.emplace(std::move(value));
      set_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    return true;
  }

  // Whether a value was set; for a waiter that spins before it waits.
  bool Ready() const { return set_.load(std::memory_order_acquire); }

  // The value, or nullopt when ctx ended first.
  std::optional<T> Wait(const base::Context& ctx) {
    if (Ready()) {
      std::lock_guard lock(mu_);
      return std::move(*value_);
    }
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value() || ctx.Done(); });
    if (!value_) {
      abandoned_ = true;  // a value set from now on would never be taken
      return std::nullopt;
    }
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  std::atomic<bool> set_{false};  // value_ was set; read while spinning
  bool abandoned_ = false;
};

}  // namespace transport
