#include "base/task_group.h"

#include <vector>

namespace base {

void TaskGroup::Spawn(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done && (*it)->thread.joinable()) {
        finished.push_back(std::move((*it)->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto task = std::make_shared<Task>();
    tasks_.push_back(task);
    task->thread = std::thread([this, task, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what the task captured goes before it counts as done
      std::lock_guard lock(mu_);
      task->done = true;
    });
  }
  // A finished thread has only its return left: joining it never waits on
  // user code.
  for (auto& t : finished) t.join();
}

void TaskGroup::JoinAll() {
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if ((*it)->thread.joinable()) {
          all.push_back(std::move((*it)->thread));
          ++it;
        } else if ((*it)->done) {
          it = tasks_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (all.empty()) return;
    for (auto& t : all) t.join();
  }
}

}  // namespace base
