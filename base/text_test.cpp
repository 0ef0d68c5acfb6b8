#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable stays
      {"\xc2\xa0", R"("\u00a0")"},         // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},     // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},     // byte order mark (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xff\xfe", R"("\xff\xfe")"},       // invalid bytes
      {"\xc3", R"("\xc3")"},               // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is a symbol
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// A faulty or a whole multi-byte sequence at every offset of a word-sized
// ASCII run, the end included.
TEST(UTF8Test, ValidityAtEveryOffset) {
  struct Case {
    std::string insert;
    bool valid;
  } cases[] = {
      {"\xc3\xa9", true}, {"\xf0\x9f\x98\x80", true}, {"\xff", false}, {"\xc3", false}, {"\xe2\x82", false},
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at <= 20; ++at) {
      std::string s(20, 'a');
      s.insert(at, c.insert);
      EXPECT_EQ(IsValidUTF8(s), c.valid) << at;
    }
  }
}

TEST(UTF8Test, ValidityAndRoundTrip) {
  EXPECT_TRUE(IsValidUTF8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));  // overlong
  EXPECT_FALSE(IsValidUTF8("\xf4\x90\x80\x80"));  // past U+10FFFF
  for (int32_t cp : {0x41, 0xE9, 0x20AC, 0x1F600, 0x10FFFF}) {
    std::string s;
    AppendUTF8(s, cp);
    size_t len;
    EXPECT_EQ(DecodeUTF8(s, 0, len), cp);
    EXPECT_EQ(len, s.size());
  }
}

}  // namespace
}  // namespace base
