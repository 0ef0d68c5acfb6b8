/*
 * Exercises the math functions where the two number kinds part ways and where doubles reach their
 * limits: ties, NaN, infinities, signed zero and both ends of the int64 range. Number results and
 * errors are turned into text, so a value and a failure can sit in the same table of expected
 * strings. Functions that return plain doubles, pairs or flags are compared directly. The tests
 * share nothing but the constants and the small helpers, so they can run in any order.
 */
#include "lua/lib/math.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lua/lib/test_support.h"

namespace lua::lib {
namespace {

using testing::Describe;

Number I(int64_t i) { return Number::Integer(i); }
Number F(double d) { return Number::Float(d); }
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The kind is part of the text: "int 3" and "float 3" differ here although the two values are
// numerically equal.
std::string Show(const Number& n) { return n.is_integer ? fmt::format("int {}", n.integer) : fmt::format("float {}", n.number); }
std::string Show(const base::Result<Number>& r) { return r ? Show(*r) : Describe(r.error()); }

TEST(MathTest, Rounding) {
  const std::string overflow = "arithmeticOverflow: math result does not fit an integer";
  // The literal 9223372036854775807.0 has no double of its own and becomes 2^63, one past the
  // range, while -2^63 is exact and still fits. In the same way 1.005 is stored slightly below its
  // decimal value, so two places give 1, whereas 1.25 is exact and its tie goes away from zero to
  // 1.3.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Show(MathRoundTo("floor", I(3))), "int 3"},
      {Show(MathRoundTo("floor", F(-0.5))), "int -1"},
      {Show(MathRoundTo("trunc", F(-0.5))), "int 0"},
      {Show(MathRoundTo("ceil", F(0.2))), "int 1"},
      {Show(MathRoundTo("floor", F(1e300))), overflow},
      {Show(MathRoundTo("ceil", F(kNaN))), overflow},
      {Show(MathRoundTo("trunc", F(kInf))), overflow},
      {Show(MathRoundTo("floor", F(-9223372036854775808.0))), "int -9223372036854775808"},
      {Show(MathRoundTo("ceil", F(9223372036854775807.0))), overflow},
      {Show(MathRound(F(2.5), std::nullopt)), "int 3"},
      {Show(MathRound(F(-2.5), std::nullopt)), "int -3"},
      {Show(MathRound(F(0.5), std::nullopt)), "int 1"},
      {Show(MathRound(F(2.5), 0)), "float 3"},
      {Show(MathRound(I(7), 13)), "invalidArgument: math.round places must be in 0-12"},
      {Show(MathRound(I(7), 2)), "int 7"},
      {Show(MathRound(F(1.005), 2)), "float 1"},
      {Show(MathRound(F(1.25), 1)), "float 1.3"},
      {Show(MathRound(F(kNaN), std::nullopt)), overflow},
      {Show(MathAbs(I(INT64_MIN))), "arithmeticOverflow: math.abs result does not fit an integer"},
      {Show(MathAbs(F(-0.0))), "float 0"},
      {Show(MathAbs(I(-3))), "int 3"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
  EXPECT_FALSE(std::signbit(MathAbs(F(-0.0))->number));
}

TEST(MathTest, OrderMinMaxClampSign) {
  // On a tie the kind shows which argument won: min ends with the later one, max keeps the earlier
  // one.
  const std::vector<Number> one_and_float = {I(1), F(1.0)};
  EXPECT_EQ(Show(MathMinMax(false, one_and_float)), "float 1");
  EXPECT_EQ(Show(MathMinMax(true, one_and_float)), "int 1");
  // Every comparison with NaN is false, so its position decides. The expected results fit a min
  // that keeps its candidate only when that is less than the next argument, and a max that
  // replaces it only when it is less.
  EXPECT_EQ(Show(MathMinMax(false, std::vector<Number>{F(kNaN), I(1)})), "int 1");
  EXPECT_EQ(Show(MathMinMax(false, std::vector<Number>{I(1), F(kNaN)})), "float nan");
  EXPECT_EQ(Show(MathMinMax(true, std::vector<Number>{F(kNaN), I(1)})), "float nan");
  EXPECT_EQ(Show(MathMinMax(true, std::vector<Number>{I(1), F(kNaN)})), "int 1");
  EXPECT_EQ(Show(MathMinMax(false, std::vector<Number>{I(5)})), "int 5");
  // Integers beyond 2^53 compare as integers with each other.
  EXPECT_EQ(Show(MathMinMax(true, std::vector<Number>{I(INT64_MAX - 1), I(INT64_MAX)})), "int 9223372036854775807");

  EXPECT_EQ(Show(MathClamp(I(5), I(10), I(0))), "invalidArgument: math.clamp bounds are reversed");
  EXPECT_EQ(Show(MathClamp(I(5), I(5), I(5))), "int 5");
  // The result is the bound itself, so a float clamped to an integer bound becomes an integer.
  EXPECT_EQ(Show(MathClamp(F(2.5), I(1), I(2))), "int 2");
  EXPECT_EQ(Show(MathClamp(F(kNaN), I(1), I(2))), "float nan");

  // No sign is 9, so an unexpected error shows up as a mismatch.
  EXPECT_EQ(MathSign(F(-0.0)).value_or(9), 0);
  EXPECT_EQ(MathSign(I(-4)).value_or(9), -1);
  EXPECT_EQ(MathSign(F(0.1)).value_or(9), 1);
  EXPECT_EQ(Describe(MathSign(F(kNaN)).error()), "invalidArgument: math.sign of NaN is undefined");
  // As doubles, 1.1 - 1 is slightly more than 0.1, so this pair lies just outside the tolerance.
  EXPECT_FALSE(MathApprox(I(1), F(1.1), F(0.1)));
  // Infinity minus infinity is NaN, which is within no tolerance.
  EXPECT_FALSE(MathApprox(F(kInf), F(kInf), I(1)));
  EXPECT_TRUE(MathApprox(I(1), F(1.05), F(0.1)));
  EXPECT_FALSE(MathApprox(I(1), I(1), F(-1)));
  EXPECT_TRUE(MathIsIntegral(3.0));
  EXPECT_FALSE(MathIsIntegral(9223372036854775808.0));
  EXPECT_TRUE(MathIsIntegral(-9223372036854775808.0));
  EXPECT_FALSE(MathIsIntegral(kNaN));
}

TEST(MathTest, RemaindersAndParts) {
  EXPECT_EQ(Show(MathFmod(I(-7), I(3))), "int -1");
  // INT64_MIN % -1 overflows in C++, although the mathematical remainder is 0.
  EXPECT_EQ(Show(MathFmod(I(INT64_MIN), I(-1))), "int 0");
  // Zero is an error only between two integers; with a float divisor the result is NaN.
  EXPECT_EQ(Show(MathFmod(I(7), I(0))), "invalidArgument: math.fmod divisor is zero");
  EXPECT_TRUE(std::isnan(MathFmod(I(7), F(0.0))->number));
  EXPECT_EQ(Show(MathFmod(F(7.5), F(kInf))), "float 7.5");
  EXPECT_EQ(Show(MathFmod(F(-7.5), I(2))), "float -1.5");

  EXPECT_EQ(MathModf(F(kInf)), (std::pair<double, double>{kInf, 0.0}));
  EXPECT_EQ(MathModf(F(-3.5)), (std::pair<double, double>{-3.0, -0.5}));
  EXPECT_EQ(MathModf(I(5)), (std::pair<double, double>{5.0, 0.0}));
  EXPECT_EQ(MathFrexp(I(0)), (std::pair<double, int64_t>{0.0, 0}));
  EXPECT_EQ(MathFrexp(I(8)), (std::pair<double, int64_t>{0.5, 4}));
  // The smallest subnormal is 2^-1074, which is 0.5 * 2^-1073.
  EXPECT_EQ(MathFrexp(F(5e-324)), (std::pair<double, int64_t>{0.5, -1073}));
  EXPECT_EQ(MathLdexp(I(1), 5000), kInf);
  EXPECT_EQ(MathLdexp(I(1), -5000), 0.0);
  EXPECT_EQ(MathLdexp(F(0.75), 2), 3.0);
}

TEST(MathTest, Functions) {
  EXPECT_EQ(MathLog(I(8), I(2)), 3.0);
  // Exactly 3 is demanded here; the quotient of two natural logarithms can miss it by a rounding
  // error. Base 3 below is expected to be that quotient.
  EXPECT_EQ(MathLog(I(1000), F(10.0)), 3.0);
  EXPECT_EQ(MathLog(I(100), std::nullopt), std::log(100.0));
  EXPECT_EQ(MathLog(I(0), std::nullopt), -kInf);
  EXPECT_EQ(MathLog(I(27), I(3)), std::log(27.0) / std::log(3.0));
  EXPECT_EQ(MathPow(I(2), I(3)), 8.0);
  EXPECT_EQ(MathPow(I(1), F(kNaN)), 1.0);
  EXPECT_EQ(MathUnary("deg", F(M_PI)).value_or(0), 180.0);
  EXPECT_EQ(MathUnary("sqrt", I(16)).value_or(0), 4.0);
  EXPECT_TRUE(std::isnan(MathUnary("sqrt", I(-1)).value_or(0)));
  EXPECT_FALSE(MathUnary("cbrt", I(8)));
  EXPECT_EQ(MathLerp(I(0), I(10), F(1.5)), 15.0);
  EXPECT_EQ(MathAtan2(I(1), I(1)), std::atan2(1.0, 1.0));
}

}  // namespace
}  // namespace lua::lib
