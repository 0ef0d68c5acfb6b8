#include "lua/unicode/unicode.h"

#include <gtest/gtest.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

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

std::string Utf8(UChar32 c) {
  std::string out;
  icu::UnicodeString(c).toUTF8String(out);
  return out;
}

// ICU's own normalizer, the reference for the forms built here.
std::string Reference(const std::string& text, bool composed) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  EXPECT_TRUE(U_SUCCESS(status));
  return out;
}

// Every code point alone and after a base letter, also followed by a run
// of marks long enough for the sorting decomposition; then random mixes of
// marks of many classes, characters whose decompositions end in marks (or,
// as U+0F73, consist of marks only) and the odd starter, short and long.
TEST(CanonicalTextTest, MatchesTheReferenceNormalizer) {
  std::string marks;
  for (int i = 0; i < 70; ++i) marks += i % 3 ? "\xcc\xa3" : "\xcc\x81";  // U+0323 (220), U+0301 (230)
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string one = Utf8(c);
    ASSERT_EQ(CanonicalText(one), Reference(one, false)) << std::hex << c;
    if (nfd->isInert(c) && c % 97 != 0) continue;  // unchanged and a starter: a sample suffices
    const std::string after = "a" + one + marks;
    ASSERT_EQ(CanonicalText(after), Reference(after, false)) << std::hex << c;
    ASSERT_EQ(CanonicalComposedText(after), Reference(after, true)) << std::hex << c;
  }
  const UChar32 pool[] = {0x0301, 0x0316, 0x0323, 0x0327, 0x0300, 0x0345, 0x05B0, 0x0F71, 0x0F72, 0x0F73,
                          0x0F75, 0x0344, 0x093C, 0x3099, 0x1D165, 0x1D16E, 0x0301, 0x0316, 0x0F73, 0x0F71,
                          'a', 0x1E09, 0x00E9, 0x1EC7, 0xAC01, 0x1100, 0x1161, 0x11A8, 0x0958, 0x304B,
                          0x1D15E, 0x2126};
  uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::string text = "e";
    const int n = 1 + (round % 2 ? round % 40 : 60 + round % 150);
    const uint32_t choices = round % 3 ? 20 : std::size(pool);  // mostly marks, or anything
    for (int i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      text += Utf8(pool[(seed >> 16) % choices]);
    }
    ASSERT_EQ(CanonicalText(text), Reference(text, false)) << text;
    ASSERT_EQ(CanonicalComposedText(text), Reference(text, true)) << text;
  }
}

// Long runs of marks, as long as a script string may be: a letter followed
// by 250,000 marks of class 230 and 250,000 of class 220 comes out with the
// class-220 marks first, each class in its order of arrival, in both forms.
// Inserting each mark into place would take minutes here.
TEST(CanonicalTextTest, LongRunsOfMarks) {
  std::string acute, grave_below;
  for (int i = 0; i < 250000; ++i) acute += "\xcc\x81";        // U+0301, class 230
  for (int i = 0; i < 250000; ++i) grave_below += "\xcc\x96";  // U+0316, class 220
  EXPECT_TRUE(CanonicalText("x" + acute + grave_below) == "x" + grave_below + acute);
  EXPECT_TRUE(CanonicalComposedText("x" + acute + grave_below) == "x" + grave_below + acute);
  EXPECT_TRUE(CanonicalText("x" + grave_below + acute) == "x" + grave_below + acute);
  // The precomposed e-acute brings its own class-230 mark into the run; the
  // class-220 marks before it do not block it from composing again.
  EXPECT_TRUE(CanonicalText("\xc3\xa9" + grave_below + acute) == "e" + grave_below + "\xcc\x81" + acute);
  EXPECT_TRUE(CanonicalComposedText("\xc3\xa9" + grave_below + acute) == "\xc3\xa9" + grave_below + acute);
}

TEST(CountCodePointsTest, Counts) {
  EXPECT_EQ(CountCodePoints(""), 0u);
  EXPECT_EQ(CountCodePoints("abc"), 3u);
  EXPECT_EQ(CountCodePoints("\xc3\xa9\xf0\x9f\x98\x80"), 2u);
  EXPECT_EQ(CountCodePoints("\xff\xfe"), 2u);
}

}  // namespace
}  // namespace lua
