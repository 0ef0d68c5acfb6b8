/*
 * Checks the calendar, parsing and formatting functions against known dates, the ends of the
 * int64_t range and a sweep of instants converted there and back. Iso and Parsed chain several
 * functions into one string, with errors as text, so tables can hold successes and failures side
 * by side. Epoch, offset and fields are tested together because TimeCivil and CivilEpoch must undo
 * each other. The tests keep no common state and need no order.
 */
#include "lua/lib/time.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::Describe;

// Runs an instant through TimeCivil and TimeISO; milliseconds do not show in the result.
std::string Iso(int64_t epoch, int64_t offset) {
  auto c = TimeCivil(epoch, offset);
  return c ? TimeISO(*c) : Describe(c.error());
}

// The ISO text and epoch of a parsed text, at millisecond precision.
std::string Parsed(std::string_view text) {
  // Reports a refused text and a failed epoch differently, so a case shows which stage failed. The
  // milliseconds are added separately because TimeISO omits them.
  auto c = ParseTimeISO(text);
  if (!c) return "could not parse time";
  auto epoch = CivilEpoch(*c);
  if (!epoch) return Describe(epoch.error());
  return TimeISO(*c) + " " + std::to_string(*epoch) + " ms" + std::to_string(c->millis);
}

TEST(TimeTest, CalendarAnchors) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  // 30 years with 7 leap days are 10957 days, plus 31 for January and 28 up to February 29th.
  EXPECT_EQ(DaysFromCivil(2000, 2, 29), 11016);
  EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
  // The first day of a 400-year era, and the shift that TimeCivil applies.
  EXPECT_EQ(DaysFromCivil(0, 3, 1), -719468);

  auto c = TimeCivil(-1, 0);
  ASSERT_TRUE(c);
  // The last millisecond before the epoch: rounding towards zero would put it on 1970-01-01.
  EXPECT_EQ(*c, (CivilTime{1969, 12, 31, 23, 59, 59, 999, 0}));
  EXPECT_EQ(Iso(-1, 0), "1969-12-31T23:59:59Z");
  EXPECT_EQ(Iso(0, 0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Iso(0, 90), "1970-01-01T01:30:00+01:30");
  EXPECT_EQ(Iso(0, -30), "1969-12-31T23:30:00-00:30");
  // 6000 minutes are 100 hours, or 4 days and 4 hours, so both the date and the width of the
  // offset change.
  EXPECT_EQ(Iso(0, 6000), "1970-01-05T04:00:00+100:00");
  // The first number is 0000-01-01; one day earlier is in year -1, since year 0 exists.
  EXPECT_EQ(Iso(-62167219200000 - kMillisPerDay, 0), "-0001-12-31T00:00:00Z");
  EXPECT_EQ(Iso(DaysFromCivil(12345, 6, 7) * kMillisPerDay, 0), "12345-06-07T00:00:00Z");
}

TEST(TimeTest, WholeMillisecondRangeSplitsExactly) {
  auto last = TimeCivil(INT64_MAX, 0);
  ASSERT_TRUE(last);
  EXPECT_EQ(TimeISO(*last), "292278994-08-17T07:12:55Z");
  EXPECT_EQ(last->millis, 807);
  // The fallback of 0 makes a failed conversion show up as a mismatch.
  EXPECT_EQ(CivilEpoch(*last).value_or(0), INT64_MAX);
  auto first = TimeCivil(INT64_MIN, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(TimeISO(*first), "-292275055-05-16T16:47:04Z");
  EXPECT_TRUE(CivilValidate(*first));
  // One minute of offset pushes the local time past INT64_MAX, although the instant itself is
  // valid.
  auto over = TimeCivil(INT64_MAX, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(Describe(over.error()), "arithmeticOverflow: integer arithmetic overflow");
}

TEST(TimeTest, CivilRoundTripsOverASweepOfInstants) {
  // A stride that is no multiple of a day, hour or second visits many
  // fields, leap days and eras, both sides of the epoch.
  const int64_t stride = 7'777'777'777'777;
  // The stride is about 246 years, so the sweep reaches some 49 million years to each side and
  // stays well inside int64_t.
  for (int64_t epoch = -200'000 * stride; epoch <= 200'000 * stride; epoch += stride) {
    // UTC, an offset that is not a whole number of hours, and a negative one, so local dates fall
    // on both sides of the UTC date.
    for (int64_t offset : {0, 330, -720}) {
      auto c = TimeCivil(epoch, offset);
      ASSERT_TRUE(c);
      ASSERT_TRUE(CivilValidate(*c)) << epoch;
      auto back = CivilEpoch(*c);
      ASSERT_TRUE(back);
      ASSERT_EQ(*back, epoch) << TimeISO(*c);
      // ParseTimeISO reads exactly four year digits and no sign, so years outside this range
      // cannot be read back.
      if (c->year >= 0 && c->year <= 9999) {
        // ISO text carries no milliseconds.
        auto parsed = ParseTimeISO(TimeISO(*c));
        ASSERT_TRUE(parsed) << TimeISO(*c);
        CivilTime want = *c;
        want.millis = 0;
        ASSERT_EQ(*parsed, want) << TimeISO(*c);
      }
    }
  }
}

TEST(TimeTest, ParseAcceptedForms) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The expected epochs include the offset: midnight at +05:30 is 1705276800000 - 330 * 60000 =
  // 1705257000000. The last two cases mix no new syntax, only other digits.
  const std::vector<Case> cases = {
      {"2024-02-29", "2024-02-29T00:00:00Z 1709164800000 ms0"},
      {"2024-01-15T10:30", "2024-01-15T10:30:00Z 1705314600000 ms0"},
      {"2024-01-15 10:30:00Z", "2024-01-15T10:30:00Z 1705314600000 ms0"},
      {"2024-01-15T10:30.5", "2024-01-15T10:30:00Z 1705314600500 ms500"},
      {"2024-01-15T10:30:00.123456Z", "2024-01-15T10:30:00Z 1705314600123 ms123"},
      {"2024-01-15T10:30:00.12", "2024-01-15T10:30:00Z 1705314600120 ms120"},
      {"2024-01-15Z", "2024-01-15T00:00:00Z 1705276800000 ms0"},
      {"2024-01-15+02:00", "2024-01-15T00:00:00+02:00 1705269600000 ms0"},
      {"2024-01-15T00:00+0530", "2024-01-15T00:00:00+05:30 1705257000000 ms0"},
      {"2024-01-15T00:00+05:30", "2024-01-15T00:00:00+05:30 1705257000000 ms0"},
      {"2024-01-15T00:00+05:", "2024-01-15T00:00:00+05:00 1705258800000 ms0"},
      {"2024-01-15T00:00+05", "2024-01-15T00:00:00+05:00 1705258800000 ms0"},
      {"2024-01-15T00:00-01:30", "2024-01-15T00:00:00-01:30 1705282200000 ms0"},
      {"2024-01-15T00:00+99:99", "2024-01-15T00:00:00+100:39 1704914460000 ms0"},
      {"2024-02-29T12:00:00.123456+05:30", "2024-02-29T12:00:00+05:30 1709188200123 ms123"},
      {"0000-01-01", "0000-01-01T00:00:00Z -62167219200000 ms0"},
      // Arabic-Indic and fullwidth digits are digits too.
      {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-\xd9\xa0\xd9\xa1-\xd9\xa1\xd9\xa5", "2024-01-15T00:00:00Z 1705276800000 ms0"},
      {"\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94-01-15", "2024-01-15T00:00:00Z 1705276800000 ms0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.text), c.want) << c.text;
}

TEST(TimeTest, ParseRejectedForms) {
  // Near misses of accepted forms: missing digits, lower-case "t" and "z", surrounding spaces, an
  // hour without minutes, an empty fraction, second 60 and a byte that is not valid UTF-8.
  for (std::string text : {"2023-02-29", "2024-1-15", "2024-01-15t10:30", "2024-01-15T24:00", "2024-01-15T10:30:60",
                           "2024-01-15T10", "2024-01-15T10:30+5", "2024-01-15T10:30+05:3", "2024-01-15T10:30+053",
                           " 2024-01-15", "2024-01-15 ", "2024-01-15z", "2024-01-15T10:30.", "+2024-01-15",
                           "20240115", "2024-13-01", "2024-00-10", "2024-01-15T10:30:00ZZ", "", "2024-01-15T",
                           "2024-01-15\xff"}) {
    EXPECT_FALSE(ParseTimeISO(text)) << text;
  }
}

TEST(TimeTest, CivilEpochChecksFieldsAndRange) {
  struct Case {
    CivilTime civil;
    std::string want;
  };
  // Three kinds of failure: a field out of range, a year past the limit, and sums that do not fit.
  // Year 299,999,999 passes the limit but overflows in milliseconds, hence the other message. 1900
  // and 2000 show both century rules for leap years.
  const std::vector<Case> cases = {
      {{2024, 13, 1, 0, 0, 0, 0, 0}, "invalidArgument: invalid date/time component"},
      {{2023, 2, 29, 0, 0, 0, 0, 0}, "invalidArgument: invalid date/time component"},
      {{1900, 2, 29, 0, 0, 0, 0, 0}, "invalidArgument: invalid date/time component"},
      {{2000, 2, 29, 0, 0, 0, 0, 0}, "951782400000"},
      {{2024, 1, 1, 0, 0, 0, 1000, 0}, "invalidArgument: invalid date/time component"},
      {{2024, 1, 1, 0, 0, 60, 0, 0}, "invalidArgument: invalid date/time component"},
      {{2024, 1, 1, -1, 0, 0, 0, 0}, "invalidArgument: invalid date/time component"},
      {{300'000'001, 1, 1, 0, 0, 0, 0, 0}, "arithmeticOverflow: time arithmetic overflow"},
      {{-300'000'001, 1, 1, 0, 0, 0, 0, 0}, "arithmeticOverflow: time arithmetic overflow"},
      {{299'999'999, 1, 1, 0, 0, 0, 0, 0}, "arithmeticOverflow: integer arithmetic overflow"},
      {{1970, 1, 1, 0, 0, 0, 0, INT64_MAX}, "arithmeticOverflow: integer arithmetic overflow"},
      {{1970, 1, 1, 1, 0, 0, 0, 60}, "0"},
  };
  for (const auto& c : cases) {
    auto r = CivilEpoch(c.civil);
    // The value or error is compared as text, and the year and month identify the failing case.
    EXPECT_EQ(r ? std::to_string(*r) : Describe(r.error()), c.want) << c.civil.year << "-" << c.civil.month;
  }
}

TEST(TimeTest, StartOfTruncatesLocalFields) {
  // Nonzero time fields and milliseconds make each cleared field visible, and the offset shows
  // that truncation works on local time.
  auto parsed = ParseTimeISO("2024-03-15T10:20:30.250+02:00");
  ASSERT_TRUE(parsed);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"minute", "2024-03-15T10:20:00+02:00"}, {"hour", "2024-03-15T10:00:00+02:00"},
      {"day", "2024-03-15T00:00:00+02:00"},    {"month", "2024-03-01T00:00:00+02:00"},
      {"year", "2024-01-01T00:00:00+02:00"},
  };
  for (const auto& [unit, want] : cases) {
    const CivilTime start = CivilStartOf(*parsed, unit);
    EXPECT_EQ(TimeISO(start), want);
    EXPECT_EQ(start.millis, 0);
  }
}

TEST(TimeTest, TextForms) {
  EXPECT_EQ(TimePad(-5, 4), "-0005");
  EXPECT_EQ(TimePad(12345, 4), "12345");
  // The magnitude 2^63 fits only in an unsigned integer.
  EXPECT_EQ(TimePad(INT64_MIN, 4), "-9223372036854775808");
  EXPECT_EQ(TimeZone(330, ":"), "+05:30");
  // The hours are 0, so the minus sign must come from the offset itself.
  EXPECT_EQ(TimeZone(-30, ""), "-0030");
  EXPECT_EQ(TimeZone(0, ""), "+0000");
  EXPECT_EQ(TimeZone(6000, ":"), "+100:00");

  // The date and time fields all differ, so directives that read the wrong one would change the
  // text.
  const CivilTime c{2024, 3, 5, 7, 8, 9, 10, 330};
  // "%%Y" yields "%Y" because the scan continues after the pair, and an unknown directive keeps
  // its whole character, even one of two bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%Y-%m-%d %H:%M:%S %z", "2024-03-05 07:08:09 +0530"},
      {"100%", "100%"},
      {"%q", "%q"},
      {"%%Y", "%Y"},
      {"%\xc3\xa9!", "%\xc3\xa9!"},
      {"", ""},
  };
  for (const auto& [pattern, want] : cases) {
    auto r = TimeFormat(c, pattern, 1 << 20);
    EXPECT_EQ(r ? *r : Describe(r.error()), want) << pattern;
  }
  // Six bytes fit exactly; with 5, "2024" fits but the month would bring the length to 6.
  EXPECT_EQ(TimeFormat(c, "%Y%m", 6).value_or("?"), "202403");
  auto over = TimeFormat(c, "%Y%m", 5);
  ASSERT_FALSE(over);
  EXPECT_EQ(Describe(over.error()), "stringLimitExceeded: time format string limit");
}

TEST(TimeTest, PeriodsAndFloatFields) {
  // Fields of opposite sign combine: 3,600,000 - 1,800,000.
  EXPECT_EQ(PeriodFromFields(0, 1, -30, 0, 0).value_or(0), 1'800'000);
  EXPECT_EQ(PeriodFromFields(1, 0, 0, 1, 5).value_or(0), 86'401'005);
  // The largest whole number of days that fits in milliseconds; one more must overflow.
  const int64_t most_days = INT64_MAX / kMillisPerDay;
  EXPECT_TRUE(TimeMul(most_days, kMillisPerDay));
  auto over = TimeMul(most_days + 1, kMillisPerDay);
  ASSERT_FALSE(over);
  EXPECT_EQ(Describe(over.error()), "arithmeticOverflow: integer arithmetic overflow");
  // The result would be 2^63, one above INT64_MAX.
  EXPECT_FALSE(TimeSub(0, INT64_MIN));
  // INT64_MAX milliseconds fit alone, but one second added before them overflows the sum.
  EXPECT_FALSE(PeriodFromFields(0, 0, 0, 0, INT64_MAX) && PeriodFromFields(0, 0, 0, 1, INT64_MAX));

  EXPECT_EQ(TimeIntegralFloat(2024.0), 2024);
  EXPECT_EQ(TimeIntegralFloat(-3.0), -3);
  EXPECT_EQ(TimeIntegralFloat(2.5), std::nullopt);
  // Integral, as every double of this size is, but far beyond int64_t.
  EXPECT_EQ(TimeIntegralFloat(1e300), std::nullopt);
  EXPECT_EQ(TimeIntegralFloat(std::nan("")), std::nullopt);
}

}  // namespace
}  // namespace lua::lib
