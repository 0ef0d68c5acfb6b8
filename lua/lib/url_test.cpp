/*
 * Checks URL encoding, decoding and query strings, mostly with tables of inputs and expected
 * texts. Show turns a result or its error into one string, so that successes and failures share a
 * table. Other tests use a CountingMeter to pin the exact units charged and bytes reserved, and
 * tight limits to pin where a result becomes too large. A change to any charging formula in the
 * library has to be matched here.
 */
#include "lua/lib/url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::CountingMeter;
using testing::Describe;
using Q = QueryScalar;

// Large enough that the size limit plays no part in the cases using it.
constexpr int64_t kMiB = 1 << 20;

std::string Show(const base::Result<std::string>& r) { return r ? *r : Describe(r.error()); }

TEST(UrlTest, EncodeAndDecodeComponents) {
  // The accented letter is two bytes in UTF-8, so it becomes two escapes.
  EXPECT_EQ(Show(UrlEncode("a b&c=d/\xc3\xa9", kMiB)), "a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(Show(UrlEncode("a b+c/", kMiB)), "a%20b%2Bc%2F");
  EXPECT_EQ(Show(UrlEncode("AZaz09-._~", kMiB)), "AZaz09-._~");
  EXPECT_EQ(Show(UrlEncode("", kMiB)), "");

  struct Case {
    std::string text;
    bool query;
    std::string want;
  };
  // The first two cases differ only in the mode: "+" stays itself in a component and becomes a
  // space in a query. "%FF" is a well-formed escape but fails because the byte alone is not UTF-8.
  const std::vector<Case> cases = {
      {"a+b%20c", false, "a+b c"},
      {"a+b%20c", true, "a b c"},
      {"%4A%4a", false, "JJ"},
      {"%C3%A9=&", false, "\xc3\xa9=&"},
      {"%", false, "invalidArgument: invalid URL escape or UTF-8 text"},
      {"%4", false, "invalidArgument: invalid URL escape or UTF-8 text"},
      {"a%4", false, "invalidArgument: invalid URL escape or UTF-8 text"},
      {"%zz", false, "invalidArgument: invalid URL escape or UTF-8 text"},
      {"%FF", false, "invalidArgument: invalid URL escape or UTF-8 text"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(UrlDecode(c.text, c.query, kMiB)), c.want) << c.text;
}

TEST(UrlTest, EncodedSizeIsCheckedBeforeBuilding) {
  // The encoded text is 5 bytes long, so a limit of 5 is just enough and 4 fails.
  EXPECT_EQ(Show(UrlEncode("a b", 5)), "a%20b");
  EXPECT_EQ(Show(UrlEncode("a b", 4)), "stringLimitExceeded: URL result is too large");
  // Decoding checks its size through a different helper, hence the different message.
  EXPECT_EQ(Show(UrlDecode("abcdef", false, 5)), "stringLimitExceeded: library string result is too large");

  CountingMeter meter;
  // 513 bytes are two full blocks and one byte of a third.
  ASSERT_TRUE(UrlEncode(std::string(513, 'a'), kMiB, &meter));
  EXPECT_EQ(meter.charged, 3);  // one unit per started block of 256 bytes
}

TEST(UrlTest, EncodeQuerySortsByComposedKey) {
  struct Case {
    std::vector<QueryEntry> entries;
    std::string want;
  };
  // Integer keys sort as text, which puts 10 before 9. The error cases show that a float is
  // refused as a key.
  const std::vector<Case> cases = {
      {{{Q::String("b"), Q::Integer(2)}, {Q::String("a"), Q::String("x y")}, {Q::String("c"), Q::Boolean(true)}},
       "a=x%20y&b=2&c=true"},
      {{{Q::Integer(9), Q::String("n")}, {Q::Integer(10), Q::String("t")}}, "10=t&9=n"},
      {{{Q::Integer(1), Q::String("x")}, {Q::Integer(2), Q::String("y")}}, "1=x&2=y"},
      {{{Q::String("c"), Q::Number("1.5")}, {Q::String("e"), Q::String("")}}, "c=1.5&e="},
      // Equal sort texts keep their iteration order, and both are written.
      {{{Q::Integer(1), Q::String("int")}, {Q::String("1"), Q::String("str")}}, "1=int&1=str"},
      // A decomposed accent sorts where its composed form does (U+00E9 > "f").
      {{{Q::String("e\xcc\x81"), Q::Integer(1)}, {Q::String("f"), Q::Integer(2)}}, "f=2&e%CC%81=1"},
      {{}, ""},
      {{{Q::Other(), Q::Integer(1)}}, "invalidArgument: URL query keys must be strings or integers"},
      {{{Q::Number("1.5"), Q::Integer(1)}}, "invalidArgument: URL query keys must be strings or integers"},
      {{{Q::String("a"), Q::Other()}},
       "invalidArgument: URL query values must be scalar text, numbers or booleans"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(EncodeQuery(c.entries, kMiB)), c.want);
}

TEST(UrlTest, EncodeQueryChargesAndLimits) {
  const std::vector<QueryEntry> entries = {{Q::String("ab"), Q::Integer(1)}, {Q::String("c"), Q::Integer(2)},
                                           {Q::String("d"), Q::Integer(3)}};
  CountingMeter meter;
  ASSERT_TRUE(EncodeQuery(entries, kMiB, &meter));
  // Keys (3 + 2 + 2), the sort (3 pairs, bit length 2: 3 x 3), and one unit
  // per encoded key and value.
  EXPECT_EQ(meter.charged, 7 + 9 + 6);
  // 64 bytes for each of three pairs, and 8 for each of the four key bytes: 224.
  EXPECT_EQ(meter.reserved, 3 * 64 + (2 + 1 + 1) * 8);

  // The whole query takes 12 bytes. Its longest single piece has 2, so the failure at 11 comes
  // from the check on the joined text.
  EXPECT_EQ(Show(EncodeQuery(entries, 12)), "ab=1&c=2&d=3");
  EXPECT_EQ(Show(EncodeQuery(entries, 11)), "stringLimitExceeded: query result is too large");
}

TEST(UrlTest, DecodeQueryPieces) {
  struct Case {
    std::string query;
    std::string want;
  };
  // Repeated keys both come back, a missing "=" means an empty value, and empty pieces vanish.
  // Only the first "=" splits, "?" and ";" are ordinary characters, and one bad escape fails the
  // whole query even after a good pair.
  const std::vector<Case> cases = {
      {"a=1&a=2", "a=1;a=2;"},
      {"a&b=", "a=;b=;"},
      {"=x", "=x;"},
      {"a=b=c", "a=b=c;"},
      {"a+b=c%20d", "a b=c d;"},
      {"a+b=c%2Bd", "a b=c+d;"},
      {"&&", ""},
      {"", ""},
      {"?x=1;y=2", "?x=1;y=2;"},
      {"a=1&b=%zz", "invalidArgument: invalid URL escape or UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto r = DecodeQuery(c.query, kMiB);
    std::string got;
    if (!r) {
      got = Describe(r.error());
    } else {
      // The ";" after each pair makes the number of pieces visible.
      for (const auto& [k, v] : *r) got += k + "=" + v + ";";
    }
    EXPECT_EQ(got, c.want) << c.query;
  }
}

}  // namespace
}  // namespace lua::lib
