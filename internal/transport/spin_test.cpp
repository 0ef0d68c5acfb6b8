#include "internal/transport/spin.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool PinToCPU(pthread_t thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

// A spinner whose core another thread wants (a busy machine) gives up at
// its first long turn instead of handing the core back and forth for the
// rest of its time. Here the spinner and a thread that never sleeps share
// one core.
TEST(SpinFor, StopsWhenAnotherThreadWantsTheCore) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  std::atomic<bool> stop{false};
  std::atomic<bool> hogging{false};
  std::thread spinner([&] {
    if (!PinToCPU(pthread_self(), cpu)) GTEST_SKIP() << "cannot pin threads here";
    std::thread hog([&] {
      PinToCPU(pthread_self(), cpu);
      hogging = true;
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
    while (!hogging.load()) std::this_thread::yield();
    const auto start = Clock::now();
    EXPECT_FALSE(SpinFor(10s, [] { return false; }));
    EXPECT_LT(Clock::now() - start, 5s) << "spun on while another thread wanted the core";
    stop = true;
    hog.join();
  });
  spinner.join();
}

}  // namespace
}  // namespace transport
