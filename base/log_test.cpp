/*
 * Checks the logger through a sink that collects its lines in memory: their exact JSON shape,
 * level filtering, bound attributes and the silent default logger. Level parsing and JSON string
 * escaping are checked by direct calls. Tests that read a collected line first assert how many
 * arrived, because indexing past the end of the vector is undefined.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Captured {
  std::vector<std::string> lines;
  // The callback keeps a pointer to this object, so a Captured must stay in place and outlive its
  // loggers.
  Logger logger(LogLevel level) {
    return Logger::ToFunction([this](std::string_view l) { lines.emplace_back(l); }, level);
  }
};

TEST(LogTest, LineShapeAndAttributeOrder) {
  Captured c;
  auto log = c.logger(LogLevel::kInfo);
  log.Info("starting amblen-trellan",
           {{"version", "2.2.0"}, {"port", 1903}, {"tls", false}, {"ratio", 0.5}, {"error", Error("boom \"x\"")}});
  ASSERT_EQ(c.lines.size(), 1u);
  const std::string& line = c.lines[0];
  // {"time":"2026-12-21T18:06:43.123Z",...
  ASSERT_GT(line.size(), 34u);
  EXPECT_EQ(line.substr(0, 9), R"({"time":")");
  // The prefix {"time":" takes 9 characters and the timestamp 24, so the closing quote sits at
  // index 33, where the last comparison starts.
  const std::string time = line.substr(9, 24);
  int y, mo, d, h, mi, sec, ms;
  char z;
  EXPECT_EQ(std::sscanf(time.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &sec, &ms, &z), 8) << time;
  EXPECT_EQ(z, 'Z');
  EXPECT_EQ(line.substr(33),
            R"(","level":"INFO","msg":"starting amblen-trellan","version":"2.2.0","port":1903,"tls":false,)"
            R"("ratio":0.5,"error":"boom \"x\""})");
}

TEST(LogTest, LevelFiltering) {
  Captured c;
  auto log = c.logger(LogLevel::kWarn);
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_NE(c.lines[0].find(R"("level":"WARN","msg":"w")"), std::string::npos);
  EXPECT_NE(c.lines[1].find(R"("level":"ERROR","msg":"e")"), std::string::npos);
}

TEST(LogTest, WithPrependsBoundAttributes) {
  Captured c;
  auto log = c.logger(LogLevel::kDebug).With({{"source", "bundle"}}).With({{"bundle", "app1"}});
  log.Debug("hello", {{"n", 1}});
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_NE(c.lines[0].find(R"("msg":"hello","source":"bundle","bundle":"app1","n":1})"), std::string::npos)
      << c.lines[0];
}

TEST(LogTest, ParseLogLevel) {
  EXPECT_EQ(ParseLogLevel("debug"), LogLevel::kDebug);
  EXPECT_EQ(ParseLogLevel("warn"), LogLevel::kWarn);
  EXPECT_EQ(ParseLogLevel("warning"), LogLevel::kWarn);
  EXPECT_EQ(ParseLogLevel("error"), LogLevel::kError);
  EXPECT_EQ(ParseLogLevel("trace"), LogLevel::kInfo);
  EXPECT_EQ(ParseLogLevel("DEBUG"), LogLevel::kInfo);  // callers lower-case first
}

TEST(LogTest, JSONStringEscapes) {
  std::string out;
  // The lone \xff becomes U+FFFD, while the last three bytes form a whole U+2028 and come out as
  // an escape.
  AppendJSONString(out, std::string("a\"b\\c\n\x01\xff\xe2\x80\xa8", 11));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\xEF\xBF\xBD\\u2028\"");
}

TEST(LogTest, DefaultLoggerDropsEverything) {
  Logger log;
  EXPECT_FALSE(log.Enabled(LogLevel::kError));
  log.Error("nothing happens");
}

}  // namespace
}  // namespace base
