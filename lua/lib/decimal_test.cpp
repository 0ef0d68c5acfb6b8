/*
 * Runs the decimal functions through tables of inputs and expected strings, with errors shown as
 * "kind: message". A result is shown as its rendered text plus the raw units and scale, because
 * many cases depend on which scale comes out and not just on the value. Most operands are built by
 * the parser, so a parsing mistake would show up in the other tests as well. Many cases sit right
 * at a boundary: the ends of the 64-bit range, scale 18 against 19, and exact rounding ties.
 */
#include "lua/lib/decimal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::Describe;

constexpr int64_t kMiB = 1 << 20;
// The literal is split because a hex escape takes in every hex digit that follows: without the
// break, "18" would become part of the dash's last byte.
const std::string kScaleError = "invalidArgument: decimal scale must be in 0\xe2\x80\x93" "18";
const std::string kOverflow = "arithmeticOverflow: decimal arithmetic overflowed";

std::string Show(const base::Result<Decimal>& r) {
  if (!r) return Describe(r.error());
  return DecimalRender(*r) + " (" + std::to_string(r->units) + "," + std::to_string(r->scale) + ")";
}

Decimal D(std::string_view text) {
  auto d = DecimalParse(text);
  EXPECT_TRUE(d) << text;
  // Text that does not parse is recorded as a failure and then stands in as zero, so the rest of
  // the test still runs.
  return d.value_or(Decimal{});
}

TEST(DecimalTest, ParseAndRender) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Zeros after the point are kept in the scale, as in "0.000" with (0,3), while leading zeros
  // vanish. The lowest unit count is accepted with or without a point, and one step beyond either
  // end of the range overflows. Nineteen places after the point is invalid text rather than
  // overflow, even though the units are just 1. Exponents, blanks, group separators and digits
  // outside ASCII are refused.
  const std::vector<Case> cases = {
      {"1.50", "1.50 (150,2)"},
      {"1.", "1 (1,0)"},
      {".5", "0.5 (5,1)"},
      {"+0.50", "0.50 (50,2)"},
      {"+.5", "0.5 (5,1)"},
      {"007", "7 (7,0)"},
      {"-0.05", "-0.05 (-5,2)"},
      {"0.000", "0.000 (0,3)"},
      {"9223372036854775807", "9223372036854775807 (9223372036854775807,0)"},
      {"-9223372036854775808", "-9223372036854775808 (-9223372036854775808,0)"},
      {"-922337203.6854775808", "-922337203.6854775808 (-9223372036854775808,10)"},
      {"0.000000000000000001", "0.000000000000000001 (1,18)"},
      {"9223372036854775808", kOverflow},
      {"-9223372036854775809", kOverflow},
      {"123456789012345678901234567890", kOverflow},
      {"0.0000000000000000001", "invalidArgument: invalid decimal text"},
      {"1e3", "invalidArgument: invalid decimal text"},
      {" 1", "invalidArgument: invalid decimal text"},
      {"", "invalidArgument: invalid decimal text"},
      {".", "invalidArgument: invalid decimal text"},
      {"-", "invalidArgument: invalid decimal text"},
      {"1.2.3", "invalidArgument: invalid decimal text"},
      {"1,000", "invalidArgument: invalid decimal text"},
      {"\xd9\xa1", "invalidArgument: invalid decimal text"},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) EXPECT_EQ(Show(DecimalParse(c.text)), c.want) << c.text;
}

TEST(DecimalTest, Sources) {
  // Text holds the exact tie: 1005 / 10 leaves remainder 5, so 100 moves up to 101. The float
  // 1.005 two lines down is stored slightly below the tie and gives 100.
  EXPECT_EQ(Show(DecimalFromText("1.005", 2)), "1.01 (101,2)");
  EXPECT_EQ(Show(DecimalFromText("-1.005", 2)), "-1.01 (-101,2)");
  EXPECT_EQ(Show(DecimalFromFloat(1.005, 2)), "1.00 (100,2)");
  // The stored 2.675 is also slightly below the tie, but its product with 100 rounds to exactly
  // 267.5, which then becomes 268. The float product decides, not the stored value.
  EXPECT_EQ(Show(DecimalFromFloat(2.675, 2)), "2.68 (268,2)");
  EXPECT_EQ(Show(DecimalFromFloat(2.5, 0)), "3 (3,0)");
  EXPECT_EQ(Show(DecimalFromFloat(-0.5, 0)), "-1 (-1,0)");
  EXPECT_EQ(Show(DecimalFromFloat(1.5, std::nullopt)), "invalidArgument: decimal.new from a float requires a scale");
  EXPECT_EQ(Show(DecimalFromFloat(1.5, 19)), kScaleError);
  EXPECT_EQ(Show(DecimalFromFloat(std::nan(""), 0)), kOverflow);
  // 2^63 is one past the largest unit count and is refused, while -2^63 on the next line is
  // exactly the smallest and is accepted.
  EXPECT_EQ(Show(DecimalFromFloat(9223372036854775808.0, 0)), kOverflow);
  EXPECT_EQ(Show(DecimalFromFloat(-9223372036854775808.0, 0)), "-9223372036854775808 (-9223372036854775808,0)");
  EXPECT_EQ(Show(DecimalFromFloat(1e300, 2)), kOverflow);
  EXPECT_EQ(Show(DecimalFromInteger(5, 2)), "5.00 (500,2)");
  EXPECT_EQ(Show(DecimalFromInteger(5, -1)), kScaleError);
  // The value fits at scale 0, but one more decimal place needs ten times the units.
  EXPECT_EQ(Show(DecimalFromInteger(INT64_MAX, 1)), kOverflow);
  EXPECT_EQ(Show(DecimalFromFields(150, 2, std::nullopt)), "1.50 (150,2)");
  // The scale of the fields is checked even though no target scale is asked for.
  EXPECT_EQ(Show(DecimalFromFields(5, 19, std::nullopt)), kScaleError);
  // 155 / 10 is the tie 15.5, which goes to 16.
  EXPECT_EQ(Show(DecimalFromFields(155, 2, 1)), "1.6 (16,1)");
}

TEST(DecimalTest, Arithmetic) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The lowest unit count; its negation does not fit 64 bits, which the cases with -1, negation
  // and absolute value rely on.
  const Decimal min{INT64_MIN, 0};
  // Sums take the larger scale: 1.5 + 2.25 is 150 + 225 = 375 at scale 2. Products add the scales,
  // so 1.5 * 2 keeps one place as 3.0. The square of 3037000500 is just above INT64_MAX. For 1 /
  // -8 at scale 2, 100 / -8 is the tie -12.5 and gives -13. Dividing by a value of scale 10 at
  // result scale 9 needs 10^19, past the power table, and so reports overflow.
  const std::vector<Case> cases = {
      {Show(DecimalAdd(D("1.5"), D("2.25"))), "3.75 (375,2)"},
      {Show(DecimalAdd(D("0.1"), D("0.25"))), "0.35 (35,2)"},
      {Show(DecimalSub(D("1"), D("0.001"))), "0.999 (999,3)"},
      {Show(DecimalAdd(D("9223372036854775807"), D("1"))), kOverflow},
      {Show(DecimalSub(min, D("1"))), kOverflow},
      {Show(DecimalAdd(D("922337203685477580.7"), D("0.01"))), kOverflow},  // the rescale overflows
      {Show(DecimalMul(D("1.5"), D("2"))), "3.0 (30,1)"},
      {Show(DecimalMul(D("0.000000001"), D("0.0000000015"))), "0.000000000000000002 (2,18)"},
      // The product needs more than 64 bits before it is brought to scale 18.
      {Show(DecimalMul(D("1.0000000000"), D("1.0000000000"))), "1.000000000000000000 (1000000000000000000,18)"},
      {Show(DecimalMul(D("-1.0000000005"), D("1.0000000000"))), "-1.000000000500000000 (-1000000000500000000,18)"},
      {Show(DecimalMul(D("3037000500"), D("3037000500"))), kOverflow},
      {Show(DecimalMul(min, D("-1"))), kOverflow},
      {Show(DecimalDiv(D("1"), D("3"), 4)), "0.3333 (3333,4)"},
      {Show(DecimalDiv(D("2"), D("3"), 0)), "1 (1,0)"},
      {Show(DecimalDiv(D("-2"), D("3"), 0)), "-1 (-1,0)"},
      {Show(DecimalDiv(D("-1"), D("2"), 0)), "-1 (-1,0)"},
      {Show(DecimalDiv(D("1"), D("-8"), 2)), "-0.13 (-13,2)"},
      {Show(DecimalDiv(D("1"), D("0.00"), 2)), "divisionByZero: decimal division by zero"},
      {Show(DecimalDiv(D("1"), D("0.0000000001"), 9)), kOverflow},
      {Show(DecimalDiv(D("1"), D("3"), 19)), kScaleError},
      // 128-bit intermediates: both sides exceed 64 bits, the quotient fits.
      {Show(DecimalDiv(D("92233720368.54775807"), D("92233720368.54775807"), 10)), "1.0000000000 (10000000000,10)"},
      {Show(DecimalDiv(min, D("-1"), 0)), kOverflow},
      {Show(DecimalNeg(D("1.5"))), "-1.5 (-15,1)"},
      {Show(DecimalAbs(D("-1.5"))), "1.5 (15,1)"},
      {Show(DecimalNeg(min)), kOverflow},
      {Show(DecimalAbs(min)), kOverflow},
      {Show(DecimalRescale(D("1.25"), 1)), "1.3 (13,1)"},
      {Show(DecimalRescale(D("-1.25"), 1)), "-1.3 (-13,1)"},
      {Show(DecimalRescale(D("1.24"), 1)), "1.2 (12,1)"},
      {Show(DecimalRescale(D("1"), 18)), "1.000000000000000000 (1000000000000000000,18)"},
      {Show(DecimalRescale(D("10"), 18)), kOverflow},
      {Show(DecimalRescale(min, 0)), "-9223372036854775808 (-9223372036854775808,0)"},
  };
  // The strings were computed while the table was built, so the index is what identifies a failing
  // row.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(DecimalTest, CompareIsExactAcrossScales) {
  EXPECT_EQ(DecimalCompare(D("1.5"), D("1.50")), 0);
  EXPECT_EQ(DecimalCompare(D("1.0"), D("1")), 0);
  EXPECT_EQ(DecimalCompare(D("-0.1"), D("0")), -1);
  EXPECT_EQ(DecimalCompare(D("9223372036854775807"), D("0.000000000000000001")), 1);
  // Exact even when one side times 10^18 leaves 64 bits.
  EXPECT_EQ(DecimalCompare(D("9223372036854775807"), D("9.223372036854775807")), 1);
  // The same units at scale 18 stand for about -9.22, so the unscaled value is far smaller.
  // Comparing units alone would call the two equal.
  EXPECT_EQ(DecimalCompare(Decimal{INT64_MIN, 0}, Decimal{INT64_MIN, 18}), -1);
  EXPECT_DOUBLE_EQ(DecimalToNumber(D("1.25")), 1.25);
  EXPECT_DOUBLE_EQ(DecimalToNumber(D("-0.001")), -0.001);
}

TEST(DecimalTest, Format) {
  struct Case {
    std::string value;
    DecimalFormatOptions options;
    std::string want;
  };
  DecimalFormatOptions dollars;
  dollars.symbol = "$";
  // Each variant copies the one before and changes one setting, so dollars2 keeps the symbol and
  // flat keeps both symbol and scale. A change to an earlier one after its copy would not carry
  // over.
  DecimalFormatOptions dollars2 = dollars;
  dollars2.scale = 2;
  DecimalFormatOptions flat = dollars2;
  flat.grouping = false;
  DecimalFormatOptions european;
  european.thousands_sep = ".";
  european.decimal_sep = ",";
  DecimalFormatOptions whole;
  whole.scale = 0;
  DecimalFormatOptions bad;
  bad.scale = 19;
  // 999 and 1000 sit on either side of the first separator. Rescaling comes before grouping, so
  // 1234.5 at scale 0 rounds to 1235 and is then split as "1,235". An omitted scale leaves
  // trailing zeros alone: 1234.50 keeps both places. The scale of 19 is refused before any text is
  // made.
  const std::vector<Case> cases = {
      {"1234567.891", {}, "1,234,567.891"},
      {"1234567.891", dollars, "$1,234,567.891"},
      {"-1234.5", dollars, "-$1,234.5"},
      {"-1234567.891", dollars2, "-$1,234,567.89"},
      {"-1234567.891", flat, "-$1234567.89"},
      {"-1234567.891", european, "-1.234.567,891"},
      {"1234.50", european, "1.234,50"},
      {"999", {}, "999"},
      {"100", {}, "100"},
      {"1000", {}, "1,000"},
      {"0.05", {}, "0.05"},
      {"1234.5", whole, "1,235"},
      {"1", bad, kScaleError},
  };
  for (const auto& c : cases) {
    auto r = DecimalFormat(D(c.value), c.options, kMiB);
    EXPECT_EQ(r ? *r : Describe(r.error()), c.want) << c.value;
  }
  // "1,234.5" is 7 bytes with its separator and point, so a limit of 7 just fits and 6, the length
  // without the separator, does not.
  auto fits = DecimalFormat(D("1234.5"), {}, 7);
  EXPECT_EQ(fits.value_or("?"), "1,234.5");
  auto over = DecimalFormat(D("1234.5"), {}, 6);
  ASSERT_FALSE(over);
  EXPECT_EQ(Describe(over.error()), "stringLimitExceeded: library string result is too large");
}

}  // namespace
}  // namespace lua::lib
