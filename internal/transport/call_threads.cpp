/*
 * Hands each job to an idle thread or starts a new one. A thread that finishes a job lists a
 * Waiter from its own stack in waiting_; Run removes that entry as it fills it, so a waiter gets
 * one job at a time. The mutex guards the list, the handover and the closing flag.
 */
#include "internal/transport/call_threads.h"

#include <algorithm>

namespace transport {

CallThreads::~CallThreads() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (Waiter* w : waiting_) w->cv.notify_one();
  }
  threads_.JoinAll();
}

void CallThreads::Run(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (!waiting_.empty()) {
      Waiter* w = waiting_.back();
      waiting_.pop_back();
      w->job = std::move(job);
      w->has_job.store(true, std::memory_order_release);
      // Under the lock: a waiter leaves only through it, so w is still there.
      w->cv.notify_one();
      return;
    }
  }
  threads_.Spawn([this, job = std::move(job)]() mutable { serve(std::move(job)); });
}

void CallThreads::serve(std::function<void()> job) {
  Waiter w;
  for (;;) {
    job();
    job = nullptr;  // what the job held goes now, not when the next one comes
    if (!awaitJob(w)) return;
    std::lock_guard lock(mu_);
    job = std::move(w.job);
    w.has_job.store(false, std::memory_order_relaxed);
  }
}

bool CallThreads::awaitJob(Waiter& w) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    waiting_.push_back(&w);
  }
  spinners_.SpinFor(kSpinFor, [&] { return w.has_job.load(std::memory_order_acquire); });

  std::unique_lock lock(mu_);
  w.cv.wait_for(lock, kIdleFor, [&] { return w.has_job.load(std::memory_order_relaxed) || closing_; });
  // A job handed over just as the wait ends still has to run, and Run has already taken w off the
  // list, so the erase below must not be reached.
  if (w.has_job.load(std::memory_order_relaxed)) return true;
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &w));
  return false;
}

}  // namespace transport
