/*
 * Checks the stats functions on small arrays whose answers can be worked out by hand, along with
 * the errors for empty input, non-numeric elements and percentiles out of range. A second test
 * uses a large array under a tight memory limit to show that the working copy is charged.
 */
#include "lua/stdlib/harness.h"

namespace lua::testing {
namespace {

TEST(StatsLibrary, Cases) {
  // For the stddev case the mean is 5 and the squared differences add up to 32; divided by 8 that
  // is 4, whose root is 2.0. Percentile 25 of {10, 20} lies a quarter of the way between them, at
  // 12.5.
  RunCases({
      {"return stats.sum({}), stats.sum({1, 2, 3}), stats.sum({1, 2.0}), stats.sum({math.maxinteger, 1})",
       "0, 6, 3.0, 9.2233720368548e+18"},
      {"return stats.mean({})", "invalidArgument: statistics require a non-empty array"},
      {"return stats.percentile({}, 50)", "invalidArgument: statistics require a non-empty array"},
      {"return stats.mean({1, 2}), stats.range({5}), stats.min({3, 1, 1.0}), stats.max({2.0, 2})", "1.5, 0.0, 1, 2.0"},
      {"return stats.median({3, 1, 2}), stats.median({1, 3}), stats.median({1, 2, 3, 4})", "2, 2.0, 2.5"},
      {"return stats.mode({1, 2, 2, 3, 3}), stats.mode({1, 1.0}), stats.mode({5})", "2, 1, 5"},
      {"return stats.variance({1, 2, 3, 4}), stats.variance({1, 2, 3, 4}, true) == 5/3,"
       " stats.stddev({2, 4, 4, 4, 5, 5, 7, 9}), stats.variance({7})",
       "1.25, true, 2.0, 0.0"},
      {"return stats.variance({7}, true)", "invalidArgument: sample statistics require two values"},
      {"return stats.percentile({1, 2, 3, 4}, 50), stats.percentile({1, 2, 3, 4}, 0),"
       " stats.percentile({1, 2, 3, 4}, 100), stats.percentile({10, 20}, 25)",
       "2.5, 1.0, 4.0, 12.5"},
      {"return stats.percentile({1}, 101)", "invalidArgument: percentile must be in 0\xE2\x80\x93" "100"},
      {"return stats.percentile({1}, 0/0)", "invalidArgument: percentile must be in 0\xE2\x80\x93" "100"},
      {"return stats.sum({1, 'x'})", "typeMismatch: statistics require numeric array elements"},
      {"return stats.variance({1}, 1)", "invalidArgument: argument 2 violates host contract"},
  });
}

TEST(StatsLibrary, WorkingMemoryIsPaid) {
  Limits limits = DefaultLimits();
  // This leaves about 52 bytes per element for the table and the working copy together.
  limits.MemoryBytes = 256 * 1024;
  RunCases({{"local t = {} for i = 1, 5000 do t[i] = i end return stats.median(t)",
             "memoryLimitExceeded: modeled memory limit exceeded", false, limits}});
}

}  // namespace
}  // namespace lua::testing
