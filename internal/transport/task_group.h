// Detached tasks that an owner can wait for before it goes away.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace transport {

class TaskGroup {
 public:
  ~TaskGroup() { WaitAll(); }

  void Spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      if (--running_ == 0) cv_.notify_all();
    }).detach();
  }

  void WaitAll() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace transport
