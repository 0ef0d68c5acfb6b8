// The stats module's statistics over a list of numbers, each keeping its
// kind: statistics that pick an element return it unchanged, the sum stays
// an integer while it is exact, every computed statistic is a float.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "lua/lib/failure.h"
#include "lua/lib/number.h"

namespace lua::lib {

using StatNumber = Number;

// The modeled working memory the binding reserves for n elements before it
// reads them (charging one unit per element read).
inline constexpr int64_t kStatsBytesPerElement = 32;

// One statistic by its short name: "sum", "mean", "min", "max", "range",
// "median", "mode", "variance", "stddev" or "percentile". sample applies to
// variance and stddev, p to percentile. median and percentile charge their
// sort to meter before sorting.
base::Result<StatNumber> Statistic(std::string_view name, std::span<const StatNumber> values, bool sample, double p,
                                   Meter* meter = nullptr);

}  // namespace lua::lib
