/*
 * Runs the SQLite store against a real file in a temporary directory that is rebuilt for each
 * test. The tests cover values across apps and a reopen, rejected arguments and an ended context,
 * parallel writers, and a file that is no database.
 */
#include "internal/edgeapp/state_store.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace edgeapp {
namespace {

namespace fs = std::filesystem;

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("edgeapp_state_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "edge-app-state.sqlite3").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(StateStoreTest, SetGetDeleteAcrossAppsAndReopen) {
  auto s = SQLiteStateStore::Open(path_).value();
  EXPECT_FALSE(s->Get(ctx_, "a", "k").value().has_value());
  ASSERT_TRUE(s->Set(ctx_, "a", "k", "one").has_value());
  ASSERT_TRUE(s->Set(ctx_, "a", "k", "two").has_value());
  ASSERT_TRUE(s->Set(ctx_, "b", "k", "").has_value());
  EXPECT_EQ(s->Get(ctx_, "a", "k").value(), std::optional<std::string>("two"));
  EXPECT_EQ(s->Get(ctx_, "b", "k").value(), std::optional<std::string>(""));  // empty text is a value
  ASSERT_TRUE(s->Delete(ctx_, "a", "k").has_value());
  // Deleting a key that was never set succeeds as well.
  ASSERT_TRUE(s->Delete(ctx_, "a", "never").has_value());
  EXPECT_FALSE(s->Get(ctx_, "a", "k").value().has_value());
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_EQ(s->Get(ctx_, "b", "k").error().Text(), "state store is closed");

  // A database of an earlier run opens as it is.
  auto again = SQLiteStateStore::Open(path_).value();
  EXPECT_EQ(again->Get(ctx_, "b", "k").value(), std::optional<std::string>(""));
}

TEST_F(StateStoreTest, ArgumentsAndContextAreChecked) {
  auto s = SQLiteStateStore::Open(path_).value();
  EXPECT_EQ(s->Get(ctx_, "", "k").error().Text(), "edgeAppID is required");
  EXPECT_EQ(s->Set(ctx_, "a", "", "v").error().Text(), "key is required");
  EXPECT_EQ(s->Delete(ctx_, "a", "").error().Text(), "key is required");
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  // Nobody holds the mutex here, so the error comes from the context check acquire makes after
  // locking.
  EXPECT_TRUE(s->Set(ended, "a", "k", "v").error().Is(base::ContextCanceled()));
}

TEST_F(StateStoreTest, ConcurrentWritersAllLand) {
  auto s = SQLiteStateStore::Open(path_).value();
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the store outlives the threads,
    // which are joined below.
    ts.emplace_back([&, t] {
      // Keys do not overlap: thread 0 writes 0 to 49, thread 7 writes 700 to 749, 400 keys in all.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(s->Set(ctx_, "app", std::to_string(t * 100 + i), "v").has_value());
    });
  }
  for (auto& t : ts) t.join();
  // Looks up the last key of each thread, for example 749 for thread 7.
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(s->Get(ctx_, "app", std::to_string(t * 100 + 49)).value().has_value());
}

TEST_F(StateStoreTest, NotADatabaseFailsToOpen) {
  { std::ofstream(path_) << "this is not sqlite, not at all, definitely more than a header's worth of text"; }
  auto s = SQLiteStateStore::Open(path_);
  ASSERT_FALSE(s.has_value());
  // Both prefixes are accepted because SQLite may not read the file's header until the first
  // statement runs.
  EXPECT_TRUE(s.error().Text().starts_with("open state db: ") || s.error().Text().starts_with("migrate: "))
      << s.error().Text();
}

}  // namespace
}  // namespace edgeapp
