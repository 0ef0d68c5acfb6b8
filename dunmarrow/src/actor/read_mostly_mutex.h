// ReadMostlyMutex: a reader-writer lock for data read on every send and
// written rarely (the actor table). A reader marks itself in a counter of
// its own thread's slot, so readers on different threads touch different
// cache lines and never wait for each other; a writer raises a flag and
// waits until every slot is empty. With a shared_mutex every send would
// instead update the one lock word all senders share.
//
// Meets SharedMutex, so std::shared_lock and std::unique_lock work with it.
// A thread must not take the shared lock again while it holds it (a writer
// waiting in between would wait for it forever), nor lock for writing
// while it holds the shared lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace dunmarrow::actor {

class ReadMostlyMutex {
 public:
  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock_shared();
  void unlock_shared() { slots_[ThreadSlot()].readers.fetch_sub(1, std::memory_order_release); }
  void lock();
  void unlock();

 private:
  static constexpr unsigned kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<int64_t> readers{0};
  };
  // Threads take slots in turn; two threads that share one still exclude
  // writers correctly, they only share its cache line.
  static unsigned ThreadSlot();

  Slot slots_[kSlots];
  alignas(64) std::atomic<bool> writing_{false};
  std::mutex writers_;
};

}  // namespace dunmarrow::actor
