/*
 * Converts between epoch milliseconds and calendar fields at a fixed UTC offset, and reads and
 * writes those fields as text. TimeCivil adds the offset and splits the local count into fields;
 * CivilEpoch validates fields, sums them and subtracts the offset again. Both rely on 400-year
 * eras whose years start in March, and on the checked TimeAdd, TimeSub and TimeMul, which report
 * overflow as an error. ParseTimeISO produces validated fields but no instant, so range errors of
 * the instant appear only in CivilEpoch. There is no shared mutable state.
 */
#include "lua/lib/time.h"

#include <cmath>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/text.h"

namespace lua::lib {
namespace {

std::unexpected<base::Error> IntegerOverflow() {
  return Fail(failure::ArithmeticOverflow, "integer arithmetic overflow");
}

// Rounds towards minus infinity where "/" rounds towards zero: -1 / 86400000 gives 0 with a
// remainder, and the differing signs lower it to -1. The divisor must not be 0; the callers here
// pass positive constants.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

base::Result<int64_t> TimeAdd(int64_t a, int64_t b) {
  int64_t r;
  // The builtin returns true on overflow and never has undefined behavior, unlike a plain signed
  // addition.
  if (__builtin_add_overflow(a, b, &r)) return IntegerOverflow();
  return r;
}

base::Result<int64_t> TimeSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return IntegerOverflow();
  return r;
}

base::Result<int64_t> TimeMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return IntegerOverflow();
  return r;
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must already be 1 to 12; CivilValidate tests that before it
// calls.
int64_t DaysInMonth(int64_t year, int64_t month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Years counted from March, so the leap day ends the year.
  const int64_t y = month <= 2 ? year - 1 : year;
  // Subtracting 399 first makes the truncating division a floor for negative years: y = -1 gives
  // -400 / 400 = -1, so yoe is 399 and stays within 0 to 399.
  const int64_t era = (y < 0 ? y - 399 : y) / 400;
  const int64_t yoe = y - era * 400;
  // Days before the month, counted from March 1st: March gives 0, April 155 / 5 = 31, January 1532
  // / 5 = 306.
  const int64_t month_days = month >= 3 ? (153 * month - 457) / 5 : (153 * month + 1379) / 5;
  // The day is 1-based, hence a constant one above the 719468 in TimeCivil. For 1970-01-01, y =
  // 1969, era = 4 and yoe = 369: 1 + 306 + 718685 + 388 + 92 - 3 - 719469 = 0.
  return day + month_days + y * 365 + era * 97 + yoe / 4 - yoe / 100 - 719469;
}

base::Result<CivilTime> TimeCivil(int64_t epoch, int64_t offset) {
  auto shift = TimeMul(offset, kMillisPerMinute);
  if (!shift) return std::unexpected(shift.error());
  auto local = TimeAdd(epoch, *shift);
  if (!local) return std::unexpected(local.error());

  const int64_t days = FloorDiv(*local, kMillisPerDay);
  int64_t ms = *local % kMillisPerDay;
  // The remainder takes the sign of the dividend, so it is moved into the day that FloorDiv chose:
  // -1 becomes 86399999, which is 23:59:59.999 of the day before.
  if (ms < 0) ms += kMillisPerDay;
  CivilTime c;
  c.offset = offset;
  c.hour = ms / kMillisPerHour;
  ms %= kMillisPerHour;
  c.minute = ms / kMillisPerMinute;
  ms %= kMillisPerMinute;
  c.second = ms / kMillisPerSecond;
  c.millis = ms % kMillisPerSecond;

  // Days to a date, in 400-year eras starting on March 1st of year 0.
  const int64_t z = days + 719468;
  // 400 Gregorian years are 146097 days; the floor keeps doe within 0 to 146096 before year 0 too.
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Removes the leap days before dividing by 365. Day 1460 is the February 29th that ends the
  // fourth year: 1459 / 365 = 3, where 1460 / 365 would give 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month number from March = 0, the inverse of the day formula below: doy = 31 gives 157 / 153 =
  // 1, April, and day 31 - 31 + 1 = 1.
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year, so they belong to the next calendar year.
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

base::Status CivilValidate(const CivilTime& c) {
  // The month is tested before DaysInMonth uses it, and the short-circuit keeps that order. Second
  // 60 is refused, so leap seconds are not representable.
  const bool ok = c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= DaysInMonth(c.year, c.month) &&
                  c.hour >= 0 && c.hour <= 23 && c.minute >= 0 && c.minute <= 59 && c.second >= 0 &&
                  c.second <= 59 && c.millis >= 0 && c.millis <= 999;
  if (!ok) return FailArgument("invalid date/time component");
  return {};
}

base::Result<int64_t> CivilEpoch(const CivilTime& c) {
  if (auto st = CivilValidate(c); !st) return std::unexpected(st.error());
  // Bounds the year before DaysFromCivil, whose arithmetic is unchecked. Years inside the limit
  // can still exceed the millisecond range; TimeMul then reports it.
  if (c.year < -kCivilYearLimit || c.year > kCivilYearLimit) {
    return Fail(failure::ArithmeticOverflow, "time arithmetic overflow");
  }
  auto total = TimeMul(DaysFromCivil(c.year, c.month, c.day), kMillisPerDay);
  const std::pair<int64_t, int64_t> parts[] = {
      {c.hour, kMillisPerHour}, {c.minute, kMillisPerMinute}, {c.second, kMillisPerSecond}, {c.millis, 1}};
  // Each pass first checks the total left by the one before; the last addition is checked after
  // the loop.
  for (const auto& [field, factor] : parts) {
    if (!total) return total;
    auto product = TimeMul(field, factor);
    if (!product) return product;
    total = TimeAdd(*total, *product);
  }
  if (!total) return total;
  auto shift = TimeMul(c.offset, kMillisPerMinute);
  if (!shift) return shift;
  // The fields are local time, so the offset comes off: 01:00 on 1970-01-01 at offset 60 is epoch
  // 0.
  return TimeSub(*total, *shift);
}

// Clears from the smallest field upwards and stops at the unit. The offset is kept, so the cut is
// made in local time; "year" has no test of its own and is what remains at the end.
CivilTime CivilStartOf(CivilTime c, std::string_view unit) {
  c.second = 0;
  c.millis = 0;
  if (unit == "minute") return c;
  c.minute = 0;
  if (unit == "hour") return c;
  c.hour = 0;
  if (unit == "day") return c;
  c.day = 1;
  if (unit == "month") return c;
  c.month = 1;
  return c;
}

std::optional<int> TimeDigit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < 0x80) return std::nullopt;
  const auto cp = static_cast<UChar32>(c);
  // Restricts the digits to category Nd, so a superscript two, which has category No, is refused.
  if (u_charType(cp) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
  const int32_t value = u_charDigitValue(cp);
  if (value < 0) return std::nullopt;
  return value % 10;
}

namespace {

// Reads the text as code points; every helper leaves pos unchanged on a
// mismatch.
class ISOReader {
 public:
  explicit ISOReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }

  // The next code point without consuming it; -1 at the end or on a bad byte.
  int32_t Peek(size_t* len = nullptr) const {
    if (AtEnd()) return -1;
    size_t n = 0;
    const int32_t cp = base::DecodeUTF8(text_, pos_, n);
    if (len != nullptr) *len = n;
    return cp;
  }

  // Compares a single byte, which is enough for the ASCII marks passed here, since UTF-8 never
  // uses an ASCII byte inside a longer character.
  bool Accept(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  std::optional<int> Digit() {
    size_t len = 0;
    const int32_t cp = Peek(&len);
    if (cp < 0) return std::nullopt;
    auto d = TimeDigit(static_cast<char32_t>(cp));
    if (d) pos_ += len;
    return d;
  }

  // Exactly n digits as a number.
  std::optional<int64_t> Number(int n) {
    // Digit moves on after each success, so a failure at a later digit must go back to the start.
    const size_t start = pos_;
    int64_t v = 0;
    for (int i = 0; i < n; ++i) {
      auto d = Digit();
      if (!d) {
        pos_ = start;
        return std::nullopt;
      }
      v = v * 10 + *d;
    }
    return v;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<CivilTime> ParseTimeISO(std::string_view text) {
  ISOReader r(text);
  CivilTime c;
  c.hour = c.minute = c.second = c.millis = c.offset = 0;
  auto year = r.Number(4);
  if (!year || !r.Accept('-')) return std::nullopt;
  auto month = r.Number(2);
  if (!month || !r.Accept('-')) return std::nullopt;
  auto day = r.Number(2);
  if (!day) return std::nullopt;
  c.year = *year;
  c.month = *month;
  c.day = *day;

  if (r.Accept('T') || r.Accept(' ')) {
    auto hour = r.Number(2);
    if (!hour || !r.Accept(':')) return std::nullopt;
    auto minute = r.Number(2);
    if (!minute) return std::nullopt;
    c.hour = *hour;
    c.minute = *minute;
    if (r.Accept(':')) {
      auto second = r.Number(2);
      if (!second) return std::nullopt;
      c.second = *second;
    }
    // A fraction may follow the minutes directly and still counts as part of a second: "10:30.5"
    // is 500 ms.
    if (r.Accept('.')) {
      int digits = 0;
      int64_t millis = 0;
      while (auto d = r.Digit()) {
        // Digits after the third are consumed but dropped, so the fraction is truncated, not
        // rounded.
        if (digits < 3) millis = millis * 10 + *d;
        ++digits;
      }
      if (digits == 0) return std::nullopt;
      // Scales short fractions: ".5" holds 5 after the loop and becomes 500.
      for (int i = digits; i < 3; ++i) millis *= 10;
      c.millis = millis;
    }
  }

  if (!r.Accept('Z')) {
    int sign = 0;
    if (r.Accept('+')) {
      sign = 1;
    } else if (r.Accept('-')) {
      sign = -1;
    }
    if (sign != 0) {
      auto hours = r.Number(2);
      if (!hours) return std::nullopt;
      // The colon is optional and its result ignored, so "+05:" is accepted with 0 minutes.
      r.Accept(':');
      int64_t minutes = 0;
      if (!r.AtEnd()) {
        auto m = r.Number(2);
        if (!m) return std::nullopt;
        minutes = *m;
      }
      // The sign covers both parts: "-01:30" is -90. The range is open: "+99:99" gives 6039.
      c.offset = sign * (*hours * 60 + minutes);
    }
  }
  // Field ranges are checked only here, after the whole text has matched; this is what refuses
  // "2023-02-29".
  if (!r.AtEnd() || !CivilValidate(c)) return std::nullopt;
  return c;
}

std::string TimePad(int64_t n, int width) {
  // Negates as unsigned, because INT64_MIN has no positive int64_t. The width counts digits
  // without the sign: -5 at width 4 gives "-0005".
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  if (digits.size() < static_cast<size_t>(width)) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  if (n < 0) digits = "-" + digits;
  return digits;
}

// The sign is taken from the whole offset, since the hours alone would lose it: -30 has 0 hours
// but gives "-00:30". Hours may exceed two digits.
std::string TimeZone(int64_t offset, std::string_view separator) {
  const uint64_t magnitude =
      offset < 0 ? 0 - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
  std::string out = offset < 0 ? "-" : "+";
  std::string hours = std::to_string(magnitude / 60);
  if (hours.size() < 2) hours = "0" + hours;
  out += hours;
  out += separator;
  const uint64_t minutes = magnitude % 60;
  out.push_back(static_cast<char>('0' + minutes / 10));
  out.push_back(static_cast<char>('0' + minutes % 10));
  return out;
}

std::string TimeISO(const CivilTime& c) {
  return fmt::format("{}-{}-{}T{}:{}:{}{}", TimePad(c.year, 4), TimePad(c.month, 2), TimePad(c.day, 2),
                     TimePad(c.hour, 2), TimePad(c.minute, 2), TimePad(c.second, 2),
                     c.offset == 0 ? std::string("Z") : TimeZone(c.offset, ":"));
}

base::Result<std::string> TimeFormat(const CivilTime& c, std::string_view pattern, int64_t string_bytes) {
  std::string out;
  // Checks the size before appending, so the output never grows past string_bytes; reaching it
  // exactly is allowed.
  auto append = [&](std::string_view piece) -> base::Status {
    if (static_cast<int64_t>(out.size() + piece.size()) > string_bytes) {
      return Fail(failure::StringLimitExceeded, "time format string limit");
    }
    out.append(piece);
    return {};
  };
  size_t i = 0;
  while (i < pattern.size()) {
    // A "%" at the very end is plain text. Other text is copied byte by byte, which leaves
    // multi-byte characters intact.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      if (auto st = append(pattern.substr(i, 1)); !st) return std::unexpected(st.error());
      ++i;
      continue;
    }
    std::string piece;
    size_t used = 2;
    switch (pattern[i + 1]) {
      case 'Y': piece = TimePad(c.year, 4); break;
      case 'm': piece = TimePad(c.month, 2); break;
      case 'd': piece = TimePad(c.day, 2); break;
      case 'H': piece = TimePad(c.hour, 2); break;
      case 'M': piece = TimePad(c.minute, 2); break;
      case 'S': piece = TimePad(c.second, 2); break;
      case 'z': piece = TimeZone(c.offset, ""); break;
      case '%': piece = "%"; break;
      default: {
        // Not a directive: the "%" and the whole character after it.
        size_t len = 1;
        base::DecodeUTF8(pattern, i + 1, len);
        used = 1 + len;
        piece = pattern.substr(i, used);
        break;
      }
    }
    if (auto st = append(piece); !st) return std::unexpected(st.error());
    i += used;
  }
  return out;
}

// Fields may be negative. Every product and partial sum is checked in the listed order, so an
// overflow midway fails even if later fields would bring the total back into range.
base::Result<int64_t> PeriodFromFields(int64_t days, int64_t hours, int64_t minutes, int64_t seconds,
                                       int64_t millis) {
  const std::pair<int64_t, int64_t> parts[] = {{days, kMillisPerDay},
                                               {hours, kMillisPerHour},
                                               {minutes, kMillisPerMinute},
                                               {seconds, kMillisPerSecond},
                                               {millis, 1}};
  int64_t total = 0;
  for (const auto& [field, factor] : parts) {
    auto product = TimeMul(field, factor);
    if (!product) return product;
    auto sum = TimeAdd(total, *product);
    if (!sum) return sum;
    total = *sum;
  }
  return total;
}

std::optional<int64_t> TimeIntegralFloat(double x) {
  // The upper bound is exclusive because INT64_MAX has no exact double and would round up to 2^63.
  // These tests must precede the cast, which is undefined for values out of range.
  if (!std::isfinite(x) || x != std::trunc(x) || x < -9223372036854775808.0 || x >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(x);
}

}  // namespace lua::lib
