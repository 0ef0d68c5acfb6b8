// Helpers shared by the runtime's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dunmarrow/src/actor/runtime.h"

namespace dunmarrow::actor::testing {

// Records every event; tests wait for the ones they expect.
class RecordingEmitter : public EventEmitter {
 public:
  void Emit(const Event& e) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::vector<Event> OfType(const std::string& type, const std::string& actor = "") const {
    std::vector<Event> out;
    for (const auto& e : Events()) {
      if (e.Type == type && (actor.empty() || e.ActorID == actor)) out.push_back(e);
    }
    return out;
  }

  // Waits (bounded, so a broken runtime fails instead of hanging) until pred
  // holds over the events so far.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pred(events_); });
  }

  bool WaitForCount(const std::string& type, const std::string& actor, size_t n) const {
    return WaitFor([&](const std::vector<Event>& evs) {
      size_t c = 0;
      for (const auto& e : evs) c += e.Type == type && (actor.empty() || e.ActorID == actor);
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

// A thread-safe log of what handlers saw.
template <class T>
class Collector {
 public:
  void Add(T v) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  std::vector<T> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  bool WaitSize(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<T> items_;
};

// A one-shot gate a handler can block on until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline Handler Ignore() {
  return [](const base::Context&, const std::any& s, const Message&) -> base::Result<std::any> { return s; };
}

}  // namespace dunmarrow::actor::testing
