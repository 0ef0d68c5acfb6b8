#include "internal/handlers/file_handler.h"

#include <gtest/gtest.h>

namespace handlers {
namespace {

TEST(FilePattern, WholeNameGlob) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.csv", "a.csv", true},      {"*.csv", "a.CSV", false},   {"*.csv", "a.csv.bak", false},
      {"*", "", true},               {"*", "anything", true},     {"?", "", false},
      {"?", "x", true},              {"a?c", "abc", true},        {"a?c", "ac", false},
      {"a*b*c", "a-b-b-c", true},    {"a*b*c", "a-c-b", false},   {"**x", "x", true},
      {"[ab]", "a", false},          {"[ab]", "[ab]", true},      {"\\*", "\\x", true},
      {"*.*", "no-dot", false},      {"data-??.log", "data-07.log", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPattern(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

}  // namespace
}  // namespace handlers
