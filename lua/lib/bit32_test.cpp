/*
 * Checks the word operations against expected values, many of them where a count, a sign or a
 * field reaches a limit. Operand and count conversions come first, then shifts and rotations from
 * a table through BitShiftByName, then field reads and writes with the fields that must be
 * refused.
 */
#include "lua/lib/bit32.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

TEST(Bit32Test, Operands) {
  const double inf = std::numeric_limits<double>::infinity();
  // Negative integers wrap: -1 has its low 32 bits set, while INT64_MIN has just bit 63 set and so
  // reads as 0.
  EXPECT_EQ(BitOperand(int64_t{-1}), 4294967295u);
  EXPECT_EQ(BitOperand(int64_t{4294967296 + 5}), 5u);
  EXPECT_EQ(BitOperand(INT64_MIN), 0u);
  EXPECT_EQ(BitOperand(-1.5), 4294967295u);
  EXPECT_EQ(BitOperand(2.9), 2u);
  EXPECT_EQ(BitOperand(-2.5), 4294967294u);
  EXPECT_EQ(BitOperand(4294967296.0), 0u);
  // 1e20 does not fit int64_t, so this shows that a float is reduced as a double.
  EXPECT_EQ(BitOperand(1e20), static_cast<uint32_t>(std::fmod(1e20, 4294967296.0)));
  EXPECT_EQ(BitOperand(-0.0), 0u);
  EXPECT_EQ(BitOperand(std::nan("")), 0u);
  EXPECT_EQ(BitOperand(-inf), 0u);

  EXPECT_EQ(BitDisplacement(int64_t{1'000'000'000}), 1024);
  EXPECT_EQ(BitDisplacement(INT64_MIN), -1024);
  EXPECT_EQ(BitDisplacement(1.9), 1);
  EXPECT_EQ(BitDisplacement(-1.9), -1);
  EXPECT_EQ(BitDisplacement(1e300), 1024);
  EXPECT_EQ(BitDisplacement(std::nan("")), 0);
  EXPECT_EQ(BitDisplacement(inf), 0);
}

TEST(Bit32Test, ShiftsAndRotations) {
  struct Case {
    std::string name;
    uint32_t w;
    int32_t n;
    uint32_t want;
  };
  // Counts of 31, 32 and 40 lie around the word size, where arshift to the right gives all ones or
  // zero by bit 31. For rrotate by 1000 the count reduces to 8, which moves the low byte 0x78 to
  // the top.
  const std::vector<Case> cases = {
      {"lshift", 1, 31, 2147483648u},         {"lshift", 1, 32, 0},
      {"lshift", 256, -4, 16},                {"lshift", 1, 1024, 0},
      {"rshift", 4294967295u, 28, 15},        {"rshift", 1, -3, 8},
      {"rshift", 4294967295u, -1024, 0},      {"arshift", 2147483648u, 31, 4294967295u},
      {"arshift", 2147483648u, 40, 4294967295u}, {"arshift", 1073741824u, 40, 0},
      {"arshift", 2147483648u, 4, 4160749568u}, {"arshift", 2147483648u, 0, 2147483648u},
      {"arshift", 1, -31, 2147483648u},       {"arshift", 1, -32, 0},
      {"lrotate", 2147483648u, 1, 1},         {"rrotate", 1, 1, 2147483648u},
      {"lrotate", 0x12345678u, 32, 0x12345678u}, {"lrotate", 0x12345678u, -64, 0x12345678u},
      {"lrotate", 1, -1, 2147483648u},        {"rrotate", 1, -1, 2},
      {"lrotate", 0x12345678u, 8, 0x34567812u}, {"rrotate", 0x12345678u, 1000, 0x78123456u},
  };
  for (const auto& c : cases) EXPECT_EQ(BitShiftByName(c.name, c.w, c.n), c.want) << c.name << " " << c.n;
  EXPECT_EQ(BitNot(0), 4294967295u);
  EXPECT_EQ(BitNot(BitOperand(int64_t{-1})), 0u);
}

TEST(Bit32Test, Fields) {
  // No expected word is 99, so an unexpected error shows up as a mismatch.
  EXPECT_EQ(BitExtract(255, 4, 4).value_or(99), 15u);
  EXPECT_EQ(BitExtract(0xDEADBEEFu, 0, 32).value_or(99), 0xDEADBEEFu);
  EXPECT_EQ(BitExtract(0x80000000u, 31, 1).value_or(99), 1u);
  EXPECT_EQ(BitReplace(0, 15, 4, 4).value_or(99), 240u);
  EXPECT_EQ(BitReplace(4294967295u, 0, 8, 8).value_or(99), 4294902015u);
  EXPECT_EQ(BitReplace(0, 255, 4, 2).value_or(99), 48u);
  EXPECT_EQ(BitReplace(0, 0xFFFFFFFFu, 0, 32).value_or(99), 0xFFFFFFFFu);
  // Position 31 with width 2 and position 0 with width 33 both end one bit past the word; the
  // others break the position or width bound by themselves.
  for (auto [field, width] : std::vector<std::pair<int32_t, int32_t>>{{31, 2}, {-1, 1}, {0, 0}, {0, 33}, {1024, 1}}) {
    auto r = BitExtract(1, field, width);
    ASSERT_FALSE(r);
    EXPECT_EQ(testing::Describe(r.error()), "invalidArgument: bit field is outside 0...31");
    EXPECT_FALSE(BitReplace(1, 1, field, width));
  }
}

}  // namespace
}  // namespace lua::lib
