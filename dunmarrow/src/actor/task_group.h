// TaskGroup: threads the runtime starts for work of unknown length (actor
// loops, stop hooks, publish deliveries). Finished threads are joined as new
// ones start, and JoinAll waits for the rest, so no thread outlives the
// runtime that started it.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace dunmarrow::actor {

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

}  // namespace dunmarrow::actor
