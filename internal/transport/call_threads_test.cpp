#include "internal/transport/call_threads.h"

#include <future>
#include <latch>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace transport {
namespace {

using namespace std::chrono_literals;

// However many jobs block, the next one still starts: none waits behind
// another, whether it gets a fresh thread or one that has finished a job.
TEST(CallThreads, EveryJobStartsAtOnce) {
  CallThreads threads;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    constexpr int kJobs = 8;
    std::latch all_started(kJobs);
    std::latch finished(kJobs);
    for (int i = 0; i < kJobs; ++i) {
      threads.Run([&] {
        all_started.arrive_and_wait();  // only returns once every job runs
        finished.count_down();
      });
    }
    finished.wait();
  }
}

// A thread that finished its job takes the next one, and lets go of what the
// job held as soon as the job is done.
TEST(CallThreads, FinishedThreadTakesTheNextJobAndDropsTheLast) {
  CallThreads threads;
  auto held = std::make_shared<int>(1);
  std::promise<std::thread::id> first;
  threads.Run([held, &first] { first.set_value(std::this_thread::get_id()); });
  const auto first_id = first.get_future().get();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (held.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(held.use_count(), 1) << "the finished job's captures are gone";

  std::this_thread::sleep_for(20ms);  // the thread is waiting by now
  std::promise<std::thread::id> second;
  threads.Run([&] { second.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(second.get_future().get(), first_id);
}

// Destruction waits for running jobs and ends waiting threads at once.
TEST(CallThreads, DestructionWaitsForJobsAndEndsIdleThreads) {
  std::atomic<bool> done{false};
  std::latch started(1);
  const auto t0 = std::chrono::steady_clock::now();
  {
    CallThreads threads;
    threads.Run([] {});
    threads.Run([&] {
      started.count_down();
      std::this_thread::sleep_for(50ms);
      done = true;
    });
    started.wait();
  }
  EXPECT_TRUE(done.load());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, CallThreads::kIdleFor / 2);
}

}  // namespace
}  // namespace transport
