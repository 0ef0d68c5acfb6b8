/*
 * Checks the Unicode text functions against literal inputs and results, with the non-ASCII bytes
 * written as escapes. Functions that can fail go through Show, which turns a value or an error
 * into one string, and lists of words or lines go through Joined, so plain string comparisons
 * cover them. For snake case and indent the byte limit is tested from both sides: the exact length
 * passes and one byte less fails. The tests share only a constant and these helpers, so they can
 * run in any order.
 */
#include "lua/lib/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::Describe;

// A byte limit far above the results it is used with, so those cases never fail on size.
constexpr int64_t kMiB = 1 << 20;

std::string Show(const base::Result<std::string>& r) { return r ? *r : Describe(r.error()); }

// An empty list and a list holding one empty string both give "", so a check that must tell them
// apart looks at the size.
std::string Joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + std::string(parts[i]);
  return out;
}

TEST(TextTest, CaseMappings) {
  // The literal is split because a hex escape swallows the hex digits that follow it, and "e" is
  // one.
  EXPECT_EQ(TextUpper("stra\xc3\x9f" "e"), "STRASSE");
  EXPECT_EQ(TextLower("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");  // final sigma
  EXPECT_EQ(TextLower("ABC"), "abc");
  EXPECT_EQ(TextCapital("\xc3\x9f" "eA", false), "SSeA");
  EXPECT_EQ(TextCapital("\xc3\x9f" "eA", true), "SSea");
  EXPECT_EQ(TextCapital("", true), "");
  EXPECT_EQ(TextCapital("\xc3\xa9t\xc3\xa9", false), "\xc3\x89t\xc3\xa9");
}

TEST(TextTest, Words) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"parseHTTPResponse", "parse|HTTP|Response"},
      {"HTMLParser", "HTML|Parser"},
      {"version2Beta", "version2|Beta"},
      {"v2", "v2"},
      {"snake_case-and kebab", "snake|case|and|kebab"},
      {"ABC", "ABC"},
      {"Ab", "Ab"},
      {"\xc3\x89t\xc3\xa9\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9\xc3\x89t\xc3\xa9"},  // non-ASCII capitals never split
      {"caf\xc3\xa9-\xd9\xa3x", "caf\xc3\xa9|x"},  // a non-ASCII digit separates
      {"__--  ", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Joined(TextWords(text)), want) << text;
}

TEST(TextTest, CaseStyles) {
  struct Case {
    std::string style, text, want;
  };
  const std::vector<Case> cases = {
      {"camel", "parse HTTP response", "parseHttpResponse"},
      {"pascal", "parse_http_response", "ParseHttpResponse"},
      {"snake", "parseHTTPResponse", "parse_http_response"},
      {"kebab", "Parse HTTP Response", "parse-http-response"},
      {"title", "hello WORLD", "Hello World"},
      {"title", "hELLO", "H Ello"},  // a capital after a lower-case letter starts a word
      {"camel", "--", ""},
      {"pascal", "\xc3\x9f" "ER", "SSer"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(TextCaseStyle(c.style, c.text, kMiB)), c.want) << c.style;
  // The limit is inclusive: "ab_cd" is 5 bytes, so 5 passes and 4 fails.
  EXPECT_EQ(Show(TextCaseStyle("snake", "ab cd", 5)), "ab_cd");
  EXPECT_EQ(Show(TextCaseStyle("snake", "ab cd", 4)), "stringLimitExceeded: string byte limit exceeded");
}

TEST(TextTest, SlugTruncateOrdinal) {
  EXPECT_EQ(TextSlug("  Hello, W\xc3\xb6rld! 2024 "), "hello-w-rld-2024");
  EXPECT_EQ(TextSlug("---"), "");

  // Two regional indicators, 8 bytes in all, that form a single grapheme cluster.
  const std::string flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";
  EXPECT_EQ(Show(TextTruncate("hello", 5, std::nullopt, kMiB)), "hello");
  EXPECT_EQ(Show(TextTruncate("hello", 3, std::nullopt, kMiB)), "hel\xe2\x80\xa6");
  EXPECT_EQ(Show(TextTruncate("hello", 0, std::nullopt, kMiB)), "\xe2\x80\xa6");
  // A negative count keeps no clusters, just as 0 does, and the empty suffix adds nothing.
  EXPECT_EQ(Show(TextTruncate("hello", -4, "", kMiB)), "");
  // "e" with its combining accent is one cluster and the flag another, so n = 2 keeps four code
  // points.
  EXPECT_EQ(Show(TextTruncate("e\xcc\x81" + flag + "x", 2, "..", kMiB)), "e\xcc\x81" + flag + "..");
  // The suffix counts towards the limit: 3 kept bytes and 2 of suffix exceed 4.
  EXPECT_EQ(Show(TextTruncate("hello", 3, "..", 4)), "stringLimitExceeded: string byte limit exceeded");

  const std::vector<std::pair<int64_t, std::string>> ordinals = {
      {1, "1st"},     {2, "2nd"},     {3, "3rd"},   {4, "4th"},     {11, "11th"}, {12, "12th"}, {13, "13th"},
      {21, "21st"},   {22, "22nd"},   {101, "101st"}, {111, "111th"}, {112, "112th"}, {0, "0th"}, {-1, "-1st"},
      {INT64_MIN, "-9223372036854775808th"},
  };
  for (const auto& [n, want] : ordinals) EXPECT_EQ(TextOrdinal(n), want);
}

TEST(TextTest, WrapLinesDedentIndent) {
  EXPECT_EQ(Show(TextWrap("the quick brown fox", 10)), "the quick\nbrown fox");
  // A word wider than the line is kept whole on a line of its own.
  EXPECT_EQ(Show(TextWrap("a bb ccc", 1)), "a\nbb\nccc");
  EXPECT_EQ(Show(TextWrap("  extraordinary  word ", 5)), "extraordinary\nword");
  EXPECT_EQ(Show(TextWrap("a\r\nb\tc", 80)), "a b c");
  EXPECT_EQ(Show(TextWrap(" \n ", 3)), "");
  // Five clusters but nine bytes: counting bytes would break this line.
  EXPECT_EQ(Show(TextWrap("\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9", 5)), "\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9");
  EXPECT_EQ(Show(TextWrap("x", 0)), "invalidArgument: wrap width must be positive");

  EXPECT_EQ(Joined(TextLines("a\r\nb\nc\r")), "a|b|c");
  EXPECT_EQ(Joined(TextLines("a\n")), "a|");
  EXPECT_EQ(TextLines("").size(), 1u);

  // The margin is 4, the least indent of the lines with text; the line of two spaces does not
  // lower it and comes out empty.
  EXPECT_EQ(TextDedent("    a\n      b\n\n  \n    c"), "a\n  b\n\n\nc");
  EXPECT_EQ(TextDedent("\t\ta\n\t b"), "a\nb");  // a tab counts as one, like a space
  EXPECT_EQ(TextDedent("\t\ta\n\tb"), "\ta\nb");
  EXPECT_EQ(TextDedent("  \n    "), "  \n    ");  // no line with text: nothing is removed
  EXPECT_EQ(TextDedent("  a\r\n  b\r"), "a\nb");

  // An empty line gets no prefix, while a line of spaces does.
  EXPECT_EQ(Show(TextIndent("a\n\n  \nb", "> ", kMiB)), "> a\n\n>   \n> b");
  EXPECT_EQ(Show(TextIndent("a\r\nb", "-", kMiB)), "-a\n-b");
  EXPECT_EQ(Show(TextIndent("a\nb", "--", 7)), "--a\n--b");
  EXPECT_EQ(Show(TextIndent("a\nb", "--", 6)), "stringLimitExceeded: string byte limit exceeded");
}

TEST(TextTest, Pluralize) {
  struct Case {
    std::string word;
    int64_t n;
    std::optional<std::string> plural;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cat", 1, "kittens", "cat"}, {"cat", 2, std::nullopt, "cats"}, {"cat", 0, "kittens", "kittens"},
      {"box", 2, std::nullopt, "boxes"}, {"church", 2, std::nullopt, "churches"}, {"BUS", 2, std::nullopt, "BUSes"},
      {"city", 2, std::nullopt, "cities"}, {"CITY", 2, std::nullopt, "CITies"}, {"day", 2, std::nullopt, "days"},
      {"y", 2, std::nullopt, "ys"}, {"quiz", -1, std::nullopt, "quizes"}, {"wish", 3, std::nullopt, "wishes"},
  };
  for (const auto& c : cases) {
    // The view points into the string held by the case, which outlives the call.
    const auto plural = c.plural ? std::optional<std::string_view>(*c.plural) : std::nullopt;
    EXPECT_EQ(Show(TextPluralize(c.word, c.n, plural, kMiB)), c.want) << c.word;
  }
  // The limit applies to the result: "cities" needs 6 bytes although "city" has 4.
  EXPECT_EQ(Show(TextPluralize("city", 2, std::nullopt, 5)), "stringLimitExceeded: string byte limit exceeded");
}

}  // namespace
}  // namespace lua::lib
