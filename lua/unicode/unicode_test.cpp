#include "lua/unicode/unicode.h"

#include <gtest/gtest.h>

namespace lua {
namespace {

TEST(CanonicalTextTest, Forms) {
  struct Case {
    const char* name;
    std::string in, decomposed, composed;
  };
  const Case cases[] = {
      {"ascii", "plain", "plain", "plain"},
      {"empty", "", "", ""},
      {"precomposed e acute", "\xc3\xa9", "e\xcc\x81", "\xc3\xa9"},
      {"decomposed e acute", "e\xcc\x81", "e\xcc\x81", "\xc3\xa9"},
      // acute (class 230) then dot below (class 220): the dot below sorts first
      // and composes with the base; the acute stays a mark.
      {"mark order", "a\xcc\x81\xcc\xa3", "a\xcc\xa3\xcc\x81", "\xe1\xba\xa1\xcc\x81"},
      // Hangul syllable U+AC01 and its three jamo.
      {"hangul", "\xea\xb0\x81", "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", "\xea\xb0\x81"},
      // two marks of equal class keep their order (stable sort)
      {"stable equal class", "a\xcc\x81\xcc\x80", "a\xcc\x81\xcc\x80", "\xc3\xa1\xcc\x80"},
      // a starter between marks blocks reordering across it
      {"blocked by starter", "e\xcc\x81x\xcc\x81", "e\xcc\x81x\xcc\x81", "\xc3\xa9x\xcc\x81"},
      // the angstrom sign's singleton decomposition does not come back
      {"singleton", "\xe2\x84\xab", "A\xcc\x8a", "\xc3\x85"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalText(c.in), c.decomposed) << c.name;
    EXPECT_EQ(CanonicalComposedText(c.in), c.composed) << c.name;
  }
}

TEST(CanonicalTextTest, ASCIIIsReturnedWithoutCopy) {
  std::string scratch = "untouched";
  std::string_view in = "hello";
  EXPECT_EQ(CanonicalText(in, scratch).data(), in.data());
  EXPECT_EQ(CanonicalComposedText(in, scratch).data(), in.data());
  EXPECT_EQ(scratch, "untouched");
}

TEST(CanonicalTextTest, InvalidUTF8IsLeftAlone) {
  const std::string bad = "e\xcc\x81\xff";
  EXPECT_EQ(CanonicalText(bad), bad);
  EXPECT_EQ(CanonicalComposedText(bad), bad);
}

TEST(CanonicalTextTest, Equality) {
  EXPECT_TRUE(CanonicalEqual("\xc3\xa9", "e\xcc\x81"));
  EXPECT_TRUE(CanonicalEqual("abc", "abc"));
  EXPECT_FALSE(CanonicalEqual("abc", "abd"));
  EXPECT_FALSE(CanonicalEqual("\xc3\xa9", "e"));
}

TEST(CountCodePointsTest, Counts) {
  EXPECT_EQ(CountCodePoints(""), 0u);
  EXPECT_EQ(CountCodePoints("abc"), 3u);
  EXPECT_EQ(CountCodePoints("\xc3\xa9\xf0\x9f\x98\x80"), 2u);
  EXPECT_EQ(CountCodePoints("\xff\xfe"), 2u);
}

}  // namespace
}  // namespace lua
