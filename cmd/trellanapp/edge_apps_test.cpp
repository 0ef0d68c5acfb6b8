/*
 * Checks the drop warning of the edge-app publisher and the renaming of files left under an
 * earlier name. Both tests judge the outcome by captured log lines, and the renaming test also
 * looks at the disk. The publisher runs over an outbox that does nothing and without a sender,
 * which stands for a link that is down.
 */
#include "cmd/trellanapp/edge_apps.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/outbox/noop_outbox.h"
#include "tarnwick/trellan/v1/wire.pb.h"

namespace trellanapp {
namespace {

namespace fs = std::filesystem;
namespace v1 = tarnwick::trellan::v1;

struct Lines {
  std::vector<std::string> all;
  // The logger keeps a pointer to this object, so a Lines must stay in place and outlive whatever
  // logs through it. The tests declare it before the publisher for that reason.
  base::Logger Logger() {
    return base::Logger::ToFunction([this](std::string_view l) { all.emplace_back(l); }, base::LogLevel::kDebug);
  }
  // Counts the lines that contain the text, not its occurrences: a line holding it twice adds one.
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& l : all) n += l.find(text) != std::string::npos;
    return n;
  }
};

// Serialised as a CloudBoundCall, the type the publisher parses for kinds other than GraphQL.
std::string EventOf(const std::string& app) {
  v1::CloudBoundCall call;
  call.mutable_edge_app_event()->set_edge_app_id(app);
  call.mutable_edge_app_event()->set_topic("t");
  return call.SerializeAsString();
}

TEST(EdgeAppPublisher, DropsWithTheBufferOffAreLoggedOnceAMinutePerApp) {
  Lines lines;
  auto inner = std::make_shared<DirectCloudPublisher>(outbox::NewNoopOutbox(), lines.Logger());
  EdgeAppPublisher p(inner, /*bufferEnabled=*/false, lines.Logger());
  const auto ctx = base::Context::Background();
  // All four sends fall well within one minute, so only the first "a" and the first "b" are
  // logged, two lines in total.
  for (const char* app : {"a", "a", "b", "a"}) {
    EXPECT_TRUE(p.EnqueueWithPriority(ctx, "edgeApp.event", EventOf(app), 1).has_value());  // the script sees success
  }
  EXPECT_EQ(lines.Count("edge-app message dropped: link down and offline buffer disabled"), 2);
  EXPECT_EQ(lines.Count("\"bundle\":\"a\""), 1);
  EXPECT_EQ(lines.Count("\"bundle\":\"b\""), 1);

  // With the buffer on, the state of the link is not even looked at, so no warning may appear.
  Lines buffered;
  EdgeAppPublisher q(std::make_shared<DirectCloudPublisher>(outbox::NewNoopOutbox(), buffered.Logger()), true,
                     buffered.Logger());
  EXPECT_TRUE(q.EnqueueWithPriority(ctx, "edgeApp.event", EventOf("a"), 1).has_value());
  EXPECT_EQ(buffered.Count("edge-app message dropped"), 0);
}

TEST(MigrateLegacyEdgeAppPath, RenamesOnlyWhenTheNewFileIsMissing) {
  const fs::path dir = fs::temp_directory_path() / ("migrate_legacy_" + std::to_string(::getpid()));
  // Clears what an aborted run with the same process id may have left.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "edge-app-state.sqlite3").string();
  Lines lines;
  MigrateLegacyEdgeAppPath(path, "bundle-state.sqlite3", lines.Logger());  // neither exists
  EXPECT_TRUE(lines.all.empty());

  std::ofstream(dir / "bundle-state.sqlite3") << "old";
  MigrateLegacyEdgeAppPath(path, "bundle-state.sqlite3", lines.Logger());
  EXPECT_EQ(lines.Count("migrated legacy edge-app path"), 1);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir / "bundle-state.sqlite3"));

  std::ofstream(dir / "bundle-state.sqlite3") << "older";
  MigrateLegacyEdgeAppPath(path, "bundle-state.sqlite3", lines.Logger());  // both exist: nothing moves
  // The count covers the whole test, so 1 is still the rename from the step before.
  EXPECT_EQ(lines.Count("migrated legacy edge-app path"), 1);
  EXPECT_TRUE(fs::exists(dir / "bundle-state.sqlite3"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace trellanapp
