#include "dunmarrow/src/actor/scheduler.h"

namespace dunmarrow::actor {

Scheduler::Scheduler() : thread_([this] { Loop(); }) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

uint64_t Scheduler::At(SteadyClock::time_point when, Action fn) {
  uint64_t id;
  bool earliest;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    due_.emplace(id, when);
  }
  if (earliest) cv_.notify_one();
  return id;
}

bool Scheduler::Cancel(uint64_t id) {
  Action dropped;  // destroyed outside the lock: it may own anything
  std::lock_guard lock(mu_);
  auto it = due_.find(id);
  if (it == due_.end()) return false;
  auto q = queue_.find({it->second, id});
  dropped = std::move(q->second);
  queue_.erase(q);
  due_.erase(it);
  return true;
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    // A copy: the entry may be cancelled while the wait has the lock released.
    const SteadyClock::time_point when = first->first.first;
    if (SteadyClock::now() < when) {
      cv_.wait_until(lock, when);
      continue;
    }
    Action fn = std::move(first->second);
    due_.erase(first->first.second);
    queue_.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  // Drop pending actions outside the lock: their captures may reach back.
  auto pending = std::move(queue_);
  lock.unlock();
}

}  // namespace dunmarrow::actor
