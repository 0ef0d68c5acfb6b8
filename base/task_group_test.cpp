#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace base {
namespace {

using namespace std::chrono_literals;

// Sets its flag only after a pause in its destructor, so a group that counts
// a task finished before its closure is gone lets the test see false.
struct SlowRelease {
  explicit SlowRelease(std::atomic<bool>* released) : released(released) {}
  ~SlowRelease() {
    std::this_thread::sleep_for(30ms);
    released->store(true);
  }
  std::atomic<bool>* released;
};

TEST(TaskGroup, JoinAllWaitsUntilTheClosureIsDestroyed) {
  std::atomic<bool> released{false};
  TaskGroup group;
  auto holder = std::make_shared<SlowRelease>(&released);
  group.Spawn([holder = std::move(holder)] {});
  group.JoinAll();
  EXPECT_TRUE(released.load());
}

TEST(TaskGroup, JoinAllAlsoWaitsForTasksSpawnedMeanwhile) {
  std::atomic<int> ran{0};
  TaskGroup group;
  group.Spawn([&] {
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 3; ++i) {
      group.Spawn([&] {
        std::this_thread::sleep_for(10ms);
        ran.fetch_add(1);
      });
    }
    ran.fetch_add(1);
  });
  group.JoinAll();
  EXPECT_EQ(ran.load(), 4);
}

}  // namespace
}  // namespace base
