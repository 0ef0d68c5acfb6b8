/*
 * Checks cluster counts, prefix lengths and end offsets on hand-picked strings, then counts and
 * end offsets on the Unicode break cases where that data is installed.
 */
#include "lua/lib/grapheme.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace lua::lib {
namespace {

TEST(GraphemeTest, ClustersOfCommonText) {
  struct Case {
    std::string text;
    size_t clusters;
  };
  // The pure ASCII rows take the byte walk and the others need the break iterator. CR LF joins
  // into one cluster, but LF CR stays two.
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"a\r\nb", 3},
      {"\n\r", 2},
      {"e\xcc\x81", 1},                           // e + combining acute
      {"h\xc3\xa9llo", 5},
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 1},  // regional indicators D E
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", 1},  // woman ZWJ laptop
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountGraphemes(c.text), c.clusters) << c.text;
    EXPECT_EQ(GraphemeEnds(c.text).size(), c.clusters) << c.text;
  }
  // Prefixes are measured in bytes: h takes one and the accented letter two, giving 3. Asking for
  // more clusters than exist gives the whole length.
  EXPECT_EQ(GraphemePrefix("h\xc3\xa9llo", 2), 3u);
  EXPECT_EQ(GraphemePrefix("e\xcc\x81x", 1), 3u);
  EXPECT_EQ(GraphemePrefix("a\r\nb", 2), 3u);
  EXPECT_EQ(GraphemePrefix("ab", 5), 2u);
  EXPECT_EQ(GraphemePrefix("ab", 0), 0u);
}

// The Unicode Consortium's own break cases, from Debian's unicode-data: each
// line is code points separated by "÷" (break) or "×" (no break).
TEST(GraphemeTest, UnicodeBreakTestCases) {
  std::ifstream in("/usr/share/unicode/auxiliary/GraphemeBreakTest.txt");
  if (!in) GTEST_SKIP() << "unicode-data is not installed";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and substr keeps the whole line; a line that is all comment
    // becomes empty and is skipped.
    line = line.substr(0, line.find('#'));
    if (line.empty()) continue;
    std::istringstream tokens(line);
    std::string token;
    std::string text;
    std::vector<size_t> ends;
    bool encodable = true;
    while (tokens >> token) {
      if (token == "\xc3\xb7") {  // ÷
        // A line opens with a break mark before any text; recording it would add an offset of 0,
        // which is no cluster's end.
        if (!text.empty()) ends.push_back(text.size());
      } else if (token != "\xc3\x97") {  // ×
        const auto cp = static_cast<int32_t>(std::stoul(token, nullptr, 16));
        // Surrogates have no valid UTF-8 form, so a line that uses one is left out.
        if (cp >= 0xD800 && cp <= 0xDFFF) encodable = false;
        base::AppendUTF8(text, cp);
      }
    }
    if (!encodable) continue;
    EXPECT_EQ(GraphemeEnds(text), ends) << line;
    EXPECT_EQ(CountGraphemes(text), ends.size()) << line;
    ++checked;
  }
  // Guards against a data file that opens but yields few or no cases, which would otherwise pass.
  EXPECT_GT(checked, 500);
}

}  // namespace
}  // namespace lua::lib
