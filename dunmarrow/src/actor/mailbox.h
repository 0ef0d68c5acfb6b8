// Mailbox: an actor's bounded first-in-first-out queue of messages.
//
// Many threads enqueue; only the actor's own thread dequeues. A full mailbox
// refuses at once and never drops what is already queued. A wake token is
// offered whenever the queue goes from empty to non-empty and after every
// take that leaves messages behind; at most one token is ever pending, so a
// burst of sends costs the actor one wake-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dunmarrow/src/actor/message.h"

namespace dunmarrow::actor {

// A one-slot wake signal that can also be shut for good (the actor's
// context ended). Offer never blocks, and costs an atomic exchange unless
// the waiter is actually asleep.
class WakeSignal {
 public:
  void Offer();
  void Shut();
  // Blocks until a token is pending (consumes it, returns true) or the
  // signal is shut (returns false). When both hold, either may win.
  bool Wait();
  bool TokenPending() const { return token_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> token_{false};
  std::atomic<bool> shut_{false};
  std::atomic<bool> sleeping_{false};
};

class Mailbox {
 public:
  // capacity 0 or less means 16.
  explicit Mailbox(int64_t capacity);

  // kAccepted, kRejectedFull or kRejectedStopped; depth_after, when given,
  // receives the depth once the attempt is done.
  const char* Enqueue(Message m, int64_t* depth_after = nullptr);
  bool Dequeue(Message& out);
  // Up to n (at least 1) messages in arrival order; empty when none.
  std::vector<Message> DequeueBatch(int64_t n);
  int64_t Depth() const;
  int64_t Capacity() const { return max_; }
  void Close();
  WakeSignal& Notify() { return notify_; }

  // Storage slots in use, consumed ones included (for tests of compaction).
  size_t StorageSize() const;

 private:
  void ResetOrCompactLocked();

  mutable std::mutex mu_;
  std::vector<Message> queue_;
  size_t head_ = 0;
  const int64_t max_;
  bool closed_ = false;
  WakeSignal notify_;
};

}  // namespace dunmarrow::actor
