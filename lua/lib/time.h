// Instants and durations without a time-zone database: the proleptic
// Gregorian calendar over 64-bit epoch milliseconds with a fixed UTC offset
// in minutes, ISO 8601 parsing and text, and a small "%" formatter.
//
// A script Time is (epoch milliseconds, offset minutes); the offset only
// governs how the instant is split into calendar fields and shown. A Period
// is a signed count of milliseconds. All arithmetic is checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lua/lib/failure.h"

namespace lua::lib {

inline constexpr int64_t kMillisPerSecond = 1'000;
inline constexpr int64_t kMillisPerMinute = 60'000;
inline constexpr int64_t kMillisPerHour = 3'600'000;
inline constexpr int64_t kMillisPerDay = 86'400'000;
inline constexpr int64_t kCivilYearLimit = 300'000'000;

// Broken-down local time; year is astronomical (year 0 exists), offset is
// in minutes east of UTC.
struct CivilTime {
  int64_t year = 1970;
  int64_t month = 1;
  int64_t day = 1;
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
  int64_t millis = 0;
  int64_t offset = 0;
  bool operator==(const CivilTime&) const = default;
};

// Checked a + b, a - b and a * b; overflow fails with arithmeticOverflow
// "integer arithmetic overflow".
base::Result<int64_t> TimeAdd(int64_t a, int64_t b);
base::Result<int64_t> TimeSub(int64_t a, int64_t b);
base::Result<int64_t> TimeMul(int64_t a, int64_t b);

// The civil fields of an instant at an offset (floor division, so instants
// before 1970 count backwards from the end of a day).
base::Result<CivilTime> TimeCivil(int64_t epoch, int64_t offset);
// Month, day within the month, hour, minute, second and millis in range;
// fails with "invalid date/time component". Year and offset are unchecked.
base::Status CivilValidate(const CivilTime& c);
// The instant of civil fields: validated, the year within +-300,000,000
// ("time arithmetic overflow"), then checked arithmetic.
base::Result<int64_t> CivilEpoch(const CivilTime& c);

// Days since 1970-01-01 of a valid date (no range check of the year).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);
bool IsLeapYear(int64_t year);
int64_t DaysInMonth(int64_t year, int64_t month);

// The civil fields with the parts below `unit` cleared: unit is one of
// "minute", "hour", "day", "month", "year" (start_of_minute ... start_of_year).
CivilTime CivilStartOf(CivilTime c, std::string_view unit);

// The value of a decimal digit character: ASCII or any other character of
// general category Nd; nullopt for anything else.
std::optional<int> TimeDigit(char32_t c);

// ISO 8601: YYYY-MM-DD, optionally "T" or " " and hh:mm[:ss][.fraction],
// optionally "Z" or +hh[[:]mm]. Digits may be any Nd characters. nullopt
// when the whole text is not accepted or a field is out of range.
std::optional<CivilTime> ParseTimeISO(std::string_view text);

// n left-padded with zeros to width, "-" in front of a negative n.
std::string TimePad(int64_t n, int width);
// "+05:30" for 330 with separator ":".
std::string TimeZone(int64_t offset, std::string_view separator);
// YYYY-MM-DDThh:mm:ss then "Z" or the offset; no milliseconds.
std::string TimeISO(const CivilTime& c);
// %Y %m %d %H %M %S %z %%; anything else is copied. Fails with
// stringLimitExceeded "time format string limit" past string_bytes.
base::Result<std::string> TimeFormat(const CivilTime& c, std::string_view pattern, int64_t string_bytes);

// A Period from its fields, summed days, hours, minutes, seconds, millis.
base::Result<int64_t> PeriodFromFields(int64_t days, int64_t hours, int64_t minutes, int64_t seconds,
                                       int64_t millis);

// A field of a time.new, time.period or with table given as a float: its
// integer when it is integral and in range, else nullopt (the default then
// applies, as for a field of another kind).
std::optional<int64_t> TimeIntegralFloat(double x);

}  // namespace lua::lib
