#include "dunmarrow/src/actor/cron_schedule.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace dunmarrow::actor {
namespace {

using Time = CronSchedule::Time;

// "2026-03-08T01:59:30Z" style instants, in UTC.
Time At(const std::string& utc) {
  std::istringstream in(utc);
  date::sys_seconds tp;
  in >> date::parse("%Y-%m-%dT%H:%M:%SZ", tp);
  EXPECT_FALSE(in.fail()) << utc;
  return Time(tp.time_since_epoch());
}

std::string Utc(std::optional<Time> t) {
  if (!t) return "never";
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(*t));
}

TEST(CronSchedule, NextActivations) {
  struct Case {
    std::string expr, after, next;
  };
  const Case cases[] = {
      // Five fields fire on second 0; six fields select the second.
      {"TZ=UTC */15 * * * *", "2026-05-04T10:07:12Z", "2026-05-04T10:15:00Z"},
      {"TZ=UTC 30 */15 * * * *", "2026-05-04T10:15:30Z", "2026-05-04T10:30:30Z"},
      {"TZ=UTC 0 9-17/4 * * mon-fri", "2026-05-08T17:00:00Z", "2026-05-11T09:00:00Z"},  // Fri -> Mon
      {"TZ=UTC 0 0 1,15 * *", "2026-05-02T00:00:00Z", "2026-05-15T00:00:00Z"},
      {"TZ=UTC 0 0 * JAN,jul *", "2026-05-02T00:00:00Z", "2026-07-01T00:00:00Z"},
      {"TZ=UTC 0 0 * * 7", "2026-05-04T00:00:00Z", "2026-05-10T00:00:00Z"},  // 7 is Sunday
      // Both day fields restricted: either qualifies (the 13th, or a Friday).
      {"TZ=UTC 0 0 13 * fri", "2026-05-02T00:00:00Z", "2026-05-08T00:00:00Z"},
      {"TZ=UTC 0 0 13 * fri", "2026-05-08T00:00:00Z", "2026-05-13T00:00:00Z"},
      {"TZ=UTC @hourly", "2026-05-04T10:00:00Z", "2026-05-04T11:00:00Z"},
      {"TZ=UTC @daily", "2026-05-04T10:00:00Z", "2026-05-05T00:00:00Z"},
      {"TZ=UTC @weekly", "2026-05-04T10:00:00Z", "2026-05-10T00:00:00Z"},
      {"TZ=UTC @monthly", "2026-05-04T10:00:00Z", "2026-06-01T00:00:00Z"},
      {"TZ=UTC @annually", "2026-05-04T10:00:00Z", "2027-01-01T00:00:00Z"},
      {"TZ=UTC 0 0 30 2 *", "2026-05-04T10:00:00Z", "never"},
      {"TZ=UTC 0 0 29 2 *", "2026-05-04T10:00:00Z", "2028-02-29T00:00:00Z"},
      // A named zone: 09:00 in Berlin is 07:00Z in summer and 08:00Z in winter.
      {"CRON_TZ=Europe/Berlin 0 9 * * *", "2026-10-24T12:00:00Z", "2026-10-25T08:00:00Z"},
      {"CRON_TZ=Europe/Berlin 0 9 * * *", "2026-03-28T12:00:00Z", "2026-03-29T07:00:00Z"},
      // New York springs forward at 02:00 on 8 March 2026: 02:30 does not
      // exist and fires at the change (03:00 EDT = 07:00Z).
      {"TZ=America/New_York 30 2 * * *", "2026-03-08T05:00:00Z", "2026-03-08T07:00:00Z"},
      {"TZ=America/New_York 30 2 * * *", "2026-03-08T07:00:00Z", "2026-03-09T06:30:00Z"},
      // ... and falls back on 1 November: 01:30 repeats and fires once, at
      // its first occurrence (EDT, 05:30Z); the next is a day later (EST).
      {"TZ=America/New_York 30 1 * * *", "2026-11-01T04:00:00Z", "2026-11-01T05:30:00Z"},
      {"TZ=America/New_York 30 1 * * *", "2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"},
  };
  for (const Case& c : cases) {
    auto s = CronSchedule::Parse(c.expr);
    ASSERT_TRUE(s) << c.expr << ": " << s.error().Text();
    EXPECT_EQ(Utc(s->Next(At(c.after))), c.next) << c.expr << " after " << c.after;
  }
}

TEST(CronSchedule, EveryRoundsToWholeSeconds) {
  struct Case {
    std::string expr;
    int64_t seconds;
  };
  for (const Case& c : {Case{"@every 1.5s", 1}, Case{"@every 250ms", 1}, Case{"@every 1m30s", 90},
                        Case{"@every 1h", 3600}, Case{"TZ=UTC @every 2s", 2}}) {
    auto s = CronSchedule::Parse(c.expr);
    ASSERT_TRUE(s) << c.expr;
    Time from = At("2026-05-04T10:00:00Z") + std::chrono::milliseconds(700);
    EXPECT_EQ(*s->Next(from), At("2026-05-04T10:00:00Z") + std::chrono::seconds(c.seconds)) << c.expr;
  }
}

TEST(CronSchedule, RejectsMalformedExpressions) {
  for (std::string expr :
       {"", "   ", "* * * *", "* * * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *",
        "* * * * 8", "5-1 * * * *", "*/0 * * * *", "a * * * *", "@often", "@every", "@every fast",
        "@daily extra", "TZ=Mars/Olympus * * * * *", "TZ=../etc/passwd * * * * *", "TZ=/etc/x * * * * *",
        "TZ=Europe/Berlin", "CRON_TZ=Bad;Name * * * * *"}) {
    EXPECT_FALSE(CronSchedule::Parse(expr)) << expr;
  }
}

TEST(CronSchedule, ZonesComeFromTheSystemDatabase) {
  EXPECT_TRUE(std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"));
  EXPECT_TRUE(IsTZName("America/Argentina/Buenos_Aires"));
  EXPECT_TRUE(IsTZName("Etc/GMT+5"));
  EXPECT_FALSE(IsTZName("a..b"));
}

// Without a zone prefix, TZ names the local zone when it is set.
TEST(CronSchedule, LocalZoneFollowsTZ) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  struct Case {
    const char* tz;
    const char* next;  // of "0 9 * * *" after 2026-05-04T10:00:00Z
  };
  const Case cases[] = {
      {"Asia/Tokyo", "2026-05-05T00:00:00Z"},
      {":Asia/Tokyo", "2026-05-05T00:00:00Z"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "2026-05-05T00:00:00Z"},
      {"America/New_York", "2026-05-04T13:00:00Z"},
      {"", "2026-05-05T09:00:00Z"},           // empty: UTC
      {"Not/AZone", "2026-05-05T09:00:00Z"},  // unknown: UTC
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    auto s = CronSchedule::Parse("0 9 * * *");
    ASSERT_TRUE(s) << c.tz;
    EXPECT_EQ(Utc(s->Next(At("2026-05-04T10:00:00Z"))), c.next) << c.tz;
  }
  if (saved) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

}  // namespace
}  // namespace dunmarrow::actor
