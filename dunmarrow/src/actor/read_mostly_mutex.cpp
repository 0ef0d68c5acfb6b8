#include "dunmarrow/src/actor/read_mostly_mutex.h"

#include <sched.h>

namespace dunmarrow::actor {

unsigned ReadMostlyMutex::ThreadSlot() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

void ReadMostlyMutex::lock_shared() {
  Slot& s = slots_[ThreadSlot()];
  for (;;) {
    // Sequentially consistent with lock(): either the writer sees this
    // reader's mark, or this reader sees the writer's flag and steps back.
    s.readers.fetch_add(1);
    if (!writing_.load()) return;
    s.readers.fetch_sub(1, std::memory_order_release);
    while (writing_.load(std::memory_order_acquire)) sched_yield();
  }
}

void ReadMostlyMutex::lock() {
  writers_.lock();
  writing_.store(true);
  for (Slot& s : slots_) {
    while (s.readers.load() != 0) sched_yield();
  }
}

void ReadMostlyMutex::unlock() {
  writing_.store(false, std::memory_order_release);
  writers_.unlock();
}

}  // namespace dunmarrow::actor
