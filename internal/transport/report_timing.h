// When status reports are due: the interval the platform asks for, held to
// the link's range, and spread so that gateways do not report in step.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace transport {

// 0 means 30; the rest is held to 10..300.
inline uint32_t ClampReportSeconds(uint32_t seconds) {
  if (seconds == 0) return 30;
  return std::clamp<uint32_t>(seconds, 10, 300);
}

// d − d/10 + draw, where draw is a whole number of nanoseconds in
// [0, d/5] picked by pick(max) (inclusive bounds): between 0.9 d and 1.1 d.
template <class Pick>
std::chrono::nanoseconds JitterReportInterval(std::chrono::nanoseconds d, Pick&& pick) {
  const int64_t ns = d.count();
  return std::chrono::nanoseconds(ns - ns / 10 + pick(ns / 5));
}

}  // namespace transport
