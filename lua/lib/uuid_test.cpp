/*
 * Checks UUID recognition, the version digit and the generated text. Fullwidth builds wide
 * spellings from ASCII ones, so the same UUID can be tried in both forms and in a mixture. The
 * generator is tested with fixed words, which makes its output exact.
 */
#include "lua/lib/uuid.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lua::lib {
namespace {

// Fullwidth forms: digit d is EF BC 90+d; capital A-F EF BC A1-A6; small
// a-f EF BD 81-86.
std::string Fullwidth(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    if (c >= '0' && c <= '9') {
      out += "\xef\xbc";
      // For example "4" becomes EF BC 94.
      out.push_back(static_cast<char>(0x90 + (c - '0')));
    } else if (c >= 'A' && c <= 'F') {
      out += "\xef\xbc";
      out.push_back(static_cast<char>(0xA1 + (c - 'A')));
    } else if (c >= 'a' && c <= 'f') {
      out += "\xef\xbd";
      out.push_back(static_cast<char>(0x81 + (c - 'a')));
    } else {
      // Hyphens stay ASCII, the only form accepted at the hyphen positions.
      out.push_back(c);
    }
  }
  return out;
}

TEST(UUIDTest, Recognition) {
  const std::string upper = "123E4567-E89B-12D3-A456-4266141740AB";
  EXPECT_EQ(CanonicalUUID(upper).value_or("nil"), "123e4567-e89b-12d3-a456-4266141740ab");
  EXPECT_EQ(UUIDVersion(upper), 1);
  EXPECT_EQ(CanonicalUUID(kNilUUID).value_or("nil"), kNilUUID);
  EXPECT_EQ(UUIDVersion(kNilUUID), 0);
  // The version is read as any hex digit, so "f" gives 15.
  EXPECT_EQ(UUIDVersion("123e4567-e89b-f2d3-a456-4266141740ab"), 15);

  // Fullwidth digits and capitals are digits too; capitals are lowered, and
  // the version of a fullwidth character reads as 0.
  const std::string wide = Fullwidth(upper);
  EXPECT_EQ(CanonicalUUID(wide).value_or("nil"), Fullwidth("123e4567-e89b-12d3-a456-4266141740ab"));
  EXPECT_EQ(UUIDVersion(wide), 0);
  std::string mixed = wide;
  const std::string version_digit = Fullwidth("1");
  // Searching for the digit together with "2D3" skips the "1" that opens the text; 3 is the byte
  // length of the wide digit replaced.
  mixed.replace(mixed.find(version_digit + Fullwidth("2D3")), 3, "1");
  // Twelve wide digits still precede the version, so this passes only if the position is counted
  // in characters.
  EXPECT_EQ(UUIDVersion(mixed), 1);

  // These cover one digit too few and too many, a misplaced hyphen, a non-hex letter, surrounding
  // characters, missing hyphens, a prefix, an accented last digit and empty text.
  for (std::string bad : {"123e4567-e89b-12d3-a456-4266141740a", "123e4567-e89b-12d3-a456-4266141740abc",
                          "123e4567e-89b-12d3-a456-4266141740ab", "123e4567-e89b-12d3-a456-4266141740ag",
                          " 123e4567-e89b-12d3-a456-4266141740ab", "{123e4567-e89b-12d3-a456-4266141740ab}",
                          "123e4567e89b12d3a4564266141740ab", "urn:uuid:123e4567-e89b-12d3-a456-4266141740ab",
                          "123e4567-e89b-12d3-a456-4266141740a\xcc\x81", ""}) {
    EXPECT_FALSE(CanonicalUUID(bad)) << bad;
    EXPECT_FALSE(UUIDVersion(bad)) << bad;
  }
  // A very long text is refused after 37 clusters.
  EXPECT_FALSE(CanonicalUUID(std::string(1 << 20, 'a')));
}

TEST(UUIDTest, GeneratedText) {
  // With all bits set, only the version digit and the "b" of the variant differ from "f".
  EXPECT_EQ(UUIDFromWords(~0ull, ~0ull, 4), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(UUIDFromWords(~0ull, ~0ull, 7, 0), "00000000-0000-7fff-bfff-ffffffffffff");
  // The time fills the first twelve hex digits; zero words leave just the version and variant bits
  // after it.
  EXPECT_EQ(UUIDFromWords(0, 0, 7, 0x0123456789AB), "01234567-89ab-7000-8000-000000000000");
  const std::string v4 = UUIDFromWords(0x0011223344556677ull, 0x8899aabbccddeeffull, 4);
  EXPECT_EQ(v4, "00112233-4455-4677-8899-aabbccddeeff");
  EXPECT_EQ(UUIDVersion(v4), 4);
}

}  // namespace
}  // namespace lua::lib
