#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

const Error& ContextCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ContextDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

namespace {
void ForgetDeadline(Context::Clock::time_point when, const Context::State* s);
}  // namespace

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  // Set once before the state is shared, so it is read without the lock.
  std::optional<Clock::time_point> deadline;
  // Mirrors err != nullopt, so the frequent Done() polls take no lock.
  std::atomic<bool> ended{false};
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // While End runs the callbacks: the id of the one running and the thread
  // running it, so that a registration stopped meanwhile on another thread
  // waits for it to finish rather than let it run on into freed objects.
  uint64_t running_id = 0;
  std::thread::id runner;
  // Our registration with the parent, dropped once we end.
  Registration parent_link;
  // Whether the deadline timer knows us. Polls and waits check the clock
  // themselves, so only a registered callback needs the timer to end us on
  // time; most contexts (a script run's, say) never have one.
  bool timer_armed = false;

  void End(const Error& cause) {
    Registration link;
    bool timed;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = cause;
      ended.store(true, std::memory_order_release);
      runner = std::this_thread::get_id();
      link = std::move(parent_link);
      timed = timer_armed;
    }
    cv.notify_all();
    if (timed) ForgetDeadline(*deadline, this);
    // One at a time, so a registration stopped before its turn never runs.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) {
          running_id = 0;
          break;
        }
        auto it = callbacks.begin();
        running_id = it->first;
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      fn = nullptr;
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      cv.notify_all();
    }
    // link's destructor removes us from the parent's callbacks.
  }
};

namespace {

// One thread ends every context whose deadline passes and that has an OnDone()
// callback, so those fire for deadlines too. States are held weakly: a context
// nobody holds is forgotten, and one that ends before its deadline takes itself
// off the queue. The thread is woken only for a deadline earlier than the one
// it sleeps until: a stream of contexts that each end long before their
// deadline (a call's answer, given seconds to be written and written in
// microseconds) costs it no wake-ups, and their makers no wait for its lock.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives all contexts
    return *t;
  }

  void Add(Context::Clock::time_point when, const std::shared_ptr<Context::State>& s) {
    std::lock_guard lock(mu_);
    queue_.emplace(when, Entry{s.get(), s});
    if (when < wake_at_) {
      wake_at_ = when;
      cv_.notify_one();
    }
  }

  void Forget(Context::Clock::time_point when, const Context::State* s) {
    std::lock_guard lock(mu_);
    auto [it, end] = queue_.equal_range(when);
    for (; it != end; ++it) {
      if (it->second.state == s) {
        queue_.erase(it);
        return;
      }
    }
  }

 private:
  struct Entry {
    const Context::State* state;  // identifies the entry; never dereferenced
    std::weak_ptr<Context::State> weak;
  };

  DeadlineTimer() { std::thread([this] { Loop(); }).detach(); }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        wake_at_ = Context::Clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.begin()->first;
      if (Context::Clock::now() < when) {
        wake_at_ = when;
        cv_.wait_until(lock, when);
        continue;
      }
      auto s = queue_.begin()->second.weak.lock();
      queue_.erase(queue_.begin());
      if (!s) continue;
      // Awake: whatever is added meanwhile is seen once the lock is back.
      wake_at_ = Context::Clock::time_point::min();
      lock.unlock();
      s->End(ContextDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, Entry> queue_;
  // When the thread wakes next by itself; min while it is awake.
  Context::Clock::time_point wake_at_ = Context::Clock::time_point::min();
};

void ForgetDeadline(Context::Clock::time_point when, const Context::State* s) { DeadlineTimer::Get().Forget(when, s); }

}  // namespace

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!state_) return false;
  if (state_->ended.load(std::memory_order_acquire)) return true;
  if (!state_->deadline || Clock::now() < *state_->deadline) return false;
  state_->End(ContextDeadlineExceeded());
  return true;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) return state_->err;
    if (!state_->deadline || Clock::now() < *state_->deadline) return std::nullopt;
  }
  state_->End(ContextDeadlineExceeded());
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

void Context::Wait() const {
  if (!state_) {
    // Background never ends: block for good, as a caller asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  WaitUntil(Clock::time_point::max());
}

bool Context::WaitFor(Clock::duration d) const {
  auto now = Clock::now();
  auto until = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  return WaitUntil(until);
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  {
    std::unique_lock lock(state_->mu);
    auto limit = state_->deadline && *state_->deadline < t ? *state_->deadline : t;
    while (!state_->err && Clock::now() < limit) {
      if (limit == Clock::time_point::max()) {
        state_->cv.wait(lock);
      } else {
        state_->cv.wait_until(lock, limit);
      }
    }
    if (state_->err) return true;
  }
  return Done();
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool Context::Registration::Stop() {
  auto s = state_.lock();
  state_.reset();
  if (!s || id_ == 0) return false;
  const uint64_t id = std::exchange(id_, 0);
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(id) > 0) return true;
  // Running now: wait for it, unless it is this thread that runs it.
  if (s->runner != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return s->running_id != id; });
  }
  return false;
}

Context::Registration Context::OnDone(std::function<void()> fn) const { return onDone(std::move(fn), true); }

Context::Registration Context::onDone(std::function<void()> fn, bool needs_timer) const {
  Registration reg;
  if (!state_) return reg;  // never ends
  bool ended;
  bool arm_timer = false;
  {
    std::lock_guard lock(state_->mu);
    ended = state_->err.has_value();
    if (!ended) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      arm_timer = needs_timer && state_->deadline && !std::exchange(state_->timer_armed, true);
    }
  }
  if (arm_timer) DeadlineTimer::Get().Add(*state_->deadline, state_);
  if (ended) {
    fn();
  } else if (state_->deadline && Clock::now() >= *state_->deadline) {
    state_->End(ContextDeadlineExceeded());
  }
  return reg;
}

Context Context::Derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  s->deadline = deadline;
  Context child(s);
  std::weak_ptr<State> weak = s;
  std::weak_ptr<State> weak_parent = parent.state_;
  // The child's deadline is never later than the parent's, so the parent's
  // deadline needs no timer for the child's sake: by then the child's own
  // has passed, which its polls and waits see, and which its own timer
  // serves once it has a callback. Deriving a context with a deadline (a
  // script's budget, say) then files nothing with the timer.
  auto link = parent.onDone([weak, weak_parent] {
    auto c = weak.lock();
    auto p = weak_parent.lock();
    if (!c || !p) return;
    std::optional<Error> cause;
    {
      std::lock_guard lock(p->mu);
      cause = p->err;
    }
    c->End(cause ? *cause : ContextCanceled());
  }, /*needs_timer=*/false);
  {
    std::lock_guard lock(s->mu);
    if (!s->err) s->parent_link = std::move(link);
  }
  return child;
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  Context c = Context::Derive(parent, std::nullopt);
  std::weak_ptr<Context::State> weak = c.state_;
  return {c, [weak] {
            if (auto s = weak.lock()) s->End(ContextCanceled());
          }};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  Context c = Context::Derive(parent, deadline);
  std::weak_ptr<Context::State> weak = c.state_;
  return {c, [weak] {
            if (auto s = weak.lock()) s->End(ContextCanceled());
          }};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace base
