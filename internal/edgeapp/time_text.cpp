/*
 * Turns a clock value into UTC text by splitting it into whole seconds, a calendar day with a time
 * of day, and a nanosecond remainder.
 */
#include "internal/edgeapp/time_text.h"

#include <fmt/format.h>

namespace edgeapp {

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down, not toward zero, so the remainder stays non-negative before 1970: -0.25 s becomes
  // second -1 plus 750000000 ns.
  auto secs = floor<seconds>(ns);
  int64_t frac = (ns - secs).count();
  const auto day = floor<days>(secs);
  const year_month_day ymd(sys_days{day});
  const hh_mm_ss hms(secs - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    // Zero padding keeps the place value: 5 ms is 5000000 ns, padded to "005000000" and trimmed to
    // "005".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "Z";
  return out;
}

}  // namespace edgeapp
