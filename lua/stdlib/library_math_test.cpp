#include "lua/stdlib/harness.h"

namespace lua::testing {
namespace {

TEST(MathLibrary, Cases) {
  RunCases({
      {"return math.pi == 3.141592653589793, math.huge, math.maxinteger, math.mininteger",
       "true, inf, 9223372036854775807, -9223372036854775808"},
      {"return math.floor(3), math.floor(-0.5), math.trunc(-0.5), math.ceil(2.1)", "3, -1, 0, 3"},
      {"return math.floor(-9223372036854775808.0)", "-9223372036854775808"},
      {"return math.floor(1e300)", "arithmeticOverflow: math result does not fit an integer"},
      {"return math.ceil(9223372036854775807.0)", "arithmeticOverflow: math result does not fit an integer"},
      {"return math.floor('1')", "invalidArgument: argument 1 violates host contract"},
      {"return math.abs(-3), math.abs(-0.0)", "3, 0.0"},
      {"return math.abs(math.mininteger)", "arithmeticOverflow: math.abs result does not fit an integer"},
      // The winner comes back as it was passed, kind included.
      {"return math.min(1, 1.0), math.max(1, 1.0), math.min(5)", "1.0, 1, 5"},
      {"return math.min(0/0, 1), math.max(1, 0/0)", "1, 1"},
      {"return math.min()", "invalidArgument: missing required host argument"},
      {"return math.clamp(5, 5, 5), math.clamp(2.5, 1, 2), math.clamp(-1, 0.0, 3)", "5, 2, 0.0"},
      {"return math.clamp(5, 10, 0)", "invalidArgument: math.clamp bounds are reversed"},
      {"return math.sign(-0.0), math.sign(-4), math.sign(0.5)", "0, -1, 1"},
      {"return math.sign(0/0)", "invalidArgument: math.sign of NaN is undefined"},
      {"return math.round(2.5), math.round(-2.5), math.round(2.5, 0), math.round(7, 2), math.round(1.005, 2)",
       "3, -3, 3.0, 7, 1.0"},
      {"return math.round(7, 13)", "invalidArgument: math.round places must be in 0-12"},
      {"return math.round(1.5, 1.5)", "invalidArgument: argument 2 violates host contract"},
      {"return math.approx(1, 1.1, 0.1), math.approx(math.huge, math.huge, 1), math.approx(1, 1.05, 0.1)",
       "false, false, true"},
      {"return math.isinteger(3.0), math.isinteger(2^63), math.isinteger(-2^63), math.isinteger('3'),"
       " math.isinteger()",
       "true, false, true, false, false"},
      {"return math.fmod(-7, 3), math.fmod(math.mininteger, -1), math.fmod(7, 0.0), math.fmod(7.5, math.huge)",
       "-1, 0, nan, 7.5"},
      {"return math.fmod(7, 0)", "invalidArgument: math.fmod divisor is zero"},
      {"return math.modf(math.huge)", "inf, 0.0"},
      {"return math.modf(-3.5)", "-3.0, -0.5"},
      {"return math.frexp(0)", "0.0, 0"},
      {"return math.frexp(8)", "0.5, 4"},
      {"return math.ldexp(1, 5000), math.ldexp(1, -5000), math.ldexp(1, 3.0)", "inf, 0.0, 8.0"},
      {"return math.log(8, 2), math.log(1000, 10), math.log(0), math.pow(2, 3), math.deg(math.pi)",
       "3.0, 3.0, -inf, 8.0, 180.0"},
      {"return math.atan(1) == math.atan2(1, 1), math.sqrt(4)", "true, 2.0"},
  });
}

}  // namespace
}  // namespace lua::testing
