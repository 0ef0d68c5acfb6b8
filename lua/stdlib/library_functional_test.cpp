/*
 * Exercises default, coalesce, pipe, assertf and typecheck through small scripts, comparing the
 * printed results or error text. The cases separate false from nil, count how often a pipe step
 * really runs, and check that errors raised inside a step come out unchanged. A second test lowers
 * the callback limit to show that recursion through pipe is stopped.
 */
#include "lua/stdlib/harness.h"

namespace lua::testing {
namespace {

TEST(FunctionalLibrary, Cases) {
  RunCases({
      {"return default(false, 1), default(nil, 1)", "false, 1"},
      {"return default(nil)", "invalidArgument: missing required host argument"},
      {"return coalesce(nil, false, 3), coalesce(nil, nil)", "false, nil"},
      {"return coalesce()", "invalidArgument: missing required host argument"},
      {"local calls = 0 local function f(x) calls = calls + 1 return x * 10 end"
       " return pipe(2, nil, f), pipe(1), calls",
       "20, 1, 1"},
      {"local function inc(x) return x + 1 end return pipe(1, inc, inc, inc, inc, error)", "5"},
      {"return pipe(1, function() end)", "nil"},
      {"return pipe(1, 5)", "invalidArgument: argument 2 violates host contract"},
      {"return pipe(1, function() error('inner') end)", "scriptRaised: inner"},
      {"return assertf(0, 'bad %d', 1)", "0"},
      {"assertf(nil, 'bad %d', 7)", "scriptRaised: bad 7"},
      {"local ok, e = pcall(assertf, false, 'bad %s', 'x') return ok, e", "false, \"bad x\""},
      {"return assertf(1, 5)", "invalidArgument: argument 2 violates host contract"},
      {"return typecheck(5, 'number'), typecheck(nil, 'nil')", "5, nil"},
      {"typecheck(5, 'integer')", "scriptRaised: value: expected integer, got number"},
      {"typecheck({}, 'string', 'config')", "scriptRaised: config: expected string, got table"},
      {"typecheck(1, 'string', 2)", "invalidArgument: argument 3 violates host contract"},
  });
}

// A pipe of pipes nests native callbacks; the depth limit stops it.
TEST(FunctionalLibrary, PipeNestingIsBounded) {
  Limits limits = DefaultLimits();
  // Starting from 1, f needs ten nested pipe calls before x reaches 11 and it can return, so a
  // limit of 3 ends the script first.
  limits.CallbackDepth = 3;
  RunCases({{"local function f(x) if x > 10 then return x end return pipe(x + 1, f) end return f(1)",
             "callDepthExceeded: callback nesting limit exceeded", false, limits}});
}

}  // namespace
}  // namespace lua::testing
