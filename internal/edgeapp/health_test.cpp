/*
 * Checks the bounds of a health snapshot: the empty start, the order and clean-up of ids, and
 * counts that exceed the shortened lists.
 */
#include "internal/edgeapp/health.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace edgeapp {
namespace {

using Clock = std::chrono::system_clock;

TEST(EdgeAppHealth, StartsEmpty) {
  // The third argument is a zero time point, which must read as no reconciliation yet.
  const HealthSnapshot s = BoundedSnapshot(0, {}, {}, {});
  EXPECT_EQ(s.CompiledCount, 0u);
  EXPECT_EQ(s.FailedCount, 0u);
  EXPECT_TRUE(s.FailedIDs.empty());
  EXPECT_FALSE(s.LastReconciledAt);
  EXPECT_EQ(s.TriggerStartFailedCount, 0u);
}

TEST(EdgeAppHealth, IdsAreSortedCutAndCleaned) {
  std::vector<std::string> forty;
  // Added from 39 down to 0, so the expected app-00 to app-31 prove that sorting precedes the cut
  // to 32.
  for (int i = 39; i >= 0; --i) forty.push_back(fmt::format("app-{:02}", i));
  auto bounded = BoundedHealthIDs(forty);
  ASSERT_EQ(bounded.size(), 32u);
  EXPECT_EQ(bounded.front(), "app-00");
  EXPECT_EQ(bounded.back(), "app-31");

  // 127 ASCII bytes and a 2-byte letter that would end at byte 129.
  const std::string long_id = std::string(127, 'a') + "\xC3\xA4" + std::string(71, 'b');
  // 127 + 2 = 129 exceeds 128, so the letter is dropped whole, and the b's after it do not move
  // up.
  EXPECT_EQ(BoundedHealthIDs({long_id}), std::vector<std::string>{std::string(127, 'a')});
  EXPECT_EQ(BoundedHealthIDs({"bad\xFF" "id"}), std::vector<std::string>{"badid"});
  // Sorting is by bytes, before cleaning: "\xFF" sorts after every letter.
  EXPECT_EQ(BoundedHealthIDs({"\xFFz", "b", "a"}), (std::vector<std::string>{"a", "b", "z"}));
}

TEST(EdgeAppHealth, CountsAreTakenBeforeBounding) {
  std::vector<std::string> failed, trigger;
  for (int i = 0; i < 40; ++i) failed.push_back(fmt::format("f{:02}", i));
  for (int i = 0; i < 33; ++i) trigger.push_back(fmt::format("t{:02}", i));
  const auto at = Clock::now();
  const HealthSnapshot s = BoundedSnapshot(2, failed, at, trigger);
  EXPECT_EQ(s.CompiledCount, 2u);
  // 40 ids are counted although 32 are listed; likewise 33 against 32 below.
  EXPECT_EQ(s.FailedCount, 40u);
  EXPECT_EQ(s.FailedIDs.size(), 32u);
  EXPECT_EQ(s.LastReconciledAt, at);
  EXPECT_EQ(s.TriggerStartFailedCount, 33u);
  EXPECT_EQ(s.TriggerStartFailedIDs.size(), 32u);
}

}  // namespace
}  // namespace edgeapp
