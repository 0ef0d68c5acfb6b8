/*
 * Runs server-style timestamp texts through the parser and the RFC 3339 writer, and checks unusual
 * years and offsets on timestamps built from parts.
 */
#include "internal/sqldb/value.h"

#include <gtest/gtest.h>

namespace sqldb {
namespace {

TEST(TimestampTest, ServerTextsReadAndWriteAsRFC3339WholeSeconds) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not a timestamp
  } cases[] = {
      {"2024-05-01 12:30:45.5+00", "2024-05-01T12:30:45Z"},
      {"2024-05-01 12:30:45", "2024-05-01T12:30:45Z"},
      {"2024-05-01T12:30:45.999999Z", "2024-05-01T12:30:45Z"},
      {"2024-05-01 14:30:45+02", "2024-05-01T14:30:45+02:00"},
      {"2024-05-01 07:00:00-05:30", "2024-05-01T07:00:00-05:30"},
      {"2024-05-01 07:00:00+0530", "2024-05-01T07:00:00+05:30"},
      {"2024-05-01", "2024-05-01T00:00:00Z"},
      {"1900-01-01 00:00:00", "1900-01-01T00:00:00Z"},
      {"infinity", nullptr},
      {"0044-03-15 00:00:00 BC", nullptr},
      {"2024-13-01", nullptr},
      {"2024-05-01 12:30", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Timestamp t;
    const bool ok = ParseISOTimestamp(c.in, t);
    // A mismatch ends the whole test, so later rows are not tried; the trace names the row's
    // input.
    ASSERT_EQ(ok, c.out != nullptr);
    if (ok) {
      EXPECT_EQ(FormatRFC3339(t), c.out);
    }
  }
}

TEST(TimestampTest, YearsBeyondFourDigitsKeepTheirSignAndWidth) {
  EXPECT_EQ(FormatRFC3339(TimestampFromParts(12345, 6, 7, 8, 9, 10, 0, 60)), "12345-06-07T08:09:10+01:00");
  // The minus sign counts towards the four-character width: year -1 gives -001, not -0001.
  EXPECT_EQ(FormatRFC3339(TimestampFromParts(-1, 1, 1, 0, 0, 0, 0, 0)), "-001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(TimestampFromParts(33, 1, 2, 3, 4, 5, 0, -90)), "0033-01-02T03:04:05-01:30");
}

TEST(TimestampTest, OffsetKeepsTheInstant) {
  Timestamp a, b;
  ASSERT_TRUE(ParseISOTimestamp("2024-05-01 14:30:45+02", a));
  ASSERT_TRUE(ParseISOTimestamp("2024-05-01 12:30:45Z", b));
  // 14:30:45 less two hours is 12:30:45 UTC. Just utc is compared, because operator== would also
  // compare the offsets, which differ (120 and 0).
  EXPECT_EQ(a.utc, b.utc);
}

}  // namespace
}  // namespace sqldb
