// Cancellation and deadlines for blocking calls.
//
// A Context is a cheap, copyable handle. Background() never ends. Derived
// contexts (WithCancel, WithDeadline, WithTimeout) end when cancelled, when
// their deadline passes, or when their parent ends, whichever comes first.
// Done() never blocks; Wait*() block; OnDone() lets asynchronous code (Asio
// timers, sockets) react to the end without polling.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

// The causes a context ends with.
const Error& ContextCanceled();          // "context canceled"
const Error& ContextDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  bool Done() const;
  // The cause once ended (ContextCanceled() or ContextDeadlineExceeded()).
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time until the deadline (zero when past); nullopt without a deadline.
  std::optional<Clock::duration> Remaining() const;

  void Wait() const;
  // Both return true when the context has ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the context ends: at once here when it already has, else
  // on the thread that ends it; fn must be quick and must not block. Stop (or
  // the destructor) removes fn, or waits for it when it runs on another thread.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { Stop(); }
    // True when fn was removed before it ran.
    bool Stop();

   private:
    friend class Context;
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static Context Derive(const Context& parent, std::optional<Clock::time_point> deadline);
  // OnDone; needs_timer false leaves the deadline's timer to whoever else
  // needs it.
  Registration onDone(std::function<void()> fn, bool needs_timer) const;

  std::shared_ptr<State> state_;  // null for Background()
};

// The second member cancels the new context (and its children); it may be
// called any number of times from any thread.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace base
