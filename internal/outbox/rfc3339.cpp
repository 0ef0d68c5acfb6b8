/*
 * Writes and reads UTC times as RFC 3339 text in whole seconds and adds delays to them without
 * overflow. FormatTime and AddSeconds first clamp their time to the years 0000 to 9999, which
 * keeps the year at four digits, the width ParseTime expects.
 */
#include "internal/outbox/rfc3339.h"

#include <algorithm>

#include <fmt/format.h>

namespace outbox {

namespace {

using std::chrono::sys_seconds;

constexpr int64_t kMinUnix = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kMaxUnix = 253402300799;  // 9999-12-31T23:59:59Z

int64_t clampUnix(int64_t s) { return std::clamp(s, kMinUnix, kMaxUnix); }

// Parses exactly n decimal digits at text[pos].
std::optional<int> digits(std::string_view text, size_t pos, size_t n) {
  // Checked before reading, so a short text gives nullopt.
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatTime(sys_seconds t) {
  using namespace std::chrono;
  const sys_seconds c{seconds(clampUnix(t.time_since_epoch().count()))};
  // floor, not a truncating cast, keeps the time of day non-negative before 1970: -1 s is day -1
  // plus 86399 s, written 1969-12-31T23:59:59Z.
  const sys_days day = floor<days>(c);
  const year_month_day ymd{day};
  const hh_mm_ss hms{c - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::optional<sys_seconds> ParseTime(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS[.fff]Z
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z') {
    return std::nullopt;
  }
  const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  // Second 60, a leap second, is refused.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  if (text.size() > 20) {
    // Length 21 would be a point with no digit after it. Fraction digits are checked but then
    // dropped, so 12:00:00.999Z reads as 12:00:00.
    if (text[19] != '.' || text.size() == 21) return std::nullopt;
    for (size_t i = 20; i + 1 < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
  }
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // Catches what the digit checks let through, such as month 13, day 00 or 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s);
}

sys_seconds AddSeconds(sys_seconds t, int64_t delta) {
  // The limits are compared by subtraction, so base + delta is computed only when it fits. With
  // base 9 s below kMaxUnix, a delta of 100 exceeds the remaining 9 and gives kMaxUnix.
  const int64_t base = clampUnix(t.time_since_epoch().count());
  // Both operands are inside a few hundred billion after clamping the base,
  // so only delta itself can be extreme.
  const int64_t sum = delta > kMaxUnix - base ? kMaxUnix : delta < kMinUnix - base ? kMinUnix : base + delta;
  return sys_seconds(std::chrono::seconds(sum));
}

}  // namespace outbox
