/*
 * Checks the merge sort of lua/lib/sort.h for stability, comparison count, behaviour under
 * senseless order functions, and errors. Results are compared with std::stable_sort or sorted back
 * to the known input, and a meter shows that each question costs one unit. The last test sorts the
 * same items at each budget, with comparisons charged singly and counted ahead, and demands the
 * same result and meter state.
 */
#include "lua/lib/sort.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::CountingMeter;
using testing::WindowMeter;

// id is the input position, so records with equal keys stay distinguishable and a swapped tie
// shows.
struct Record {
  int key;
  int id;
};

base::Result<bool> ByKey(const Record& a, const Record& b) { return a.key < b.key; }

TEST(SortTest, StableAndCounted) {
  std::mt19937 rng(7);
  // Sizes 0 and 1 need no pass, and the others straddle a power of two: 7 and 8 take three passes,
  // 9 takes four.
  for (size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 100u, 1000u}) {
    std::vector<Record> records;
    for (size_t i = 0; i < n; ++i) records.push_back({static_cast<int>(rng() % 10), static_cast<int>(i)});
    std::vector<Record> want = records;
    std::stable_sort(want.begin(), want.end(), [](const Record& a, const Record& b) { return a.key < b.key; });
    CountingMeter meter;
    int64_t calls = 0;
    auto sorted = StableValueSort(
        records,
        [&](const Record& a, const Record& b) {
          ++calls;
          return ByKey(a, b);
        },
        &meter);
    ASSERT_TRUE(sorted);
    ASSERT_EQ(sorted->size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ((*sorted)[i].key, want[i].key);
      EXPECT_EQ((*sorted)[i].id, want[i].id) << "ties keep their order";
    }
    EXPECT_EQ(meter.charged, calls);
    // At most n - 1 comparisons per pass, ceil(log2 n) passes.
    int passes = 0;
    for (size_t w = 1; w < n; w *= 2) ++passes;
    EXPECT_LE(calls, static_cast<int64_t>(passes * (n > 0 ? n - 1 : 0)));
  }
}

TEST(SortTest, LaterRunAskedFirstAndAnyAnswerIsAPermutation) {
  std::vector<std::pair<int, int>> asked;
  auto r = StableValueSort(std::vector<int>{1, 2}, [&](int a, int b) -> base::Result<bool> {
    asked.emplace_back(a, b);
    return false;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{2, 1}}));

  std::mt19937 rng(11);
  // With 257 items the last one has no partner until the ninth pass, which merges it with the
  // other 256.
  std::vector<int> items(257);
  for (size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i);
  auto chaos = StableValueSort(items, [&](int, int) -> base::Result<bool> { return rng() % 2 == 0; });
  ASSERT_TRUE(chaos);
  std::vector<int> back = *chaos;
  std::sort(back.begin(), back.end());
  EXPECT_EQ(back, items);
  // An always-true comparator still yields every element once.
  auto always = StableValueSort(items, [](int, int) -> base::Result<bool> { return true; });
  ASSERT_TRUE(always);
  back = *always;
  std::sort(back.begin(), back.end());
  EXPECT_EQ(back, items);
}

TEST(SortTest, ErrorsEndTheSort) {
  // The later run is asked first, so the first question is already less("a", "b") and fails.
  auto failing = StableValueSort(std::vector<std::string>{"b", "a", "c"},
                                 [](const std::string& a, const std::string&) -> base::Result<bool> {
                                   if (a == "a") return FailArgument("numeric operands required");
                                   return false;
                                 });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "numeric operands required");
  CountingMeter tight(2);
  // The first pass over five items asks two questions and the next pass more, so two units cannot
  // cover the sort.
  auto spent = StableValueSort(std::vector<int>{5, 4, 3, 2, 1},
                               [](int a, int b) -> base::Result<bool> { return a < b; }, &tight);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().Text(), "instruction budget spent");
}

// Comparisons counted ahead of the meter, with an order function that now
// and then charges the meter itself (paying the counted ones first), end
// exactly as comparisons charged one at a time, at every budget.
TEST(SortTest, CountedComparisonsChargeAndFailAsSingleOnes) {
  std::vector<int> items;
  // 7919 % 23 is 7, so the values run 0, 7, 14, 21, 5 and so on, repeating after 23 items; the 40
  // items thus contain ties.
  for (int i = 0; i < 40; ++i) items.push_back((i * 7919) % 23);
  auto run = [&](Meter& meter, bool batch) {
    UnitCounter units(&meter, batch);
    auto sorted = StableValueSort(
        items,
        [&](int a, int b) -> base::Result<bool> {
          if ((a + b) % 5 == 0) {
            // Pays the counted comparisons before the order function's own 2 units, keeping the
            // order of charges that single charging has.
            units.Settle();
            if (auto st = meter.Charge(2); !st) return std::unexpected(st.error());
          }
          return a < b;
        },
        units);
    // Settles after a failed sort too, so that the meters are compared with nothing owed.
    units.Settle();
    if (!sorted) return sorted.error().Text();
    std::string out;
    for (int v : *sorted) out += std::to_string(v) + ",";
    return out;
  };
  WindowMeter probe(1 << 20, false);
  const std::string full = run(probe, false);
  const int64_t total = (1 << 20) - probe.Left();
  for (int64_t budget = 1; budget <= total + 1; ++budget) {
    WindowMeter single(budget, false);
    WindowMeter counted(budget, true);
    const std::string want = run(single, false);
    EXPECT_EQ(run(counted, true), want) << budget;
    EXPECT_EQ(counted.Left(), single.Left()) << budget;
    EXPECT_EQ(counted.checks, single.checks) << budget;
  }
  // Shows that the probe run really sorted; the loop alone would accept runs that all return the
  // same error.
  EXPECT_EQ(full.substr(0, 6), "0,0,1,");
}

}  // namespace
}  // namespace lua::lib
