/*
 * Tests the string functions by turning each result, or its failure, into text and comparing it
 * with the expected text. Limits are tried at the exact byte count and just past it, and a
 * counting meter pins the charges of repetition and search. One accented letter in two encodings
 * runs through many cases to separate rules about bytes, characters, clusters and canonical
 * equality.
 */
#include "lua/lib/strings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::CountingMeter;
using testing::Describe;

constexpr int64_t kMiB = 1 << 20;
// The two constants are canonically equal but differ in bytes: this one is three bytes and two
// characters, the other two bytes and one character. Both are a single cluster.
const std::string kDecomposed = "e\xcc\x81";  // e + combining acute
const std::string kComposed = "\xc3\xa9";     // U+00E9

// Picks the rendering from the result type at compile time: parts joined by "|" in braces, bytes
// by commas, anything else as plain text. No parts and one empty part both show as "{}", so tests
// that care about the difference must look at the size.
template <class T>
std::string Show(const base::Result<T>& r) {
  if (!r) return Describe(r.error());
  if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::vector<std::string_view>>) {
    std::string out = "{";
    for (size_t i = 0; i < r->size(); ++i) out += (i ? "|" : "") + std::string((*r)[i]);
    return out + "}";
  } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
    std::string out;
    for (size_t i = 0; i < r->size(); ++i) out += (i ? "," : "") + std::to_string((*r)[i]);
    return out;
  } else {
    return std::string(*r);
  }
}

TEST(StringsTest, SubBytesChar) {
  EXPECT_EQ(Show(StringSub("hello", -3, std::nullopt)), "llo");
  EXPECT_EQ(Show(StringSub("hello", 0, std::nullopt)), "hello");
  EXPECT_EQ(Show(StringSub("hello", 4, 2)), "");
  EXPECT_EQ(Show(StringSub("hello", 10, std::nullopt)), "");
  EXPECT_EQ(Show(StringSub("hello", 2, -2)), "ell");
  // INT64_MIN maps to 0 for both ends, so the range becomes 1 to 0 and is empty, with no overflow
  // on the way.
  EXPECT_EQ(Show(StringSub("hello", INT64_MIN, INT64_MIN)), "");
  EXPECT_EQ(Show(StringSub(kComposed, 1, 1)), "invalidArgument: string.sub splits a character");
  EXPECT_EQ(Show(StringSub(kDecomposed, 1, 1)), "e");  // a cut cluster is allowed

  EXPECT_EQ(Show(StringBytes("abc", std::nullopt, std::nullopt, 0)), "97");
  EXPECT_EQ(Show(StringBytes("abc", 1, -1, 0)), "97,98,99");
  // Position 0 selects nothing here, while the string.sub case above with start 0 returns the
  // whole text.
  EXPECT_EQ(Show(StringBytes("abc", 0, std::nullopt, 0)), "");
  EXPECT_EQ(Show(StringBytes("abc", -100, 2, 0)), "97,98");
  // With no positions only the first byte is read, even when it is just part of a character.
  EXPECT_EQ(Show(StringBytes(kComposed, std::nullopt, std::nullopt, 0)), "195");
  EXPECT_TRUE(StringBytes(std::string(250, 'a'), 1, -1, 0));
  // A last argument of 0 selects the limit of 250, which the line above meets exactly.
  EXPECT_EQ(Show(StringBytes(std::string(251, 'a'), 1, -1, 0)), "invalidArgument: too many byte results");

  const std::vector<std::pair<std::vector<int64_t>, std::string>> chars = {
      {{104, 105}, "hi"},
      {{}, ""},
      {{195, 169}, kComposed},
      {{195}, "invalidArgument: bytes are not valid UTF-8"},
      {{256}, "invalidArgument: byte outside 0-255"},
      {{-1}, "invalidArgument: byte outside 0-255"},
  };
  for (const auto& [bytes, want] : chars) EXPECT_EQ(Show(StringChar(bytes, kMiB)), want);
}

TEST(StringsTest, RepAndCase) {
  EXPECT_EQ(Show(StringRep("ab", 3, ",", kMiB)), "ab,ab,ab");
  EXPECT_EQ(Show(StringRep("x", 0, std::nullopt, kMiB)), "");
  EXPECT_EQ(Show(StringRep("x", -5, std::nullopt, kMiB)), "");
  // The result is empty whatever the count, so this must return at once instead of looping.
  EXPECT_EQ(Show(StringRep("", 1'000'000'000'000'000, std::nullopt, kMiB)), "");
  // Five copies of two bytes and four separators need exactly 14 bytes.
  EXPECT_EQ(Show(StringRep("ab", 5, ",", 14)), "ab,ab,ab,ab,ab");
  EXPECT_EQ(Show(StringRep("ab", 5, ",", 13)), "stringLimitExceeded: repetition too large");
  // This length does not fit in 64 bits; it has to be refused rather than wrap to a small value.
  EXPECT_EQ(Show(StringRep("ab", INT64_MAX, "--", kMiB)), "stringLimitExceeded: repetition too large");
  CountingMeter meter;
  ASSERT_TRUE(StringRep("ab", 3, std::nullopt, kMiB, &meter));
  // The charge is the length of the result, 3 * 2 bytes.
  EXPECT_EQ(meter.charged, 6);

  EXPECT_EQ(Show(StringUpper("stra\xc3\x9f" "e")), "STRASSE");
  EXPECT_EQ(Show(StringLower("\xc3\x80" "B")), "\xc3\xa0" "b");
  EXPECT_EQ(Show(StringReverse("abc")), "cba");
  // Reversal works on characters, so the accent moves in front of its letter.
  EXPECT_EQ(Show(StringReverse(kDecomposed)), "\xcc\x81" "e");
}

// A match has to begin and end on cluster boundaries after both texts are decomposed. So the two
// forms of the accented letter find each other, while a bare "e" or a bare accent is not found
// inside it.
TEST(StringsTest, CanonicalLiteralSearch) {
  struct Case {
    std::string s, t;
    std::string starts, ends, contains;
  };
  const std::vector<Case> cases = {
      {kDecomposed, kComposed, "true", "true", "true"},
      {kDecomposed, "e", "false", "false", "false"},
      {kDecomposed, "\xcc\x81", "false", "false", "false"},
      {kComposed + "x", kDecomposed, "true", "false", "true"},
      {"", "", "true", "true", "true"},
      {"abc", "", "true", "true", "true"},
      {"hello world", "world", "false", "true", "true"},
      {"hello", "hello!", "false", "false", "false"},
      {"a\r\nb", "\n", "false", "false", "false"},  // CR LF is one cluster
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(StringStartsWith(c.s, c.t)), c.starts) << c.s << " / " << c.t;
    EXPECT_EQ(Show(StringEndsWith(c.s, c.t)), c.ends) << c.s << " / " << c.t;
    EXPECT_EQ(Show(StringContains(c.s, c.t)), c.contains) << c.s << " / " << c.t;
  }
  CountingMeter meter;
  ASSERT_TRUE(StringContains("abcd", "bc", &meter));
  // The charge is subject bytes plus target bytes plus one.
  EXPECT_EQ(meter.charged, 4 + 2 + 1);
  EXPECT_EQ(meter.reserved, 24 * 4 + 4 * 2 + 32);
}

// Matches return offsets into the original subject, so the untouched text around them keeps its
// own encoding, whichever form the separator or pattern uses.
TEST(StringsTest, SplitAndReplace) {
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> splits = {
      {{"a,b", ","}, "{a|b}"},
      {{"a,,b", ","}, "{a||b}"},
      {{",a,", ","}, "{|a|}"},
      {{"", ","}, "{}"},
      {{kDecomposed, "e"}, "{" + kDecomposed + "}"},
      {{"x" + kComposed + "y", kDecomposed}, "{x|y}"},
      {{"a::b", "::"}, "{a|b}"},
      {{"a", ""}, "invalidArgument: empty separator"},
  };
  for (const auto& [in, want] : splits) EXPECT_EQ(Show(StringSplit(in.first, in.second, 100'000)), want);
  EXPECT_EQ(Show(StringSplit("", ",", 100'000)).size(), 2u);  // one empty part
  // The loop adds two parts and the tail makes three, so the limit of 3 is not exceeded.
  EXPECT_TRUE(StringSplit("a,b,c", ",", 3));
  // One part more than the limit is left to the table's own entry limit.
  EXPECT_EQ(Show(StringSplit("a,b,c,d", ",", 3)), "{a|b|c|d}");
  // Here the loop itself adds a fourth part, which is where the limit is tested.
  EXPECT_EQ(Show(StringSplit("a,b,c,d,e", ",", 3)), "tableLimitExceeded: too many split parts");

  struct Case {
    std::string s, old_text, new_text;
    std::optional<int64_t> n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"aaa", "a", "b", 2, "bba"},
      {"aaa", "a", "b", 0, "aaa"},
      {"aaa", "a", "b", -1, "aaa"},
      {"a.b", ".", "", std::nullopt, "ab"},
      {"caf" + kDecomposed + "!", kComposed, "E", std::nullopt, "cafE!"},
      {kDecomposed, "e", "x", std::nullopt, kDecomposed},
      {"aaa", "", "b", std::nullopt, "invalidArgument: empty replacement pattern"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(StringReplace(c.s, c.old_text, c.new_text, c.n, kMiB)), c.want) << c.s;
  EXPECT_EQ(Show(StringReplace("aa", "a", "bb", std::nullopt, 4)), "bbbb");
  // The first replacement brings the output to 2 bytes; the second would make it 4, so it fails
  // before being appended.
  EXPECT_EQ(Show(StringReplace("aa", "a", "bb", std::nullopt, 3)), "stringLimitExceeded: string byte limit exceeded");
}

TEST(StringsTest, PadLinesJoin) {
  EXPECT_EQ(Show(StringPad("7", 3, "0", true, kMiB)), "007");
  EXPECT_EQ(Show(StringPad(kComposed, 3, std::nullopt, false, kMiB)), kComposed + "  ");
  // Width counts clusters, so a three-byte fill adds one unit of width.
  EXPECT_EQ(Show(StringPad(kDecomposed, 2, kDecomposed, true, kMiB)), kDecomposed + kDecomposed);
  EXPECT_EQ(Show(StringPad("abc", 2, std::nullopt, true, kMiB)), "abc");
  EXPECT_EQ(Show(StringPad("x", 3, "ab", true, kMiB)), "invalidArgument: fill must be one character");
  EXPECT_EQ(Show(StringPad("x", 3, "", true, kMiB)), "invalidArgument: fill must be one character");
  // The limit test uses the width itself.
  EXPECT_EQ(Show(StringPad("x", 4, std::nullopt, true, 5)), "   x");
  // The result would be 5 bytes, but the space left is 5 - 1 = 4, which is below the width of 5.
  EXPECT_EQ(Show(StringPad("x", 5, std::nullopt, true, 5)), "stringLimitExceeded: padding too large");

  EXPECT_EQ(Show(StringLines("a\r\nb\n", 100)), "{a|b}");
  EXPECT_EQ(Show(StringLines("a\n\nb", 100)), "{a||b}");
  EXPECT_EQ(Show(StringLines("\n", 100)), "{}");  // one empty line
  // The size tells one empty line from none, which the rendered text above cannot do.
  EXPECT_EQ(StringLines("\n", 100)->size(), 1u);
  EXPECT_EQ(StringLines("", 100)->size(), 0u);
  // Two breaks mean three lines, counted before any line is collected.
  EXPECT_EQ(Show(StringLines("a\nb\nc", 2)), "tableLimitExceeded: too many lines");

  const std::vector<JoinItem> items = {"1", "2.5", "x"};
  EXPECT_EQ(Show(StringJoin(", ", items, kMiB)), "1, 2.5, x");
  EXPECT_EQ(Show(StringJoin(",", {}, kMiB)), "");
  const std::vector<JoinItem> bad = {"a", std::nullopt};
  EXPECT_EQ(Show(StringJoin(",", bad, kMiB)), "typeMismatch: join element is not text or number");
  // The joined text is exactly 7 bytes, so a limit of 7 passes and 6 fails on the last element.
  EXPECT_EQ(Show(StringJoin(",", items, 7)), "1,2.5,x");
  EXPECT_EQ(Show(StringJoin(",", items, 6)), "stringLimitExceeded: string byte limit exceeded");
  // The size check comes first when it fails before the bad element.
  const std::vector<JoinItem> long_then_bad = {std::string(10, 'a'), std::nullopt};
  EXPECT_EQ(Show(StringJoin(",", long_then_bad, 5)), "stringLimitExceeded: string byte limit exceeded");
}

}  // namespace
}  // namespace lua::lib
