// CallThreads: the threads that run the link's inbound calls. Every job
// starts at once, never behind another: on a thread that has finished its
// last job and waits for the next, or else on a new one. Reusing threads
// matters for speed: a new thread costs tens of microseconds to start, and
// a handler's first run on it more again (allocator arenas, thread-local
// caches), against a few microseconds for a whole short call.
//
// A thread that has run a job spins briefly for the next one before it
// sleeps (calls tend to come in streams, and a sleeping thread wakes late),
// and ends once it has waited kIdleFor without one.
//
// Thread rules: Run may be called from any thread, a job's included; the
// destructor from any thread but a job's, and it waits for every job.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base/task_group.h"
#include "internal/transport/spin.h"

namespace transport {

class CallThreads {
 public:
  static constexpr auto kIdleFor = std::chrono::seconds(10);
  static constexpr auto kSpinFor = std::chrono::microseconds(200);
  static constexpr int kMaxSpinning = 2;  // threads spinning at once; the others sleep

  CallThreads() = default;
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  void Run(std::function<void()> job);

 private:
  struct Waiter {
    std::function<void()> job;          // set under mu_
    std::atomic<bool> has_job{false};  // job was set; read while spinning
    std::condition_variable cv;
  };
  void serve(std::function<void()> job);
  bool awaitJob(Waiter& w);

  std::mutex mu_;
  std::vector<Waiter*> waiting_;  // the most recently idle last: its caches are the warmest
  bool closing_ = false;
  SpinGate spinners_{kMaxSpinning};
  base::TaskGroup threads_;
};

}  // namespace transport
