/*
 * Tests the math module in two ways. A table of scripts fixes results, number kinds and error
 * texts at the edges: 64-bit limits, NaN, infinities, negative zero and reversed bounds. A second
 * test runs whole programs twice, with fusion on and off, and demands the same outcome, memory and
 * remaining budget at each limit it tries. RunMeasured does one such run and packs what it saw
 * into a single string, so that one comparison covers it all.
 */
#include "lua/stdlib/harness.h"

namespace lua::testing {
namespace {

TEST(MathLibrary, Cases) {
  // 9223372036854775807.0 has no exact double and becomes 2^63, one past the largest integer, so
  // its ceil overflows, while -2^63 is exact and fits. The double nearest 1.005 lies slightly
  // below it, which is why rounding to two places gives 1.0 and not 1.01.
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

// One run with the core libraries: the outcome, where it stopped, the
// modeled memory and the units left.
std::string RunMeasured(const ProgramPtr& program, uint64_t budget, int64_t memory, bool fuse) {
  // The environment is built once and shared by the many runs, while each run has its own
  // Execution and so starts with fresh counters.
  static const auto env = CoreEnvironment();
  Execution ex(env);
  // Switched off before Start and Load, so that the whole run takes the ordinary road and can
  // serve as the reference.
  if (!fuse) ex.DisableFusionForTesting();
  EXPECT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = budget, .MemoryBytes = memory}));
  auto main = ex.Load(program);
  EXPECT_TRUE(main);
  auto r = ex.Call(*main, {});
  // A failed run keeps its error text in place of the results. Memory and remaining units are
  // added in both cases, so two runs that fail alike but charged differently still compare
  // unequal.
  std::string out = r ? "ok" : r.error().Text();
  if (r) {
    for (const Value& v : *r) out += " " + Describe(v);
  }
  return out + " memory " + std::to_string(ex.Memory()) + " remaining " + std::to_string(ex.Remaining());
}

// Calls of the unary math functions taken by the loop's direct road and by
// the ordinary one (no argument, two, a string, a spread list, a tail call,
// a list of results, an upvalue cell, pcall) end alike under every budget
// and every memory limit.
TEST(MathLibrary, DirectCallsChargeAndFailLikeOrdinaryCalls) {
  // The last script ends in math.sqrt('x'), an argument error, so even with ample limits it
  // finishes with an error, while the other three return values.
  const char* scripts[] = {
      "local s = 0\nfor i = 1, 12 do s = s + math.sqrt(i) + math.sqrt(i * 0.5) - math.sin(i) end\nreturn s",
      "local sqrt, deg = math.sqrt, math.rad\nlocal function f(x) return sqrt(x) end\nlocal n = 0\n"
      "for i = 1, 6 do\n  local t = {sqrt(i)}\n  n = n + f(i) + t[1] + deg(i) + sqrt(sqrt(i))\nend\nreturn n",
      "local x = 2\nlocal function g() x = x + 1 end\nlocal s = 0\n"
      "for i = 1, 6 do g()\n  s = s + math.sqrt(x)\n  x = x * 1.5\nend\nlocal ok, v = pcall(math.sqrt, 9)\nreturn s, v",
      "local s = 0\nfor i = 1, 4 do s = s + math.sqrt(i) end\nlocal ok, e = pcall(math.sqrt)\n"
      "local ok2, e2 = pcall(function() return math.sqrt(1, 2) + math.sqrt(math.sqrt(4), 5) end)\n"
      "local function two() return 4, 9 end\nreturn s, e, e2, math.sqrt(two()), math.cos(s) + math.sqrt('x')",
  };
  for (const char* src : scripts) {
    auto program = Compile(src);
    ASSERT_TRUE(program) << src;
    // A first run with a large budget measures what the script needs; both sweeps below take their
    // upper ends from it.
    Execution probe(CoreEnvironment());
    ASSERT_TRUE(probe.Start(base::Context::Background(), Limits{.Instructions = 1'000'000}));
    (void)probe.Call(*probe.Load(*program), {});
    const uint64_t used = 1'000'000 - probe.Remaining();
    // Raising the budget one unit at a time puts the stopping point at each charge in turn. The
    // last two rounds have exactly enough units and one to spare.
    for (uint64_t budget = 1; budget <= used + 1; ++budget) {
      ASSERT_EQ(RunMeasured(*program, budget, 0, true), RunMeasured(*program, budget, 0, false))
          << src << " with budget " << budget;
    }
    // The budget stays at its full million here, so memory is the limit being varied. The sweep
    // goes 512 bytes past the probe's figure to include limits above it.
    for (int64_t bytes = 16; bytes <= probe.Memory() + 512; bytes += 8) {
      ASSERT_EQ(RunMeasured(*program, 1'000'000, bytes, true), RunMeasured(*program, 1'000'000, bytes, false))
          << src << " with memory " << bytes;
    }
  }
}

}  // namespace
}  // namespace lua::testing
