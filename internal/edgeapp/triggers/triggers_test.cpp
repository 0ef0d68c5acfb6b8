/*
 * Checks the trigger code from the outside: the JSON given to handlers, the path and pattern
 * checks, and the start and stop functions for cron, tail and file-watch triggers. The start tests
 * use their own actor runtime, feed in specs that must be refused and compare the error text. The
 * tail and file-watch starts get a null manager, so those cases count on the spec being refused
 * before a manager is needed. The last test starts a real cron actor, tries a duplicate and
 * removes it.
 */
#include <gtest/gtest.h>

#include <date/tz.h>
#include "internal/edgeapp/triggers/cron.h"
#include "internal/edgeapp/triggers/file_watch.h"
#include "internal/edgeapp/triggers/params.h"
#include "internal/edgeapp/triggers/tail.h"

namespace edgeapp {
namespace {

using namespace std::chrono_literals;
namespace actor = dunmarrow::actor;

TEST(TriggerParams, CronTick) {
  // 06:00 on 1 March 2026 in a zone one hour ahead of UTC.
  const auto local = date::local_days{date::year{2026} / 3 / 1} + 6h;
  const auto fired = date::make_zoned("Europe/Berlin", local).get_sys_time();
  // The instant is written in UTC, so 06:00 local time comes out as 05:00:00Z.
  auto json = MustMarshal(CronTickParams(fired, CronTriggerTag("plant-a", "hourly"), "hourly"));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"firedAt":"2026-03-01T05:00:00Z","tag":"bundle:plant-a:trigger:hourly","trigger":"hourly"})");
  // JSON has no form for NaN, so the call must give an error instead of text that no reader could
  // parse.
  auto bad = MustMarshal(lua::HostMap{{"v", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("marshal cron tick params: ")) << bad.error().Text();
  // The literal is split because a hex escape takes in all hex digits that follow, and "b" is one.
  // The lone byte 0xff is not valid UTF-8 and is replaced by U+FFFD.
  auto utf8 = MustMarshal(lua::HostMap{{"line", std::string("a\xff" "b")}});
  EXPECT_EQ(*utf8, "{\"line\":\"a\\ufffdb\"}");
}

TEST(TriggerParams, BundlePath) {
  EXPECT_EQ(ValidateBundlePath("").error().Text(), "path is required");
  // The length 4 keeps the NUL and the "b"; without it the string would end at the NUL and the
  // case would test "/a".
  EXPECT_EQ(ValidateBundlePath(std::string("/a\0b", 4)).error().Text(), "path contains null byte");
  EXPECT_EQ(ValidateBundlePath("data/in").error().Text(), "path must be absolute: data/in");
  EXPECT_TRUE(ValidateBundlePath("/var/data/in"));
}

TEST(FileWatchPattern, Matching) {
  // The backslash is a separator here, not an escape: in the pattern a\* it stands for itself and
  // the star takes the "*" of the name, while a bare star stops at the backslash in a\b just as it
  // does at the slash in "a/b.csv".
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.csv", "data.csv", true},     {"*.csv", "DATA.CSV", false}, {"*.csv", "a/b.csv", false},
      {"?.txt", "a.txt", true},        {"?.txt", "ab.txt", false},   {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},         {"[^a-c]x", "dx", true},      {"[^a-c]x", "ax", false},
      {"a\\*", "a\\*", true},          {"*", "a\\b", false},         {"log-*-[0-9]", "log-x-7", true},
  };
  for (const auto& c : cases) {
    auto m = MatchFilePattern(c.pattern, c.name);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ(*m, c.want) << c.pattern << " " << c.name;
  }
  // A class that is never closed is an error and not a mismatch. With "x[" the name differs at its
  // first character already, yet the broken pattern must still be reported.
  EXPECT_FALSE(MatchFilePattern("[a-", "anything"));
  EXPECT_FALSE(MatchFilePattern("x[", "anything"));
}

TEST(TriggerStart, RefusesBadSpecsAndCreatesNothing) {
  actor::Runtime rt;
  base::Logger log;
  struct Case {
    // Filled by position: kind, name, handler, schedule, path, pattern.
    TriggerSpec spec;
    std::string want;
  } cron[] = {
      {{"tail", "t", "h", "@every 1s", "", ""}, R"(startCronTrigger: kind = "tail", want "cron")"},
      {{"cron", "t", "h", "", "", ""}, "startCronTrigger: schedule is required"},
      {{"cron", "", "h", "@every 1s", "", ""}, "startCronTrigger: name is required"},
      {{"cron", "t", "", "@every 1s", "", ""}, "startCronTrigger: handler is required"},
  };
  for (const auto& c : cron) {
    auto st = StartCronTrigger(rt, "lua.bundle", "app", log, c.spec);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
  auto bad = StartCronTrigger(rt, "lua.bundle", "app", log, {"cron", "t", "h", "every minute", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with(R"(startCronTrigger: invalid schedule "every minute": )")) << bad.error().Text();
  // The refused starts must leave no actor running under this id.
  EXPECT_EQ(rt.Status("bundle.cron.app.t"), "stopped");

  auto tail = StartTailTrigger(rt, nullptr, "app", 0ms, log, {"tail", "t", "h", "", "logs/x.log", ""});
  EXPECT_EQ(tail.error().Text(), "path must be absolute: logs/x.log");
  // The pattern is tested at start, so a bad one is refused before there is any file to match.
  auto fw = StartFileWatchTrigger(rt, nullptr, "app", 0ms, log, {"fileCreated", "t", "h", "", "/in", "[a-"});
  EXPECT_EQ(fw.error().Text(), R"(invalid pattern "[a-": syntax error in pattern)");
  auto kind = StartFileWatchTrigger(rt, nullptr, "app", 0ms, log, {"fileChanged", "t", "h", "", "/in", ""});
  EXPECT_EQ(kind.error().Text(), R"(startFileWatchTrigger: kind = "fileChanged", want fileCreated or fileDeleted)");

  auto st = StopCronTrigger(rt, "app", "never");
  EXPECT_EQ(st.error().Text(), R"(stop "bundle.cron.app.never": not_found)");
}

TEST(TriggerStart, CronActorSubscribesAndIsRemoved) {
  actor::Runtime rt;
  ASSERT_TRUE(StartCronTrigger(rt, "lua.bundle", "app", base::Logger(), {"cron", "t", "h", "@every 1s", "", ""}));
  // A second start of the same trigger while the first runs is refused.
  auto dup = StartCronTrigger(rt, "lua.bundle", "app", base::Logger(), {"cron", "t", "h", "@every 1s", "", ""});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Text().starts_with(R"(create cron trigger "bundle.cron.app.t": )"));
  ASSERT_TRUE(StopCronTrigger(rt, "app", "t"));
  // Asking the runtime directly shows that the stop above removed the actor and did not merely
  // halt it.
  EXPECT_EQ(rt.Stop("bundle.cron.app.t"), "not_found");
}

}  // namespace
}  // namespace edgeapp
