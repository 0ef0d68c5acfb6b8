// Scheduler: one thread that runs every delayed action of a runtime (timer
// sends, ask time-outs, cron wake-ups), so a thousand timers cost one
// thread, not a thousand. Actions run one at a time on that thread and must
// not block; the sends they make never do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace dunmarrow::actor {

class Scheduler {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using Action = std::function<void()>;

  Scheduler();
  // Stop, then the pending actions are dropped.
  ~Scheduler();
  // Ends the thread after the action it is running, if any; nothing runs
  // afterwards. That action may still call At (what it schedules is
  // dropped), so the scheduler must stay reachable until Stop returns.
  void Stop();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs fn once at when (at once when when has passed). Returns a handle
  // for Cancel; never 0.
  uint64_t At(SteadyClock::time_point when, Action fn);
  uint64_t After(SteadyClock::duration d, Action fn) { return At(SteadyClock::now() + d, std::move(fn)); }
  // True when the action was still pending and will not run.
  bool Cancel(uint64_t id);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t next_id_ = 1;
  std::map<std::pair<SteadyClock::time_point, uint64_t>, Action> queue_;
  std::unordered_map<uint64_t, SteadyClock::time_point> due_;
  std::thread thread_;
};

}  // namespace dunmarrow::actor
