// TaskGroup: threads an owner starts for work of unknown length (actor loops,
// stop hooks, the link's tasks). Finished threads are joined as new ones
// start, and JoinAll waits for the rest, so no thread outlives the owner that
// started it. A task counts as finished only once its closure, and all it
// captured, is destroyed. Spawn may be called from any thread, a task's own
// included; JoinAll from any thread but a task's (it would wait for itself).
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace base {

class TaskGroup {
 public:
  ~TaskGroup() { JoinAll(); }
  void Spawn(std::function<void()> fn);
  // Also joins tasks spawned while it waits.
  void JoinAll();

 private:
  struct Task {
    std::thread thread;
    bool done = false;  // set under mu_ as the thread's last act
  };

  std::mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_;
};

}  // namespace base
