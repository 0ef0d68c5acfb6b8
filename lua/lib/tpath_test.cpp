/*
 * Checks the path parser by rendering its keys, or its error, as one string per case. One test
 * covers accepted and refused paths, the other the units charged.
 */
#include "lua/lib/tpath.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

// Names print in angle brackets and indexes in square ones, so the name "1" in "a.1" cannot pass
// for the index 1.
std::string Keys(std::string_view path, Meter* meter = nullptr) {
  auto r = TablePathParse(path, meter);
  if (!r) return testing::Describe(r.error());
  std::string out;
  for (const auto& k : *r) out += k.is_index ? "[" + std::to_string(k.index) + "]" : "<" + std::string(k.name) + ">";
  return out;
}

TEST(TablePathTest, Grammar) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.b[2].c", "<a><b>[2]<c>"},
      {".a", "<a>"},
      {"a[1]b", "<a>[1]<b>"},
      {"a[1].b", "<a>[1]<b>"},
      {"a[1][2]", "<a>[1][2]"},
      {"[3]", "[3]"},
      {"a.1", "<a><1>"},
      {"[0][007]", "[0][7]"},
      {"a b]", "<a b]>"},
      {"[9223372036854775807]", "[9223372036854775807]"},
      {"\xc3\xa9.x", "<\xc3\xa9><x>"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(Keys(path), want) << path;
  for (std::string bad : {"", ".", "a.", "a..b", "..a", "a.[1]", "[", "[]", "[x]", "[1", "a[-1]",
                          "[99999999999999999999]", "[9223372036854775808]", "a[]", "[1].", "a[1 ]"}) {
    EXPECT_EQ(Keys(bad), "invalidArgument: invalid table path") << bad;
  }
}

TEST(TablePathTest, OneUnitPerByte) {
  testing::CountingMeter meter;
  EXPECT_EQ(Keys("a.b[12]", &meter), "<a><b>[12]");
  // Dots and brackets are paid for as well: "a.b[12]" has seven bytes.
  EXPECT_EQ(meter.charged, 7);
}

}  // namespace
}  // namespace lua::lib
