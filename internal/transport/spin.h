// Brief busy-waiting, for hand-overs whose other side usually comes within
// microseconds: a thread that sleeps on a condition variable or in epoll is
// woken late (tens of microseconds here, more on a busy machine), one that
// spins sees the change at once. Spinning costs a core for its length, so it
// is short, and a SpinGate lets only a few threads do it at a time.
//
// Thread rules: SpinGate may be shared by any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace transport {

// One turn of a spin: gives the core to any other thread that is ready to
// run, so that a spinner never keeps the thread it waits for off the CPU
// on a busy machine.
inline void CPURelax() { std::this_thread::yield(); }

// A turn that took longer than this gave the core to another thread for a
// while: the machine is busy. A turn that finds the core wanted may not get
// it back for milliseconds (a time slice of whatever runs there), where a
// sleeping thread is woken within microseconds, so a spinner that loses its
// core stops spinning and sleeps. A turn on a free core takes about a
// microsecond.
inline constexpr auto kLostCore = std::chrono::microseconds(100);

// One turn of a spin; false when it lost the core (see kLostCore).
inline bool SpinTurn() {
  const auto before = std::chrono::steady_clock::now();
  CPURelax();
  return std::chrono::steady_clock::now() - before <= kLostCore;
}

// Spins until ready() holds, d has passed or a turn lost the core; returns
// ready().
template <class Ready>
bool SpinFor(std::chrono::steady_clock::duration d, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until || !SpinTurn()) return ready();
  }
  return true;
}

// Lets at most max threads spin at once; the others wait at once.
class SpinGate {
 public:
  explicit SpinGate(int max) : max_(max) {}

  // A place to spin in, held until destroyed; empty when all were taken.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (gate_ != nullptr) gate_->in_.fetch_sub(1, std::memory_order_relaxed);
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class SpinGate;
    explicit Place(SpinGate* gate) : gate_(gate) {}
    SpinGate* gate_ = nullptr;
  };

  Place TryEnter() {
    if (in_.fetch_add(1, std::memory_order_relaxed) >= max_) {
      in_.fetch_sub(1, std::memory_order_relaxed);
      return {};
    }
    return Place(this);
  }

  // Spins like SpinFor when a place is free, else returns ready() at once.
  template <class Ready>
  bool SpinFor(std::chrono::steady_clock::duration d, Ready ready) {
    const Place place = TryEnter();
    if (!place) return ready();
    return transport::SpinFor(d, ready);
  }

 private:
  const int max_;
  std::atomic<int> in_{0};
};

}  // namespace transport
