/*
 * Tests Statistic in two ways. A table runs each case without a meter and compares a text that
 * names the result's kind as well as its value, or the failure. A second test passes a counting
 * meter to pin the sort's charge, its place before the other checks, and the fact that the
 * caller's list is left alone.
 */
#include "lua/lib/stats.h"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::CountingMeter;
using testing::Describe;

// Short builders for the tables, since whether a value is an integer or a float changes many
// expected results.
StatNumber I(int64_t i) { return StatNumber::Integer(i); }
StatNumber F(double d) { return StatNumber::Float(d); }

// "int 6" or "float 2.5" (shortest round-trip text) or the failure.
std::string Compute(std::string_view name, std::vector<StatNumber> values, bool sample = false, double p = 0) {
  auto r = Statistic(name, values, sample, p);
  if (!r) return Describe(r.error());
  // The kind is part of the text, so an integer 2 and a float 2 do not compare equal here.
  return r->is_integer ? fmt::format("int {}", r->integer) : fmt::format("float {}", r->number);
}

// Several rows differ only in element order, as in {1, 1.0} and {1.0, 1} for the mode, because
// ties go to the earlier element. The INT64_MAX rows pin the switch to a float sum on overflow,
// even when a later negative value would bring the total back in range.
TEST(StatsTest, Statistics) {
  struct Case {
    std::string name;
    std::vector<StatNumber> values;
    bool sample;
    double p;
    std::string want;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"sum", {}, false, 0, "int 0"},
      {"sum", {I(1), I(2), I(3)}, false, 0, "int 6"},
      {"sum", {I(1), F(2.0)}, false, 0, "float 3"},
      {"sum", {I(INT64_MAX), I(1)}, false, 0, "float 9.223372036854776e+18"},
      {"sum", {I(INT64_MAX), I(1), I(-5)}, false, 0, "float 9.223372036854776e+18"},
      {"mean", {I(1), I(2)}, false, 0, "float 1.5"},
      {"range", {I(5)}, false, 0, "float 0"},
      {"min", {I(3), I(1), F(1.0)}, false, 0, "int 1"},
      {"max", {F(2.0), I(2)}, false, 0, "float 2"},
      {"min", {F(nan), I(1)}, false, 0, "float nan"},
      {"max", {I(1), F(nan), I(3)}, false, 0, "int 3"},
      {"median", {I(3), I(1), I(2)}, false, 0, "int 2"},
      {"median", {I(1), I(3)}, false, 0, "float 2"},
      {"median", {I(4), I(1), I(3), I(2)}, false, 0, "float 2.5"},
      {"median", {F(2.0), I(2), I(1)}, false, 0, "float 2"},  // stable: the earlier 2.0 stays first
      {"mode", {I(1), I(2), I(2), I(3), I(3)}, false, 0, "int 2"},
      {"mode", {I(1), F(1.0)}, false, 0, "int 1"},
      {"mode", {F(1.0), I(1)}, false, 0, "float 1"},
      {"mode", {I(5)}, false, 0, "int 5"},
      {"mode", {F(-0.0), F(0.0), I(7)}, false, 0, "float -0"},
      {"mode", {I(3), F(nan), F(nan)}, false, 0, "int 3"},  // a NaN counts once and is never smaller
      {"variance", {I(1), I(2), I(3), I(4)}, false, 0, "float 1.25"},
      {"variance", {I(1), I(2), I(3), I(4)}, true, 0, "float 1.6666666666666667"},
      {"stddev", {I(2), I(4), I(4), I(4), I(5), I(5), I(7), I(9)}, false, 0, "float 2"},
      {"variance", {I(7)}, false, 0, "float 0"},
      {"variance", {I(7)}, true, 0, "invalidArgument: sample statistics require two values"},
      {"percentile", {I(1), I(2), I(3), I(4)}, false, 50, "float 2.5"},
      {"percentile", {I(1), I(2), I(3), I(4)}, false, 0, "float 1"},
      {"percentile", {I(1), I(2), I(3), I(4)}, false, 100, "float 4"},
      {"percentile", {I(20), I(10)}, false, 25, "float 12.5"},
      {"percentile", {I(1)}, false, 101, "invalidArgument: percentile must be in 0\xe2\x80\x93" "100"},
      {"percentile", {I(1)}, false, nan, "invalidArgument: percentile must be in 0\xe2\x80\x93" "100"},
      {"percentile", {}, false, 50, "invalidArgument: statistics require a non-empty array"},
      {"mean", {}, false, 0, "invalidArgument: statistics require a non-empty array"},
      {"min", {}, false, 0, "invalidArgument: statistics require a non-empty array"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compute(c.name, c.values, c.sample, c.p), c.want) << c.name;
}

TEST(StatsTest, SortIsChargedBeforeItRunsAndLeavesTheInput) {
  // Each pair is a length and its charge, n * (1 + bit_width(n - 1)). The lengths sit around
  // powers of two, where the factor changes: 8 gives 8 * 4 = 32 and 9 gives 9 * 5 = 45.
  const std::vector<std::pair<size_t, int64_t>> charges = {{1, 1}, {2, 4}, {3, 9}, {4, 12}, {5, 20}, {8, 32}, {9, 45}};
  for (const auto& [n, want] : charges) {
    std::vector<StatNumber> values;
    // Values run from n down to 1, so sorting in place would put 1 at the front and break the last
    // check for every n above 1.
    for (size_t i = 0; i < n; ++i) values.push_back(I(static_cast<int64_t>(n - i)));
    CountingMeter meter;
    ASSERT_TRUE(Statistic("median", values, false, 0, &meter));
    EXPECT_EQ(meter.charged, want) << n;
    EXPECT_EQ(values[0].integer, static_cast<int64_t>(n));
  }
  CountingMeter spent(3);
  // Both failures are possible here: sorting three values asks for 9 units from a meter built with
  // 3, and 500 is out of range. The expected text shows which one is reported.
  auto r = Statistic("percentile", {{I(1), I(2), I(3)}}, false, 500, &spent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "instruction budget spent");  // the charge comes before the range check
}

}  // namespace
}  // namespace lua::lib
