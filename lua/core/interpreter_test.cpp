// Scripts run end to end: compiled by the front end, run by the interpreter,
// results and errors compared in one table per behaviour.
#include <gtest/gtest.h>

#include "lua/core/test_support.h"

namespace lua {
namespace {

using testing::Outcome;
using testing::RunScript;
using testing::Show;

struct Case {
  const char* source;
  const char* expect;  // results joined by ", " or "kind: message"
};

void RunCases(const std::vector<Case>& cases, Limits limits = testing::DefaultLimits()) {
  for (const Case& c : cases) {
    EXPECT_EQ(Show(RunScript(c.source, limits)), c.expect) << c.source;
  }
}

TEST(Interpreter, Arithmetic) {
  RunCases({
      {"return 7 // 2, -7 // 2, 7 // -2, 7 % -2, -7 % 2", "3, -4, -4, -1, 1"},
      {"return 7 / 2, 4 / 2, 2 ^ 3", "3.5, 2.0, 8.0"},
      {"return 7.5 // 2, 5.5 % -2, 1 // 0.0, 1 / 0", "3.0, -0.5, inf, inf"},
      {"return 1 + 1.5, 1 + 1.0, 3 == 3.0, 1 < 1.5", "2.5, 2.0, true, true"},
      {"return 1 // 0", "divisionByZero: integer division by zero"},
      {"return 1 % 0", "divisionByZero: integer modulo by zero"},
      {"return 9223372036854775807 + 1", "arithmeticOverflow: integer arithmetic overflow"},
      {"local m = -9223372036854775807 - 1 return m * -1", "arithmeticOverflow: integer arithmetic overflow"},
      {"local m = -9223372036854775807 - 1 return m // -1", "arithmeticOverflow: integer arithmetic overflow"},
      {"local m = -9223372036854775807 - 1 return m % -1", "0"},
      {"local m = -9223372036854775807 - 1 return -m", "arithmeticOverflow: integer negation overflow"},
      {"return '10' + 1", "typeMismatch: numeric operands required"},
      {"return {} < {}", "typeMismatch: numeric operands required"},
      {"return -{}", "typeMismatch: invalid unary operand"},
      {"return -0.0, 0.0 == -0.0", "-0.0, true"},
      {"local n = 0/0 return n == n, n ~= n", "false, true"},
      {"return 2^53 == 9007199254740993", "true"},
  });
}

TEST(Interpreter, StringsAndConcatenation) {
  RunCases({
      {"return 1 .. '', 1.0 .. '', 10^14 .. ''", "\"1\", \"1.0\", \"1e+14\""},
      // Number texts of every width, the widest floats included.
      {"local m = -9223372036854775807 - 1 return m .. '|', 0 .. '', 12 .. -3, 2^63 .. '', -0.0 .. ''",
       "\"-9223372036854775808|\", \"0\", \"12-3\", \"9.2233720368548e+18\", \"-0.0\""},
      {"return -1.2345678901234e-300 .. '', -2.2250736359998144e-308 .. '|', 2^-1074 .. ''",
       "\"-1.2345678901234e-300\", \"-2.2250736359998144e-308|\", \"5e-324\""},
      {"return 1/0 .. '', -1/0 .. '', 0/0 .. ''", "\"inf\", \"-inf\", \"nan\""},
      // Joins of every pair of short lengths, checked against joins made a
      // byte at a time.
      {"local L = {'a','b','c','d','e','f','g','h','i','j','k','l','m','n','o','p','q'}\n"
       "local p, q = {[0] = ''}, {[0] = ''}\n"
       "for i = 1, 17 do p[i] = p[i - 1] .. L[i] q[i] = L[18 - i] .. q[i - 1] end\n"
       "local bad = 0\n"
       "for i = 0, 17 do for j = 0, 17 do\n"
       "  local s, t = p[i] .. q[j], p[i]\n"
       "  for k = j, 1, -1 do t = t .. L[18 - k] end\n"
       "  if s ~= t or #s ~= i + j then bad = bad + 1 end\n"
       "end end\n"
       "return bad, p[17] .. q[17], p[5] .. 12345678 .. q[3]",
       "0, \"abcdefghijklmnopqabcdefghijklmnopq\", \"abcde12345678opq\""},
      {"return 'a' .. true", "typeMismatch: invalid concatenation operand"},
      {"return 'a' .. nil", "typeMismatch: invalid concatenation operand"},
      {"return #'abc', #{1, 2, 3}", "3, 3"},
      {"return #5", "typeMismatch: invalid unary operand"},
      {"return 'a' < 'b', 'ab' < 'a', 'a' <= 'a'", "true, false, true"},
      // Bytewise and unsigned: a prefix first, an embedded zero byte is a byte.
      {"local a, b, e = 'a\\0b', 'a\\0c', '\xC3\xA9' return a < b, b < a, 'a' < 'a\\0', '' < a, e > 'z', 'abc' >= 'abc'",
       "true, false, true, true, true, true"},
      {"return '\xC3\xA9' == 'e\xCC\x81'", "true"},
      {"return '\xC3\xA9' < 'e\xCC\x81', 'e\xCC\x81' < '\xC3\xA9'", "false, true"},
      {"local t = {} t['\xC3\xA9'] = 1 return t['e\xCC\x81']", "1"},
  });
}

TEST(Interpreter, StringLimits) {
  Limits l = testing::DefaultLimits();
  l.StringBytes = 4;
  RunCases({{"return 'ab' .. 'cd'", "\"abcd\""},
            {"return 'ab' .. 'cde'", "stringLimitExceeded: concatenation exceeds string limit"},
            {"return 'abcde'", "stringLimitExceeded: string byte limit exceeded"},
            {"local ok, e = pcall(function() return 'ab' .. 'cde' end) return ok",
             "stringLimitExceeded: concatenation exceeds string limit"}},
           l);
}

TEST(Interpreter, FunctionsAndClosures) {
  RunCases({
      {"local function f(a, b) return a, b end return f(1)", "1, nil"},
      {"local function f(a) return a end return f(1, 2)", "1"},
      {"local function f(...) return ... end return f(1, 2, 3)", "1, 2, 3"},
      {"local function f(a, ...) local x, y = ... return a, x, y end return f(1, 2)", "1, 2, nil"},
      {"local function three() return 1, 2, 3 end local x = three() return x", "1"},
      {"local function three() return 1, 2, 3 end return three()", "1, 2, 3"},
      {"local function three() return 1, 2, 3 end local function two(a, b) return a, b end return two(three(), 9)",
       "1, 9"},
      {"local function counter() local n = 0 return function() n = n + 1 return n end end "
       "local c = counter() c() c() return c()",
       "3"},
      {"local fs = {} for i = 1, 3 do fs[i] = function() return i end end return fs[1](), fs[2](), fs[3]()",
       "1, 2, 3"},
      {"local a, b do local x = 0 a = function() x = x + 1 return x end b = function() return x end end "
       "a() a() return b()",
       "2"},
      {"local function fib(n) if n < 2 then return n end return fib(n-1) + fib(n-2) end return fib(20)", "6765"},
      {"local x = 5 return (function() return x end)()", "5"},
      {"return nil()", "notCallable: value is not callable"},
      {"local t = {} return t.x.y", "typeMismatch: attempt to index a non-table"},
  });
}

TEST(Interpreter, Globals) {
  RunCases({
      {"x = 1 return x", "1"},
      {"x = nil return x", "nil"},
      {"return undefinedName", "unknownGlobal: unknown global 'undefinedName'"},
      {"pcall = 5 return pcall", "5"},
  });
}

TEST(Interpreter, NumericFor) {
  RunCases({
      {"local s = 0 for i = 1, 10 do s = s + i end return s", "55"},
      {"local s = 0 for i = 10, 1, -2 do s = s + i end return s", "30"},
      {"local n = 0 for i = 9223372036854775806, 9223372036854775807 do n = n + 1 end return n", "2"},
      {"for i = 1, 2, 0 do end", "invalidIteration: for step is zero"},
      {"for i = 1, 'x' do end", "invalidIteration: for bounds must be numeric"},
      {"local r = {} for i = 1, 2.5 do r[#r + 1] = i end return r[1], r[2], #r", "1.0, 2.0, 2"},
      {"local n = 0 for i = 1, 0 do n = n + 1 end return n", "0"},
  });
}

TEST(Interpreter, Tables) {
  RunCases({
      {"local t = {1, 2, 3, x = 4} return #t, t.x, t[2]", "3, 4, 2"},
      {"local t = {} t[1.0] = 'a' return t[1], #t", "\"a\", 1"},
      {"local t = {} t[nil] = 1", "invalidTableKey: nil key"},
      {"local t = {} t[0/0] = 1", "invalidTableKey: NaN key"},
      {"local t = {} return t[nil]", "nil"},
      {"local function f() return 1, 2, 3 end local t = {f()} return #t", "3"},
      {"local function f() return 1, 2, 3 end local t = {f(), f()} return #t", "4"},
      {"local t = {} t[5] = 1 return #t", "0"},
  });
}

TEST(Interpreter, Metatables) {
  // setmetatable is a library function; each run gets the tests' binding.
  struct {
    const char* source;
    const char* expect;
  } cases[] = {
      {"local base = {x = 1} local t = setmetatable({}, {__index = base}) return t.x, t.y", "1, nil"},
      {"local t = setmetatable({}, {__index = function(t, k) return k .. '!' end}) return t.hi", "\"hi!\""},
      {"local t = setmetatable({}, {__index = function() end}) return t.hi", "nil"},
      {"local t = setmetatable({}, {__index = function(t, k) return k, 2, 3 end}) return t.x, t.y", "\"x\", \"y\""},
      {"local t = setmetatable({}, {__index = 5}) return t.hi", "unsupported: invalid __index hook"},
      {"local store = {} local t = setmetatable({}, {__newindex = store}) t.a = 1 return rawa, store.a, t.a",
       "unknownGlobal: unknown global 'rawa'"},
      {"local store = {} local t = setmetatable({}, {__newindex = store}) t.a = 1 return store.a, t.a", "1, nil"},
      {"local log = {} local t = setmetatable({}, {__newindex = function(t, k, v) log[#log+1] = k end}) "
       "t.a = 1 t.b = nil return #log, log[2]",
       "2, \"b\""},
      {"return setmetatable({}, {__add = function() end})", "unsupported: unsupported metamethod"},
      {"local mt = {} setmetatable({}, mt) mt.__index = {} mt.__add = 1", "unsupported: unsupported metamethod"},
      {"local mt = {} setmetatable({}, mt) mt.__add = nil mt.other = 1 return 1", "1"},
      {"return setmetatable(1, {})", "typeMismatch: metatable target must be table"},
      {"return setmetatable({}, 1)", "typeMismatch: metatable must be table or nil"},
      // Eight chained __index tables are fine, a ninth metatable is not.
      {"local t = {v = 1} for i = 1, 8 do t = setmetatable({}, {__index = t}) end return t.v", "1"},
      {"local t = {} for i = 1, 9 do t = setmetatable({}, {__index = t}) end return t.v",
       "unsupported: metatable index chain exceeded"},
      // Hooks nest as callbacks; the ninth open one ends the run.
      {"local t t = setmetatable({}, {__index = function(_, k) return t[k] end}) "
       "return pcall(function() return t.x end)",
       "callDepthExceeded: callback nesting limit exceeded"},
      {"local t = setmetatable({}, {__index = function() local x = {} + 1 end}) return pcall(function() return t.x end)",
       "false, \"numeric operands required\""},
      {"local t = setmetatable({}, {}) local ok = pcall(function() t.x = 1 end) return ok, t.x", "true, 1"},
      // Keys of every kind through two __index tables, then into a hook.
      {"local base = {10, 20, ab = 3} local o = setmetatable({}, {__index = setmetatable({}, {__index = base})}) "
       "local a = 'a' return o[2], o[2.0], o[3], o[a .. 'b'], o[nil], o[0/0]",
       "20, 20, nil, 3, nil, nil"},
      {"local t = setmetatable({}, {__index = setmetatable({}, {__index = function(_, k) return k ~= k end})}) "
       "return t[0/0], t[1], t.x",
       "true, false, false"},
  };
  for (auto& c : cases) {
    Execution run;
    ASSERT_TRUE(run.Start(base::Context::Background(), testing::DefaultLimits()));
    testing::BindSetmetatable(run);
    EXPECT_EQ(Show(testing::RunIn(run, c.source)), c.expect) << c.source;
  }
}

TEST(Interpreter, Pcall) {
  RunCases({
      {"return pcall(function() return 1, 2 end)", "true, 1, 2"},
      {"return pcall(function() local x = nil + 1 end)", "false, \"numeric operands required\""},
      {"return pcall(nil)", "false, \"value is not callable\""},
      {"return pcall()", "invalidArgument: pcall needs a callee"},
      {"return pcall(function() local t = {} t[nil] = 1 end)", "false, \"nil key\""},
      {"return xpcall(function() return 1 end, nil)", "true, 1"},
      {"return xpcall(function() local x = {} + 1 end, function(m) return 'handled: ' .. m end)",
       "false, \"handled: numeric operands required\""},
      {"return xpcall(function() local x = {} + 1 end, function(m) local y = {} + 1 end)",
       "false, \"error in error handling\""},
      {"return xpcall(function() local x = {} + 1 end, nil)", "false, \"error in error handling\""},
  });
  Limits l = testing::DefaultLimits();
  l.Instructions = 1000;
  RunCases({{"return pcall(function() while true do end end)", "instructionLimitExceeded: instruction budget exhausted"}},
           l);
}

TEST(Interpreter, PcallResultLimit) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), testing::DefaultLimits()));
  Binding many;
  many.name = "many";
  many.native = [](Execution&, std::span<const Value> a) -> base::Result<ValueVec> {
    return ValueVec(static_cast<size_t>(a[0].AsInteger()), Value::Integer(1));
  };
  ex.SetGlobal("many", MakeHostFunction(many, &ex));
  // 250 results fit; pcall's own 251 do not, and 251 from a host never do.
  EXPECT_EQ(Show(testing::RunIn(ex, "local ok, a = pcall(many, 249) return ok, a")), "true, 1");
  EXPECT_EQ(Show(testing::RunIn(ex, "return pcall(many, 250)")), "invalidReturn: too many host results");
  EXPECT_EQ(Show(testing::RunIn(ex, "local ok, e = pcall(many, 251) return ok, e")),
            "false, \"too many host results\"");
}

TEST(Interpreter, PairsAndIpairs) {
  RunCases({
      {"local t = {10, 20, 30, x = 1, y = 2} local ks = '' for k, v in pairs(t) do ks = ks .. k .. '=' .. v .. ' ' end "
       "return ks",
       "\"1=10 2=20 3=30 x=1 y=2 \""},
      {"local t = {} t.b = 1 t.a = 2 t[2] = 3 t[1] = 4 local ks = '' for k in pairs(t) do ks = ks .. k end return ks",
       "\"12ba\""},
      {"local t = {a = 1, b = 2, c = 3} local n = 0 for k in pairs(t) do t[k] = nil n = n + 1 end return n", "3"},
      {"local t = {a = 1} local seen = '' for k in pairs(t) do seen = seen .. k if k == 'a' then t.b = 2 end end "
       "return seen",
       "\"ab\""},
      {"local t = {1, 2, 3} local out = '' for i, v in ipairs(t) do if i == 1 then t[2] = nil end "
       "out = out .. i .. ':' .. tostring_(v) end return out",
       "unknownGlobal: unknown global 'tostring_'"},
      {"local t = {1, 2, 3} local n = 0 for i, v in ipairs(t) do if i == 1 then t[2] = nil end n = n + 1 "
       "if v == nil then n = n + 100 end end return n",
       "103"},
      {"local t = {1, 2} local n = 0 for i in ipairs(t) do t[#t + 1] = i n = n + 1 end return n", "2"},
      {"for k in pairs(5) do end", "typeMismatch: iterator requires table"},
      {"local p = function() end for k in p({}) do end",
       "unsupported: generic for requires direct unshadowed pairs or ipairs"},
  });
}

TEST(Interpreter, CallDepth) {
  Limits l = testing::DefaultLimits();
  l.CallDepth = 10;
  // The top level is the first frame.
  RunCases({{"local function f(n) if n == 0 then return 0 end return 1 + f(n - 1) end local r = f(8) return r", "8"},
            {"local function f(n) if n == 0 then return 0 end return 1 + f(n - 1) end local r = f(9) return r",
             "callDepthExceeded: script call depth exceeded"},
            {"local function f(n) if n == 0 then return 0 end return 1 + f(n - 1) end "
             "return pcall(f, 20)",
             "callDepthExceeded: script call depth exceeded"}},
           l);
  // Deep recursion with a huge allowed depth still ends without exhausting
  // the C++ stack: plain calls nest in the interpreter's own frame stack.
  l.CallDepth = 1'000'000;
  l.Instructions = 2'000'000;
  Outcome o = RunScript("local function f(n) return 1 + f(n + 1) end return f(1)", l);
  EXPECT_EQ(o.kind, "instructionLimitExceeded");
  o = RunScript("local function f(n) return 1 + (pcall(f, n + 1) and 1 or 0) end return f(1)", l);
  EXPECT_EQ(o.kind, "callDepthExceeded");
}

TEST(Interpreter, TailCallsDoNotCountDepth) {
  Limits l = testing::DefaultLimits();
  l.CallDepth = 4;
  l.Instructions = 100'000;
  RunCases({{"local function loop(n) if n == 0 then return 'done' end return loop(n - 1) end return loop(1000)",
             "\"done\""},
            {"local function loop(n) return loop(n + 1) end return loop(0)",
             "instructionLimitExceeded: instruction budget exhausted"}},
           l);
}

TEST(Interpreter, ErrorPositions) {
  Outcome o = RunScript("local x = 1\nlocal y = x +\n  {}\n");
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.kind, "typeMismatch");
  EXPECT_EQ(o.position.Line, 2);
  EXPECT_EQ(o.text.substr(0, 20), "typeMismatch at 2:13");
}

}  // namespace
}  // namespace lua

namespace lua {
namespace {

// Units a script spends from the host's call to its return.
uint64_t UnitsUsed(const std::string& source, uint64_t budget = 10'000'000) {
  Execution ex;
  EXPECT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = budget}));
  Outcome o = testing::RunIn(ex, source);
  EXPECT_TRUE(o.ok) << source << ": " << Show(o);
  return budget - ex.Remaining();
}

TEST(Budget, EveryInstructionCostsOneUnit) {
  // The host's call (1), then LOADK, LIST, RETURN.
  EXPECT_EQ(UnitsUsed("return 1"), 4u);
  // An empty loop body costs FORTEST, BRANCH, NEWLOCAL, FORSTEP, BRANCH, JMP.
  auto loop = [](int n) { return "for i = 1, " + std::to_string(n) + " do end return 1"; };
  EXPECT_EQ(UnitsUsed(loop(11)) - UnitsUsed(loop(10)), 6u);
  EXPECT_EQ(UnitsUsed(loop(1000)) - UnitsUsed(loop(10)), 990u * 6);
}

TEST(Budget, ExhaustionAtTheExactUnit) {
  const char* scripts[] = {
      "local s = 0 for i = 1, 300 do s = s + i end return s",
      "local s = 0.5 for i = 1, 300 do s = s * 1.01 end return s",
      "local function f(n) if n < 2 then return n end return f(n - 1) + f(n - 2) end return f(12)",
      "local t = {} for i = 1, 300 do t[i] = i end local s = 0 for k, v in pairs(t) do s = s + v end return s",
      "local s = '' for i = 1, 300 do s = s .. 'abcdefghijklmnopq' end return #s",
      "local n = 0 for i = 1, 300 do local f = function() return i end n = n + f() end return n",
  };
  for (const char* src : scripts) {
    uint64_t used = UnitsUsed(src);
    Limits exact{.Instructions = used};
    EXPECT_TRUE(RunScript(src, exact).ok) << src;
    Limits oneShort{.Instructions = used - 1};
    EXPECT_EQ(RunScript(src, oneShort).kind, "instructionLimitExceeded") << src;
  }
}

}  // namespace
}  // namespace lua

namespace lua {
namespace {

TEST(Interpreter, WalksSurviveDeletion) {
  RunCases({
      // Deleting a border key moves the keys above it to the end; the walk
      // still meets each key once.
      {"local t = {1, 2, 3, 4} local n = 0 for k in pairs(t) do t[k] = nil n = n + 1 end return n, #t", "4, 0"},
      {"local t = {1, 2, 3, x = 1} local s = '' for k in pairs(t) do s = s .. k if k == 1 then t[2] = nil end end "
       "return s",
       "\"1x3\""},
      // Keys a border deletion moves behind the walk's position come again.
      {"local t = {1, 2, 3, x = 1} local s = '' for k in pairs(t) do s = s .. k if k == 'x' then t[1] = nil end end "
       "return s",
       "\"123x23\""},
  });
}

TEST(Interpreter, LongChainsAreFreedWithoutRecursion) {
  Limits l = testing::DefaultLimits();
  l.MemoryBytes = 64 << 20;
  EXPECT_EQ(Show(RunScript("local head = nil for i = 1, 200000 do head = {next = head} end head = nil return 1", l)),
            "1");
}

TEST(Interpreter, ForeignClosures) {
  Execution a, b;
  ASSERT_TRUE(a.Start(base::Context::Background(), testing::DefaultLimits()));
  ASSERT_TRUE(b.Start(base::Context::Background(), testing::DefaultLimits()));
  auto o = testing::RunIn(a, "f = function() return 1 end return 0");
  ASSERT_TRUE(o.ok);
  b.SetGlobal("f", *a.FindGlobal("f"));
  EXPECT_EQ(Show(testing::RunIn(b, "local x = f() return x")),
            "invalidArgument: closure belongs to another execution");
  EXPECT_EQ(Show(testing::RunIn(b, "return f()")), "invalidArgument: foreign closure");
}

}  // namespace
}  // namespace lua

namespace lua {
namespace {

using testing::BindSetmetatable;

std::string RunWithBudget(const ProgramPtr& program, uint64_t budget, bool fuse, int64_t memoryBytes = 0,
                          int64_t tableEntries = 0) {
  Execution ex;
  // The fused road makes a dead join's text bare after two more, the plain
  // one never before a growth: what a script sees must not tell them apart.
  if (!fuse) ex.DisableFusionForTesting();
  ex.SetDeadJoinsKeptForTesting(2);
  EXPECT_TRUE(ex.Start(base::Context::Background(),
                       Limits{.Instructions = budget, .MemoryBytes = memoryBytes, .TableEntries = tableEntries}));
  BindSetmetatable(ex);
  auto main = ex.Load(program);
  auto r = ex.Call(*main, {});
  std::string memory = " memory " + std::to_string(ex.Memory()) + " remaining " + std::to_string(ex.Remaining());
  if (!r) return r.error().Text() + memory;
  std::string out;
  for (const Value& v : *r) out += testing::Describe(v) + " ";
  return out + memory;
}

// Programs with the instruction shapes the loop runs fused or charges by
// the stretch; each must behave the same either way.
const std::vector<const char*>& FusionScripts() {
  static const std::vector<const char*> scripts = {
      "local s = 0\nfor i = 1, 40 do\n  s = s + i\n  local t = s < 100\nend\nreturn s",
      "local x = 1.5\nfor i = 1, 30 do x = x * 1.25 - 0.5 end\nreturn x",
      "local w = {'a', 'ab', '', 'a\\0b', 'a\\0c', '\xC3\xA9', 'z', 'abc'}\nlocal n = 0\n"
      "for i = 1, #w do for j = 1, #w do if w[i] < w[j] then n = n + i * j end if w[i] >= w[j] then n = n - j end end end\n"
      "return n",
      "local n = 0\nlocal function f(a) return a + 1 end\nfor i = 1, 20 do n = f(n) end\nreturn n",
      "local big = 9223372036854775000\nfor i = 1, 20 do big = big + 100 end\nreturn big",
      "local s = 1\nfor i = 1, 20 do s = s * 2 - 1 + (s < 10 and 1 or 0) end\nreturn s",
      // One-value returns into a list, back to C++ through pcall, and at
      // the end of the chunk.
      "local function f(a) return a end\nlocal n = 0\nfor i = 1, 10 do\n  local t = {f(i)}\n  n = n + #t + t[1]\nend\n"
      "local ok, v = pcall(function(a) return a + 1 end, n)\nreturn v",
      // Mixed integer and float operands, modulo, floor division, equality.
      "local n, x = 0, 0.5\nfor i = 1, 20 do\n  x = x + i\n  n = n + i % 3 + i // 2 + (x > i and 1 or 0)\n"
      "  if i == 5 or x ~= 3.5 then n = n + 1 end\nend\nreturn n, x",
      "local n = 0\nfor i = 3, -1, -1 do n = n + 10 % i end\nreturn n",
      // Stores over present integer keys, in the array part and the hash.
      "local t, h = {1, 2, 3}, {}\nfor i = 2, 6 do h[i] = i end\n"
      "for i = 1, 12 do\n  t[i % 3 + 1] = i\n  h[i % 5 + 2] = t[1] + h[2]\nend\nreturn t[1] + h[2] + #t",
      // String keys, one of them longer than 16 bytes, read and stored on
      // a plain table and read through a metatable's __index.
      "local p = {x = 1, a_rather_long_field_name = 2}\nlocal o = setmetatable({}, {__index = p})\n"
      "for i = 1, 8 do\n  p.x = p.x + p.a_rather_long_field_name\n  p.a_rather_long_field_name = i\n"
      "  local y = o.x + (p.missing or 0)\nend\nreturn p.x, o.x",
      // Assignments of several values: numbers, a string and a table, a
      // swap, and lists spliced from calls (which take the list road).
      "local a, b, c = 1, 2.5, 'x'\nfor i = 1, 10 do\n  local x, y = a + i, b * i\n  a, b = y, x\n"
      "  local s, t, u = c, {}, i\n  c = s .. ''\nend\nreturn a, b, c",
      "local function two() return 1, 2 end\nlocal n = 0\nfor i = 1, 5 do\n  local a, b = two()\n"
      "  local c, d, e = i, two()\n  n = n + a + b + c + d + e\nend\nreturn n",
      "local a, b = 1, 2\nfor i = 1, 9 do a, b = b, a end\nlocal t = {}\nlocal x, y = t, t\nreturn a, b, x == y",
      // Failures inside a stretch of light steps: a bad operand, a bad key,
      // a string bound, each after other steps of the same stretch.
      "local n = 0\nfor i = 1, 6 do\n  n = n + i\n  local m = n * 2\n  if i == 6 then m = m + {} end\nend",
      "local t = {}\nfor i = 1, 6 do\n  local k = i < 6 and i or nil\n  local v = i * 2\n  t[k] = v\nend",
      "local s = 0\nfor i = 1, 4 do s = s + i end\nlocal x = s * 2\nfor j = 1, 'x' do end",
      // Stores of one value: new keys (the generic road), present integer
      // and string keys, nil (a delete), a string constant in the stretch.
      "local t = {}\nfor i = 1, 8 do t[i] = i end\nfor i = 1, 8 do t[i] = t[i] * 2 end\nlocal h = {}\n"
      "for i = 1, 4 do\n  h['k' .. i] = i\n  h['k' .. i] = false\n  h.name = 'v'\n  t[i] = nil\nend\nreturn t[8], h.k4, #t",
      // Loops whose control is a float, counts down, is captured by a
      // closure, or reaches the largest integer.
      "local s = 0\nfor x = 0.5, 4 do s = s + x end\nfor i = 3, 1, -1 do s = s + i end\n"
      "local fs = {}\nfor i = 1, 5 do fs[i] = function() return i end end\n"
      "for i = 9223372036854775805, 9223372036854775807 do s = s + 1 end\nreturn s + fs[2]() + fs[5]()",
      // Operands loaded for an operator: modulo and floor division by
      // positive, negative and zero divisors, equality of integers, floats
      // and both mixed, a constant on the left.
      "local n, f = 0, 2.5\nfor i = -6, 6 do\n  n = n + i % 4 + i // 3 + (7 - i) % 5\n"
      "  if i == 2 or i ~= 3 then n = n + 1 end\n  if f == 2.5 and i ~= f then n = n * 1 end\n"
      "  n = n + (i * 3) % -4 + 5 // (i + 7) + n % 3.0 // 1\nend\nreturn n",
      "local z, n = 0, 5\nfor i = 1, 3 do n = n + i // 1 end\nreturn n + 1 // z",
      // Objects built by constructors and by new fields: short and long
      // names, a table that serves as a metatable, one with a metatable,
      // a frozen-free store after a delete.
      "local mt = {}\nlocal n = 0\nfor i = 1, 6 do\n  local o = {name = 'o', moves = i, a_rather_long_field_name = 2}\n"
      "  o.extra = i\n  o.moves = nil\n  o.moves = 3\n  mt.k = i\n  local s = setmetatable({}, mt)\n  s.own = i\n"
      "  local w = setmetatable({}, {__newindex = function(t, k, v) n = n + v end})\n  w.hooked = 2\n"
      "  local u = setmetatable({}, {__newindex = {}})\n  u.away = 1\n  n = n + (u.away or 0)\n"
      "  n = n + o.moves + o.extra + o.a_rather_long_field_name + s.own + #o.name\nend\nreturn n",
      // Modulo and floor division assigned, from locals and constants:
      // positive, negative and float divisors and operands, then a zero.
      "local n, s, d = 97, 0, -3\nwhile n ~= 1 do\n  if n % 2 == 0 then n = n // 2 else n = 3 * n + 1 end\n"
      "  s = (s + n) % 1000\n  local m = s % d\n  local q = s // d\n  local f = n % 2.5\n  local g = -n // 4\n"
      "  s = s + m + q + f // 1 + g % 7\nend\nlocal k = 0\nreturn s, s % k",
      // Conditions feeding a branch: comparisons of locals, constants and
      // earlier results, `not`, `and`/`or` values, a comparison that fails.
      "local t, n = {false, 1, nil, 0}, 0\nfor i = 1, 6 do\n  if i < 3 then n = n + 1 end\n  if 4 <= i then n = n + 2 end\n"
      "  if not t[i] then n = n + 4 end\n  if i * 2 > n or n == 7 then n = n + 8 end\n  local v = i > 2 and i ~= 5\n"
      "  if v then n = n - 1 end\n  while n > 40 do n = n - 9 end\nend\nif n < 'x' then n = 0 end\nreturn n",
      // Reads of a table from locals and upvalues: integer keys in and out
      // of the table, short and long field names, a field found through
      // __index, a missing one, nil and non-table objects.
      "local t = {10, 20, 30, x = 1, a_rather_long_field_name = 2}\nlocal o = setmetatable({}, {__index = t})\n"
      "local function f(i) return t[i] + t.x + (o.x or 0) + (o[i] or 0) end\nlocal n = 0\n"
      "for i = 1, 4 do\n  local v = t[i]\n  n = n + f(i % 3 + 1) + t.a_rather_long_field_name + (t.missing or 0)\n"
      "  if v then n = n + v end\n  local k, long = nil, 'a_rather_long_field_name'\n  n = n + (t[k] or 1) + t[long]\nend\n"
      "local s = 5\nreturn n + s.x",
      // Integer keys written above the border, then joined to it, a border
      // key deleted, and the order walked while text is built with "..".
      "local t = {}\nfor i = 2, 12 do t[i] = i * 2 end\nt[1] = 0\nt[5] = nil\nt[20] = 1.5\n"
      "local s = ''\nfor k, v in pairs(t) do s = s .. k .. '=' .. v .. ';' end\nreturn s, #t",
      // Whole statements `t[k] = v` from locals, constants and upvalues:
      // integer keys in and out of the array part, string keys, nil and
      // false values, a list value cut to one, a __newindex table, a
      // non-table store that fails inside the statement.
      "local t, h, s = {0, 0, 0}, {}, 'x'\nlocal o = setmetatable({}, {__newindex = function(t, k, v) h[k] = v end})\n"
      "local function two() return 7, 8 end\nlocal function f(i) t[i] = s end\n"
      "for i = 1, 6 do\n  local k = i\n  t[k] = false\n  t[i] = i\n  h[i + 10] = true\n  h.name = 'v'\n  h.name = s\n"
      "  f(i % 3 + 1)\n  o[i] = i\n  t[i] = nil\n  local v = two()\n  h[k] = v\nend\nlocal n = 5\nn[1] = 2\nreturn #t, h[3]",
      // Script calls entered directly: fewer and more arguments than
      // parameters, a spliced list last, a truncated call first, results
      // kept whole, functions that return nothing, methods through __index
      // tables, and a call of a non-function.
      "local function add(a, b, c) return a + (b or 0) + (c or 0) end\nlocal function none() end\n"
      "local function two() return 3, 4 end\nlocal function all(...) return ... end\n"
      "local Base = {}\nBase.__index = Base\nfunction Base:get() return self.v end\nfunction Base:bump() self.v = self.v + 1 end\n"
      "local o = setmetatable({v = 1}, Base)\nlocal n = 0\nfor i = 1, 5 do\n"
      "  n = n + add(i) + add(i, 1) + add(i, 2, 3, 4) + add(two()) + add(two(), 10)\n"
      "  local x = none()\n  local t = {none()}\n  local u = {all(i, none())}\n  o:bump()\n"
      "  n = n + #t + #u + (x or 1) + o:get() + #{all(two())}\nend\nlocal ok = pcall(none)\n"
      "local z = nil\nreturn n, ok, z()",
      // Direct calls of functions that never write their parameters, so the
      // arguments stay in them: fewer arguments than parameters, a cut
      // list in a middle place (one value, none), tables and strings held
      // only by the arguments while collections run, tail calls out of such
      // a frame (into the same function and into a variadic one), beside
      // functions that write or capture a parameter.
      "local function keep(a, b, c) return a + (b or 0) + (c or 0) end\nlocal function none() end\n"
      "local function two() return 3, 4 end\nlocal function write(a) a = a + 1 return a end\n"
      "local function box(a) local f = function() return a end return f() end\n"
      "local function var(...) local t = {...} return #t end\n"
      "local function tailk(n, t) if n == 0 then return #t end return tailk(n - 1, {n, t}) end\n"
      "local function tailv(a, b) return var(a, b, a) end\nlocal function tailw(a) a = a .. 'w' return var(a, a) end\n"
      "local function hold(t, s) local u = {t, s, {}} return #u + #s + #t end\nlocal n = 0\n"
      "for i = 1, 5 do\n  n = n + keep(i) + keep(i, two(), i) + keep(i, none(), 1) + keep(two(), 1)\n"
      "  n = n + write(i) + box(i) + tailk(3, {}) + tailv(i, 2) + tailw('t' .. i) + hold({i, i}, 'k' .. i)\nend\n"
      "return n, keep(1, 2, 3), hold({}, 's' .. n)",
      // `local x = f()` with one value of each kind, with none and with
      // two, into a local that a closure captures, and again after the
      // stand-ins of the previous round are still in place.
      "local function id(v) return v end\nlocal function none() end\nlocal function two() return 5, 6 end\n"
      "local fs, n = {}, 0\nfor i = 1, 6 do\n  local a = id(i)\n  local s = id('k' .. i)\n  local t = id({i})\n"
      "  local z = none()\n  local p = two()\n  local c = id(i * 2)\n  fs[i] = function() return c end\n"
      "  n = n + a + #s + t[1] + (z or 0) + p + fs[i]()\nend\nreturn n",
      // Methods and fields found through chains of __index tables, from a
      // local and from an upvalue, an __index function, a missing method
      // called, and a chain longer than the lookup allows.
      "local A = {}\nA.__index = A\nfunction A:name() return 'a' end\nlocal B = setmetatable({}, A)\nB.__index = B\n"
      "function B:twice(x) return x * 2 end\nlocal o = setmetatable({}, B)\n"
      "local h = setmetatable({}, {__index = function(t, k) return k .. '!' end})\n"
      "local function up() return o:name() .. h.key end\nlocal n = 0\nfor i = 1, 4 do\n"
      "  n = n + o:twice(i) + #o:name() + #up() + #h.x + (o.missing or 0)\nend\n"
      "local deep = {v = 1}\nfor i = 1, 10 do deep = setmetatable({}, {__index = deep}) end\n"
      "local ok = pcall(function() return o:absent() end)\nreturn n, ok, deep.v",
      // One field read and one field store meeting objects of other
      // layouts in turn, so that where they found their name last is wrong
      // for the next: a field deleted and added again, a table grown past
      // its room, a method replaced, a metatable swapped, a method shadowed
      // by the object's own field, a function __index, names of 15 and 16
      // bytes, and at last a read from a number.
      "local A = {}\nA.__index = A\nfunction A.get() return 1 end\nlocal B = setmetatable({}, A)\nB.__index = B\n"
      "local objs = {{x = 1, y = 2}, {y = 3, z = 4, x = 5}, setmetatable({x = 6}, A), setmetatable({w = 0, x = 7}, B),\n"
      "  setmetatable({}, {__index = function(t, k) if k == 'x' then return 8 end end}),\n"
      "  {x = 9, fifteen_bytes_x = 1, sixteen_bytes_xy = 2}}\n"
      "local n = 0\nfor i = 1, 14 do\n  local o = objs[i % 6 + 1]\n"
      "  n = n + o.x + (o.y or 0) + (o.get and o.get() or 0) + (o.fifteen_bytes_x or 0) + (o.sixteen_bytes_xy or 0)\n"
      "  o.x = o.x + 1\n"
      "  if i == 4 then objs[2].y = nil\n    objs[2].y = 9\n  end\n"
      "  if i == 6 then for j = 1, 20 do objs[1]['k' .. j] = j end end\n"
      "  if i == 8 then B.get = function() return 2 end\n    setmetatable(objs[3], B)\n  end\n"
      "  if i == 10 then objs[4].get = function() return 3 end end\nend\n"
      "local s = 5\nreturn n + s.x",
      // Keys of every kind looked up through a chain of two __index tables:
      // integers and integral floats, a key made at run time, nil and NaN.
      "local base = {10, 20, ab = 3}\nlocal mid = setmetatable({}, {__index = base})\n"
      "local o = setmetatable({}, {__index = mid})\nlocal a, n = 'a', 0\nfor i = 1, 3 do\n"
      "  n = n + (o[i] or 0) + (o[i + 0.0] or 0) + (o[a .. 'b'] or 0) + (o[nil] or 1) + (o[0/0] or 1)\nend\nreturn n",
      // Stores into tables with a metatable: present keys are overwritten in
      // place, absent ones go to __newindex (a table, then a function that
      // fails), and a field of a metatable itself.
      "local Base = {}\nBase.__index = Base\nlocal o = setmetatable({hits = 0, [1] = 0}, Base)\nlocal sink = {}\n"
      "local w = setmetatable({n = 1, [2] = 0}, {__newindex = sink})\nfor i = 1, 6 do\n  o.hits = o.hits + 1\n"
      "  o[1] = o[1] + i\n  w.n = w.n + i\n  w[2] = i\n  w.m = i\n  w[i + 2] = i\n  Base.count = i\nend\n"
      "local bad = setmetatable({k = 1}, {__newindex = function() error('no') end})\nbad.k = 2\n"
      "local ok = pcall(function() bad.j = 1 end)\n"
      "return o.hits, o[1], w.n, w[2], w.m, sink.m, sink[5], Base.count, bad.k, ok",
      // Recursion up to the call depth limit, then unwound by the error.
      "local function deep(n) return 1 + deep(n + 1) end\nlocal function fib(n) if n < 2 then return n end "
      "return fib(n - 1) + fib(n - 2) end\nlocal f = fib(9)\nreturn f + deep(1)",
      // New integer keys: appended below a hole (key 1 comes last and joins
      // them to the border), appended at the border, far above the array
      // part (hashed), into a table with a metatable, and a float key.
      "local t, h, f = {}, {}, {}\nlocal m = setmetatable({}, {})\nfor i = 2, 9 do t[i] = i end\nt[1] = 0\n"
      "for i = 1, 6 do h[i] = i * 2 end\nfor i = 1, 4 do f[i * 20] = true\n  m[i] = i\nend\nh[7.0] = 1\n"
      "local s = 0\nfor k, v in pairs(t) do s = s + k end\nreturn #t, #h, #m, f[40], s",
      // Reads under a key one operator computes: from locals, constants
      // and an upvalue's table, in and out of the array part, a float key,
      // an overflowing key, a table with __index, and a non-table.
      "local t = {10, 20, 30, 40}\nlocal o = setmetatable({}, {__index = t})\n"
      "local function f(i) return t[i + 1] + t[2 * i] end\nlocal n, x, big = 0, 1.5, 9223372036854775807\n"
      "for i = 1, 3 do\n  n = n + t[i + 1] + (t[i - 1] or 0) + f(i % 2 + 1) + (t[x + i] or 0)\n"
      "  n = n + (o[i + 1] or 0) + (t[i * 100] or 0) + t[1 + 1]\nend\n"
      "local ok = pcall(function() return t[big + 1] end)\nlocal s = 5\nreturn n + s[n + 1]",
      // Assignments that store several values: a swap, new keys, a nil, a
      // __newindex function, a string key, and a store into a non-table.
      "local t, h = {1, 2, 3, 4}, {}\nlocal o = setmetatable({}, {__newindex = function(t, k, v) h[k] = v end})\n"
      "for i = 1, 3 do\n  t[i], t[i + 1] = t[i + 1], t[i]\n  h[i], h[i * 10] = i, t[i]\n  o[i], t[5] = i, nil\n"
      "  t[i], h.x = h[i], 'v'\nend\nlocal n = 5\nt[1], n[1] = 2, 3\nreturn t[1], t[2], t[3], h[10], h.x, #t",
      // Operators after loads of their operands, each kind of pair: floats,
      // integers, mixed, constants on either side, a sum of two computed
      // integers that leaves the range in the last round, nil and strings
      // compared on their own.
      "local x, n, big, s = 0.5, 3, 9223372036854775802, 0\n"
      "local o = {}\n"
      "for i = 1, 6 do\n  x = x * i - n / 2 + i\n  n = n + i * 2\n  big = big + (i - i + 1)\n"
      "  if x < n then s = s + 1 end\n  if i >= x then s = s + 2 end\n  if n == 9.0 or 2 ~= i then s = s + 4 end\n"
      "  if 3 > i then s = s - 1 end\n  s = s + (i <= 4 and 1 or 0)\n"
      "  if o == nil or x == n then s = 0 end\n  if ('a' .. i) < 'a3' then s = s + 16 end\nend\n"
      "return x, n, big, s",
      // A float loop that leaves by a comparison inside its body, then a
      // sum with a table that fails.
      "local zr, zi, n, o = 0.0, 0.0, 0, {}\nfor k = 1, 12 do\n  local a, b = zr * zr, zi * zi\n"
      "  if a + b > 4.0 then break end\n  zi = 2.0 * zr * zi + 0.3\n  zr = a - b + -0.5\n  n = n + 1\nend\n"
      "return n + o",
      // Results assigned straight from an operator: into a new local, a
      // local of the loop's scope, a pair of locals, and an integer sum
      // that at last overflows (an error, raised by the single step).
      "local n, big, x, s = 0, 9223372036854775800, 0.5, 0\nfor i = 1, 8 do\n  local y = i * 2\n  n = n + y\n"
      "  x = x * 1.5 - i\n  if x * 1 < 2 then s = s + 1 end\n  local a, b = x, n\n  s = s + a - b\n  big = big + 1\nend\n"
      "return n, x, big, s",
      // Joins of strings, integers and floats: texts made anew and found
      // again in the pool, non-ASCII text, a text past the stack buffer,
      // then operands that have no text of their own.
      "local s, n = '', 0\nfor i = 1, 6 do\n  local a = 'k' .. i\n  local b = i .. 'k'\n  local c = 1.5 .. a .. 2\n"
      "  s = s .. a .. '\xc3\xa9'\n  n = n + #(b .. c) + #(a .. a) + #('k' .. i)\nend\n"
      "local l = 'x'\nfor i = 1, 11 do l = l .. l end\nreturn s, n, #(l .. s), #(l .. 7)",
      // Joins whose parts die at once, are made bare, and are asked for
      // again as parts and as keys.
      "local t, n = {}, 0\nfor r = 1, 3 do\n  for i = 1, 6 do\n    local k = 'k' .. (i .. '-')\n"
      "    n = n + #(i .. '-' .. r)\n    t[k] = (t[k] or 0) + r\n  end\nend\nlocal s = ''\n"
      "for i = 1, 6 do s = s .. (i .. '-') .. t['k' .. i .. '-'] end\nreturn n, s, t['k1-'] .. 'x' .. 1 .. '-'",
      "local s = 'a'\nfor i = 1, 4 do s = s .. i .. s end\nreturn s .. {}",
      "local s = 'a'\nfor i = 1, 4 do s = i .. s end\nreturn s .. true",
      // Swaps and paired stores through tables from locals and upvalues,
      // under integer and string constant keys (one too long to load for
      // free), and a nil key that fails the second store.
      "local t, u = {1, 2, 3}, {x = 1}\nlocal function g()\n  t[1], t[2] = t[2], t[1]\n  local a, b = t, u\n"
      "  a[2], a[3] = a[3], a[2]\n  b.x, b.a_rather_long_field_name = b.x + 1, 'y'\n  return a[1]\nend\n"
      "local n = 0\nfor i = 1, 4 do\n  t[i % 3 + 1], t[1] = t[1], t[i % 3 + 1]\n  n = n + g()\nend\n"
      "local k\nu.x, t[k] = 1, 2\nreturn n, t[1], u.x",
      // Numeric loops run whole turns at a time: new integer keys, then
      // present ones marked under nested loops whose heads are computed,
      // short loops that shift a table starting at key 0, a loop counting
      // down, one whose head has a float, then a head whose step is zero.
      "local t, p, n = {}, {}, 0\nfor i = 2, 30 do t[i] = false end\nfor i = 0, 5 do p[i] = i end\n"
      "for i = 2, 30 do\n  if not t[i] then\n    n = n + 1\n    for j = i * i, 30, i do t[j] = true end\n  end\nend\n"
      "for r = 1, 5 do\n  local first = p[0]\n  for i = 0, r - 1 do p[i] = p[i + 1] end\n  p[r] = first\nend\n"
      "for i = 10, 1, -3 do n = n + i + p[i % 5] end\nfor i = 1, 2.5 do n = n + i end\n"
      "local z = 0\nfor i = 1, 3, z do n = n + 1 end\nreturn n",
      // Loops whose variable the body replaces with a table or a string,
      // beside loops that leave it be, under loops of each kind.
      "local n, s = 0, ''\nfor i = 1, 5 do\n  n = n + i\n  i = {i, i}\n  n = n + #i\nend\n"
      "for i = 1, 4 do\n  for j = i, 4 do\n    s = s .. j\n    j = 'x' .. j\n    s = s .. j\n  end\n"
      "  for k = 1, i do n = n + k end\nend\nreturn n, s",
      // Orders of strings, equal ones, prefixes, bytes past ASCII and long
      // ones, a comparison of a string with a number that fails.
      "local w = {'b', 'a', 'ab', '', 'b', '\xc3\xa9', 'a_rather_long_text_of_many_bytes', 'a_rather_long_text'}\n"
      "local n = 0\nfor i = 1, #w do\n  for j = 1, #w do\n    if w[i] < w[j] then n = n + 1 end\n"
      "    if w[i] <= w[j] then n = n + 2 end\n    local g = w[i] > w[j]\n    if w[i] >= w[j] and g then n = n + 4 end\n"
      "  end\nend\nreturn n, 'x' < 1",
      // Methods found up a chain of __index tables: one and two levels up,
      // a name longer than 16 bytes, a name no class has, a metatable
      // without __index, a function __index, an __index that is neither.
      "local Base = {}\nBase.__index = Base\nfunction Base.value(o) return o.v end\n"
      "function Base.a_rather_long_method_name(o) return 2 end\n"
      "local Mid = setmetatable({}, Base)\nMid.__index = Mid\nlocal Top = setmetatable({}, Mid)\nTop.__index = Top\n"
      "local objs = {setmetatable({v = 1}, Base), setmetatable({v = 2}, Mid), setmetatable({v = 3}, Top),\n"
      "  setmetatable({v = 4}, {}), setmetatable({v = 5}, {__index = function(t, k) return function() return 7 end end})}\n"
      "local n = 0\nfor i = 1, 10 do\n  local o = objs[i % 5 + 1]\n  if o.value then n = n + o:value() end\n  n = n + (o.missing and 1 or 0)\n"
      "  if i % 5 ~= 3 then n = n + o:a_rather_long_method_name() end\nend\n"
      "local bad = setmetatable({}, {__index = 1})\nreturn n, bad.x",
      // Short circuits in conditions: chains of `and`, `or` and `not` over
      // table reads, with nil, false, 0 and tables as terms, in `if`,
      // `while` and `repeat`, with an `else` to jump over, then a term
      // that fails inside a chain.
      "local cols, up, down = {}, {}, {}\nfor i = 1, 8 do cols[i], up[i], down[i] = i % 2 == 0, i % 3 == 0, nil end\n"
      "local n, z, t = 0, 0, {}\nfor c = 1, 8 do\n  if not cols[c] and not up[c] and not down[c] then n = n + 1 end\n"
      "  if cols[c] or up[c] then n = n + 2 else n = n - 1 end\n  if (cols[c] and z) or (t and not up[c]) then n = n + 4 end\n"
      "  if not (cols[c] or down[c]) and c > 2 then n = n * 2 end\n  local i = c\n"
      "  while i > 0 and not up[i] do i = i - 1 end\n  repeat i = i + 1 until up[i] or i > 8\n  n = n + i\nend\n"
      "local o = nil\nif t and o.x then n = 0 end\nreturn n",
      // Short circuits as values: defaults, choices of strings and tables,
      // chains of three and four terms, a result stored in a table and one
      // held only by a register while tables are made.
      "local t, n, s = {x = 1}, 0, ''\nlocal keep = {}\nfor i = 1, 8 do\n  local a = t.y or i\n  local b = i > 4 and 'hi' or 'lo'\n"
      "  local c = (i % 2 == 0 and t) or (i % 3 == 0 and keep) or {i}\n  local d = t.x and t.y and t.z or false\n"
      "  local e = nil or false or i > 6 and i\n  keep[i] = c or d\n  local f = not d and c\n  local g = {}\n"
      "  n = n + a + (e or 0) + #c + (f and 1 or 0)\n  s = s .. b\nend\nreturn n, s, #keep, keep[3] == keep",
      // A loop body of some two hundred light steps, charged as one
      // stretch, that fails near its end in the last round.
      "local a, b, c, t = 1, 2.5, 3, {1, 2, 3}\nfor i = 1, 4 do\n"
      "  a = a + i\n  b = b * 0.5 - a\n  c = c + a * 2\n  local d = a - c\n  t[1] = t[2] + d\n  t[2] = t[3] - a\n"
      "  a = a % 7 + t[1] % 3\n  b = b + d * 0.25\n  c = c - t[2] // 2\n  local e = b * b - c\n  t[3] = e > 0 and 1 or 2\n"
      "  a = a + t[3]\n  b = b - a * 0.5\n  c = c * 2 % 11\n  local f = a + b + c + d + e\n  t[1] = f > 100 and f or -f\n"
      "  a = a + 1\n  b = b + 1\n  c = c + 1\n  d = d + a\n  e = e + b\n  f = f + c\n  t[2] = t[1] + d + e + f\n"
      "  a = a * 1\n  b = b * 1\n  c = c * 1\n  d = d * 1\n  e = e * 1\n  f = f * 1\n  if i == 4 then a = a + t end\nend\n"
      "return a, b, c",
      // Swaps of table elements: in the array part and the hash, between
      // two tables, through an upvalue, onto one slot twice, with values
      // that are tables, from a table with __index, into one with a
      // __newindex function (present keys, then an absent one that fails
      // halfway), with a hole that deletes, and into a nil that fails.
      "local t, u = {1, 2, 3, 4, 5}, {[0] = 'z', [-1] = 'm', {}, {}}\nlocal h = {[10] = 'a', [20] = 'b'}\n"
      "local o = setmetatable({7, 8}, {__index = {9, 10, 11}})\n"
      "local w = setmetatable({1, 2}, {__newindex = function() error('no') end})\n"
      "local function up(i, j) t[i], t[j] = t[j], t[i] end\nlocal n = 0\nfor i = 1, 4 do\n"
      "  t[i], t[i + 1] = t[i + 1], t[i]\n  u[0], u[-1] = u[-1], u[0]\n  h[10], h[20] = h[20], h[10]\n"
      "  t[1], u[1] = u[2], t[1]\n  u[1], u[2] = u[2], u[1]\n  up(5, 1)\n  t[2], t[2] = t[3], t[4]\n"
      "  o[1], o[2] = o[2], o[3]\n  w[1], w[2] = w[2], w[1]\n  n = n + #t + #u\nend\n"
      "local ok = pcall(function() t[1], t[6] = t[6], t[1] end)\n"
      "local ok2 = pcall(function() w[1], w[3] = w[2], w[1] end)\nlocal z = nil\n"
      "n = n + #t + (ok and 1 or 0) + (ok2 and 2 or 0) + w[1]\nt[1], z[1] = z[1], t[1]\nreturn n",
      // Swaps run again and again over plain values, one under a constant
      // key on both sides, one between two tables; once a table passes
      // through two of them and is left held by their registers alone,
      // then freed when their next turns write plain values over it (the
      // larger tables made after that meet the memory limit as they would
      // unfused).
      "local t, u, pool = {5, 4, 3, 2, 1, 0, 0}, {9, 8, 7, 6, 5}, {}\nfor i = 1, 2 do pool[i] = {i} end\n"
      "pool[2] = 0\nlocal n = 0\nfor r = 1, 3 do\n  for k = 2, 5 do\n"
      "    local g = {r, k, r > 2 and k or nil, r > 2 and r or nil}\n    t[1], t[k] = t[k], t[1]\n"
      "    local s = r == 2 and k == 3 and 1 or 2\n    t[6], pool[s] = pool[s], t[6]\n    t[6], t[7] = t[7], t[6]\n"
      "    t[7] = k\n    t[2], u[k] = u[k], t[2]\n    n = n + t[1] + u[k] + #g\n  end\nend\n"
      "return n, t[1], t[2], u[5], #pool",
      // Stores `t[i] = v` of a local or a constant: over present keys of
      // the array part and the hash, new keys, into a table with a
      // __newindex table, values that are tables and strings, a nil that
      // deletes, a float key; then swaps of one element with itself, and
      // lengths of a string, a table and at last of nil, which fails.
      "local t, sink, s, o = {1, 2, [0] = 0}, {}, 'str', {}\nlocal m = setmetatable({1}, {__newindex = sink})\n"
      "for i = 0, 5 do\n  local v = i % 2 == 0 and o or s\n  t[i] = v\n  m[i] = v\n  t[i] = true\n  local k = i + 0.0\n"
      "  t[k] = o\n  local z = nil\n  if i == 3 then t[i] = z end\n  local j = i % 2\n  t[j], t[j] = t[j], t[j]\nend\n"
      "return #t, #m, sink[2], t[0] == o, t[1], #s + #sink, #o.x",
      // Constant conditions: `while true` left by a break and by a return,
      // `if` on nil, false, 0 and a string, and chains whose last term
      // decides an `if` through the result's register.
      "local function f(k)\n  local n = 0\n  while true do\n    n = n + k\n    if n > 20 then return n end\n  end\nend\n"
      "local n, t = 0, {1, false}\nwhile true do\n  n = n + 1\n  if n > 6 then break end\n  if nil then n = 100 end\n"
      "  if false or 0 then n = n + f(n) % 3 end\n  if 'x' and not t[2] then n = n + 1 end\n"
      "  if t[1] and (t[2] or n < 4) then n = n + 2 end\n  while false do n = 0 end\nend\n"
      "repeat n = n - 1 until true\nreturn n, f(3)",
      // Loops whose whole body is one store `t[i] = v`: new keys from 1
      // and from 2, present keys counting down, values that are tables
      // (the ones they replace freed on the way), a table with a
      // __newindex hook, a float loop, a value that is the loop variable,
      // a limit at the largest integer, then a store into nil that fails.
      "local t, u, o = {}, {}, {}\nlocal log = {}\nlocal m = setmetatable({}, {__newindex = function(s, k, v) log[#log + 1] = k end})\n"
      "for i = 1, 12 do t[i] = 0 end\nfor i = 2, 9 do u[i] = o end\nfor i = 12, 1, -2 do t[i] = {} end\n"
      "for i = 12, 1, -1 do t[i] = o end\nfor i = 1, 3 do m[i] = o end\nfor i = 1.5, 4 do t[i] = 1 end\n"
      "for i = 1, 6 do u[i] = i end\nlocal big = 9223372036854775807\nfor i = big - 2, big do u[i] = true end\n"
      "local z\nfor i = 1, 3 do z[i] = 1 end\nreturn #t, #u, #log",
      // Loops whose whole body is a copy `t[i] = u[i]`: over present keys
      // from key 0, of values that are tables (the ones they replace freed
      // on the way), into new keys, from a hole, from a table with
      // __index, within one table, then from a nil table, which fails.
      "local t, u, o = {[0] = 0, 1, 2, 3, 4, 5, 6}, {[0] = 10, 11, 12, 13, 14, 15, 16}, {}\n"
      "local w = {{}, {}, {}, {}}\nlocal v = {o, o, o, o}\nlocal h = setmetatable({}, {__index = u})\n"
      "for r = 1, 3 do\n  for i = 0, 6 do t[i] = u[i] end\n  for i = 1, 4 do w[i] = v[i] end\n  u[2] = nil\n"
      "  for i = 6, 0, -1 do u[i] = t[i] end\n  for i = 1, 9 do v[i] = u[i] end\n  for i = 1, 3 do t[i] = h[i] end\n"
      "  for i = 2, 5 do t[i] = t[i] end\nend\nlocal z\nfor i = 1, 3 do t[i] = z[i] end\nreturn #t, #u, #v, #w",
      // Operators of loaded numbers, assigned and not, whose operands turn
      // into tables with operators that give a table and a string, and
      // back; a divisor that turns negative; an overflow; tables made on
      // the way, so that collections meet what the registers still hold.
      "local mt = {__add = function(a, b) return {1, 2, 3, 4} end, __mul = function(a, b) return 'm' .. b end}\n"
      "local n, s, keep, big = 0, 0.5, {}, 9223372036854775799\nfor i = 1, 9 do\n  local a = i\n"
      "  if i == 3 or i == 6 then a = setmetatable({}, mt) end\n  local x = a + 1\n  local y = a * 2\n"
      "  s = s + (i % 4) * 0.5\n  local d = i > 5 and -3 or 3\n  n = n + i // d - i % d\n  keep[i] = {i}\n"
      "  if i ~= 3 and i ~= 6 then n = n + x + y * (s - 1) end\n  big = big + (i - i + 1)\nend\nreturn n, s, big",
      // Call sites that reach a host function and a closure by turns, one
      // of them through a register a closure captures, then a call of a
      // number from a site that reached the host function before.
      "local fs = {setmetatable, function(t, m, k) t.n = t.n + (k and 1 or 2) return t end}\nlocal n, g = 0, nil\n"
      "local function peek() return g end\nfor i = 1, 6 do\n  g = fs[i % 2 + 1]\n  local f = fs[(i + 1) % 2 + 1]\n"
      "  n = n + f({n = i}, nil, g).n + g({n = 1}).n\nend\nlocal h = setmetatable\nfor i = 1, 2 do\n"
      "  n = n + #h({}, nil)\n  if i == 1 then h = 5 end\nend\nreturn n, peek() ~= nil",
      // Comparisons of loaded numbers, upvalues and registers that branch,
      // mixed integers and floats, whose operand turns into a large table
      // with order operators and back, with tables made on the way so that
      // collections meet what the loads' registers still hold.
      "local mt = {__lt = function(a, b) return true end, __le = function(a, b) return false end}\n"
      "local n, keep, f, a = 0, {}, 0.5, 0\nlocal function peek() return a end\nfor i = 1, 9 do\n  a = i\n"
      "  if i == 4 or i == 7 then a = setmetatable({i, i, i, i, i, i, i, i, i, i, i, i}, mt) end\n"
      "  if a < 5 then n = n + 1 end\n  if a <= 2.5 then n = n + 10 end\n  if 3 > a then n = n + 100 end\n"
      "  keep[i] = {i}\n  if i ~= 4 and i ~= 7 then\n    if a == f * 4 then n = n + 1000 end\n"
      "    if i >= a then n = n + 10000 end\n    if f ~= i then n = n + 100000 end\n  end\n  f = f + 0.5\n"
      "end\nreturn n, peek()",
      // Table constructors whose list part is one value or a call's
      // results: over keys already present, with a nil among the values
      // (which stores nothing), and a long spread.
      "local function many(n) if n == 0 then return end return n, many(n - 1) end\n"
      "local function gap() return 1, nil, 3 end\nlocal n = 0\nfor i = 1, 6 do\n  local a = {i, many(i)}\n"
      "  local b = {[2] = 'x', [3] = 'y', i, i + 1}\n  local c = {gap()}\n  local d = {[1] = 0, many(3)}\n"
      "  n = n + #a + #b + (c[3] or 0) + d[1] + #{}\nend\nreturn n, #{many(12)}",
      // Comparisons that branch, of a plain local that is a table once and
      // a string once, between numbers: the table and the string are held
      // by nothing else once the next round takes its value, so a compare
      // step that, once off its fast road, left a load's register holding
      // them would keep them alive into the collections after.
      "local function values()\n  local v = {1, 2, 3, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 5, 6, 7, 8, 9}\n"
      "  v[6] = 'item ' .. v[6] .. ' of a longer text'\n  return v\nend\n"
      "local n, keep, pick = 0, {}, values()\nfor i = 1, 9 do\n  local a = pick[i]\n  pick[i] = nil\n"
      "  local b = i == 6 and 'item' or 5\n  if a == 5 then n = n + 1 end\n  if a ~= 2.5 then n = n + 10 end\n"
      "  if i ~= 4 and a < b then n = n + 100 end\n  keep[i] = {i}\nend\nreturn n",
      // Assignments of two values whose last is an operator's, to new locals
      // and to existing ones, the first an operator's or a local's, once a
      // table that nothing else holds after that round: the selection's
      // register must not keep it alive.
      "local function values() return {1, 2, 3, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 5, 6, 7, 8, 9} end\n"
      "local n, s, keep, pick = 0, 0.5, {}, values()\nfor i = 1, 9 do\n  local x = pick[i]\n  pick[i] = nil\n"
      "  local p, q = i * i, s * i\n  local e, f = x, i + 1\n  local g, h = i, i - 1\n  keep[i] = {i}\n"
      "  n, s = n + p + q + f + g + h + (i == 4 and 0 or e), s * 1.5\nend\nreturn n, s",
      // Reads `t[k]` of a local key, in a chunk and in a function through
      // an upvalue, alone and under a `not` that decides an `if`: integers
      // in the array part and the hash, values that are false and tables,
      // a string key, then a large table as the key, which the key's
      // register alone holds until an integer key after it is written
      // there, then a float, an absent key, and at last tables that have
      // gained an __index function. Reads under constant keys of the same
      // tables, a hole among them, and at last of nil, which fails.
      "local a, t = {1, false, 3, [10] = {}, x = 'y'}, {6, 7, 8, [10] = 9, x = 10}\nlocal keep, n = {}, 0\n"
      "local function up(k) return t[k] end\nlocal function ends(s) return s[1], t[3], s[4] end\n"
      "local function pick(r)\n"
      "  if r == 3 then return 'x' elseif r == 4 then return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10} end\n"
      "  if r == 6 then return 2.0 elseif r == 7 then return 10 end\n  return r\nend\n"
      "for r = 1, 9 do\n  local k = pick(r)\n  n = n + (up(k) or 0)\n  if not a[k] then n = n + 100 end\n"
      "  local v = a[k]\n  local x, y, z = ends(a)\n  keep[r] = {r, v, x + y, z}\n  if r == 8 then\n"
      "    local mt = {__index = function() return 1 end}\n    setmetatable(a, mt)\n    setmetatable(t, mt)\n"
      "  end\nend\nreturn n, ends(nil)",
      // New fields stored into tables: node objects made in a loop while
      // older ones are dropped (so new tables reuse spent ones' storage),
      // an object that outgrows its room, a field added to an object with
      // a metatable, a key made at run time, and keys deleted and added
      // again until the order is compacted, then walked; and a field
      // overwritten with a value computed from it.
      "local Node = {}\nNode.__index = Node\nlocal head, n, big, pre = nil, 0, {}, 'ke'\nfor i = 1, 12 do\n"
      "  head = setmetatable({value = i, next = head}, Node)\n  head.extra = i\n"
      "  local o = {a = i, b = 2 * i, c = 3, d = 4, e = 5}\n  o.b = o.b * 2 + i\n  local tw = {}\n  tw[pre .. 'y'] = i\n"
      "  n = n + o.a + o.b + o.e + (tw.key or 0) + head.extra\n  if i % 3 == 0 then head = head.next.next end\n"
      "  big.p = i\n  big.p = nil\n  big.q = i\n  big.r = nil\n  big.r = i\n  big.q = nil\nend\n"
      "while head do n = n + head.value\n  head = head.next\nend\n"
      "local order = ''\nfor k, v in pairs(big) do order = order .. k .. v end\nreturn n, order",
      // Comparisons of a local or an operator's result against integer and
      // float constants that decide an `if` or a `while`: every operator,
      // integers, a float against both kinds of constant, then a large
      // table with order operators, which turns the steps back, with
      // tables made on the way so that collections meet what the loads'
      // registers hold.
      "local mt = {__lt = function(a, b) return true end, __le = function(a, b) return false end}\n"
      "local n, keep = 0, {}\nfor i = 1, 12 do\n  local a = i\n  if i == 5 then a = i + 0.5 elseif i == 9 then\n"
      "    a = setmetatable({i, i, i, i, i, i, i, i, i, i, i, i}, mt)\n  end\n  if a < 6 then n = n + 1 end\n"
      "  if a <= 4.5 then n = n + 10 end\n  if a > 7 then n = n + 100 end\n  if a >= 10.0 then n = n + 1000 end\n"
      "  if a == 3 then n = n + 10000 end\n  if a ~= 5.5 then n = n + 100000 end\n  if i * 2 - 1 > 8 then n = n + 1 end\n"
      "  if a == 2.0 then n = n + 3 end\n  if a < 8.5 then n = n - 2 end\n  if a > 3.5 then n = n + 5 end\n"
      "  if a <= 2 then n = n + 7 end\n  if a >= 11 then n = n + 9 end\n"
      "  if i / 2 <= 3 then n = n * 2 end\n  if i % 3 == 0 then n = n - 1 end\n  keep[i] = {i}\nend\n"
      "local k = 27\nwhile k ~= 1 do\n  if k % 2 == 0 then k = k // 2 else k = 3 * k + 1 end\n  n = n + 1\nend\nreturn n",
      // The same steps meeting a string, which cannot be ordered against a
      // number: the error at the comparison's own position.
      "local n = 0\nfor i = 1, 6 do\n  local s = i\n  if i == 6 then s = 'x' .. i end\n"
      "  if s < 4 then n = n + 1 end\n  if s >= 2.5 then n = n + 2 end\nend\nreturn n",
      // Joins of two strings: short and long (past the charge's 16 bytes
      // and the pool's short compare), ASCII and not, new and found again
      // in the pool, one replacing the join of the round before.
      "local a, b, long = 'ab', 'c\xC3\xA9', 'x'\nfor i = 1, 5 do long = long .. long end\nlocal n, s = 0, ''\n"
      "for i = 1, 6 do\n  s = a .. b\n  local t = long .. s\n  n = n + #t + #(s .. long) + #(a .. a)\n"
      "  a, b = b, a .. 'z'\nend\nreturn n, s, #long",
      // Closures and their cells made and dropped each round, one holding
      // another, beside small tables that die and are remade.
      "local function counter(k)\n  local c = 0\n  return function(x) c = c + x + k return c end\nend\n"
      "local n = 0\nfor i = 1, 6 do\n  local f = counter(i)\n  local g = function(x) return f(x) + f(1) end\n"
      "  local t = {i, {i}}\n  n = n + g(i) + #t + t[2][1]\nend\nreturn n",
      // Plain swaps `t[x], t[y] = t[y], t[x]` of numbers and false, under
      // keys in the array part and the hash (key 0), through a local and
      // an upvalue; then a swap through an upvalue that is then given
      // another table, so that the swap's registers are the last holders of
      // the one it swapped in when the next table made collects. At last a
      // table swapped in and a nil swapped out through the first upvalue's
      // swap, whose step then runs on in its general form.
      "local a = {5, 3, 8, 1, 9, 2}\nlocal function up(i, j) a[i], a[j] = a[j], a[i] end\n"
      "local n = 0\nfor r = 1, 3 do\n  local t = {[0] = r, r + 0.5, r * 2, false}\n"
      "  for i = 1, 3 do\n    t[0], t[i] = t[i], t[0]\n    t[1], t[i] = t[i], t[1]\n    up(i, 7 - i)\n"
      "  end\n  n = n + t[2] + (t[3] == false and 1 or 2) + a[1]\nend\nlocal pool = {}\n"
      "for r = 1, 4 do pool[r] = {r, r + 1, r + 2, r * 0.5} end\nlocal function move(r)\n"
      "  a[1], a[3] = a[3], a[1]\n  a = pool[r]\n  pool[r] = nil\n"
      "  return #{r, r, r, r, r, r, r, r} + a[2]\nend\nfor r = 1, 4 do n = n + move(r) end\na[2] = {7}\n"
      "for i = 1, 3 do up(2, i + 3) end\na[4] = nil\nup(4, 1)\nreturn n, a[1], a[3], a[4] ~= nil",
      // Negated number constants as operands and as values: floats, integers,
      // a negated negation and a negative zero, whose sign shows in a
      // division.
      "local x, n = 1.5, 0\nfor i = 1, 8 do\n  x = -2.5 * x + -1 * i - -(-0.0)\n  n = n + -3 - i % -4\n"
      "  local z = -0.0\n  if 1 / z < 0 then n = n + 1 end\nend\nreturn x, n",
      // Direct calls whose last argument may be a value list, spliced:
      // varargs and a call's whole results, alone and after other values;
      // beside calls whose last argument is one value: a call cut to its
      // first result, a field, an upvalue, a local and a copy of one.
      "local function sum(a, b, c, d) return (a or 0) + (b or 0) * 2 + (c or 0) * 3 + (d or 0) * 4 end\n"
      "local function two() return 3, 4 end\nlocal function fwd(...) return sum(...) end\n"
      "local function fwd2(x, ...) return sum(x, ...) end\nlocal t, u, n = {v = 5}, 6, 0\n"
      "local function up() return sum(u) end\nfor i = 1, 4 do\n  local c = i\n  local d = c\n"
      "  n = n + fwd(i, 2) + fwd2(i) + fwd2(i, two()) + sum(i, two()) + sum(two(), i) + sum(two())\n"
      "  n = n + sum((two())) + sum(t.v) + up() + sum(c) + sum(i, d)\nend\nreturn n",
      // Upvalues and closures. `return f(g(x))` where g gives one value, two
      // or none, and f is a closure or a host function; `n = n op v` on an
      // upvalue with integers, then floats, the two mixed, and a float
      // modulo that turns the step back; a table upvalue read in a loop
      // into the same register, then replaced part way. Tables are made
      // each round, so that collections meet what the registers hold.
      "local function compose(f, g) return function(x) return f(g(x)) end end\n"
      "local function adder(k) return function(x) return x + k end end\n"
      "local function pair(x) return x, x * 2 end\nlocal function none() end\n"
      "local function box(x) return {x} end\nlocal n, keep = 0, {}\nlocal function bump(v) n = n + v end\n"
      "local function drop(v) n = n - v end\nlocal function wrap(v) n = n % v end\nlocal function fill(m)\n"
      "  for j = 1, m do\n    local t = keep\n    t[j] = j\n    if j == 2 then keep = {j} end\n  end\nend\n"
      "local empty = compose(function(a) return a == nil end, none)\nfor i = 1, 7 do\n"
      "  local f = compose(adder(i), adder(2))\n  local h = compose(adder(1), pair)\n"
      "  local w = compose(setmetatable, box)\n  bump(f(i))\n  wrap(1000)\n  drop(h(i) + 0.25)\n"
      "  keep[i] = w(i)\n  bump(1)\n  fill(3)\n  if empty(i) then n = n + 1 end\nend\n"
      "return n, #keep, keep[1]",
      // Arrays counted from 0, whose key 0 lives in the hash: read under a
      // constant, a local and keys computed as `i + 1` and `r - 2` (nil
      // below the array), rotated, deleted and stored again while string
      // keys come and go around it, so its entry moves; then a read through
      // an upvalue, a computed key of a float, and one under __index.
      "local perm, count, keep = {}, {}, {}\nfor i = 0, 5 do perm[i] = 5 - i end\nlocal n = 0\n"
      "local function at(i) return perm[i - 1] end\nfor r = 1, 6 do\n  local first = perm[0]\n"
      "  for i = 0, 4 do perm[i] = perm[i + 1] end\n  perm[5] = first\n  count[r - 1] = r\n"
      "  n = n + perm[0] * 10 + count[r - 1] + (perm[r - 2] or 100) + at(r)\n"
      "  for j = 1, 20 do perm['k' .. j] = j end\n  if r % 2 == 0 then perm[0] = nil end\n"
      "  for j = 1, 20 do perm['k' .. j] = nil end\n  perm[0] = perm[0] or r\n  keep[r] = {r}\nend\n"
      "n = n + (perm[1 + 0.5] or 7)\nsetmetatable(count, {__index = function(t, k) return k * 2 end})\n"
      "for i = 1, 8 do n = n + count[i + 1] end\nreturn n, perm[0], count[0]",
      // Fields updated in place, `o.k = o.k op v` and `o.k = o.k op (u op
      // v)`: integers and floats by a local, a constant and a method's
      // parameter, in objects of two layouts (so a remembered place is
      // sometimes wrong), dropped while new ones are made; a field found up
      // the __index chain, which the store then adds; an integer plus a
      // float; an object that becomes a metatable; and at last an integer
      // sum that overflows, an error at the update's position.
      "local Counter = {base = 10}\nCounter.__index = Counter\n"
      "function Counter:touch(d) self.hits = self.hits + d end\nlocal n, keep = 0, {}\nfor i = 1, 8 do\n"
      "  local o = setmetatable({hits = i, x = 0.5 * i, big = 9223372036854775800}, Counter)\n"
      "  if i % 2 == 0 then o.pad = i end\n  local step = i % 3\n  o.hits = o.hits + 1\n"
      "  o.hits = o.hits * step\n  o.x = o.x - i\n  o.x = o.x / 2\n  o.x = o.x * 1.5\n  o:touch(step)\n"
      "  o.x = o.x + step * 0.5\n  o.hits = o.hits - i * step\n  o.x = o.x * (i / 4)\n"
      "  o.big = o.big + i\n  o.base = o.base + 1\n  if i == 5 then setmetatable({}, o) end\n"
      "  o.hits = o.hits + 0.25\n  keep[i % 3] = o\n"
      "  n = n + o.hits + o.x + o.base + (o.big < 0 and 1 or 0) + #{i, i}\nend\nreturn n",
      // Returns out of recursive walks over a small tree: frames with many
      // registers holding tables, strings and closures end by the short
      // return, by the general one (the second call of `local l, r = ...`
      // asks for all results) and into `a + f(x) + f(y)`; a frame whose
      // table dies with it; and trees let go of between rounds, so that
      // collections meet registers the ended frames left behind.
      "local function make(d)\n  if d == 0 then return nil end\n"
      "  return {left = make(d - 1), right = make(d - 1), key = d}\nend\n"
      "local function height(node)\n  if not node then return 0 end\n"
      "  local l, r = height(node.left), height(node.right)\n  if l > r then return l + 1 end\n  return r + 1\nend\n"
      "local function sum(node)\n  if not node then return 0 end\n"
      "  return node.key * 2 + sum(node.left) + sum(node.right)\nend\n"
      "local function scratch(i)\n  local t = {i, 'k' .. i, {i}}\n  return #t + t[3][1]\nend\n"
      "local n = 0\nfor i = 1, 3 do\n  local t = make(i)\n  n = n + height(t) + sum(t) + scratch(i)\n  t = nil\n"
      "  n = n + #{i, i, i, i}\nend\nreturn n",
  };
  return scripts;
}

// One run under a budget no script here reaches (some end in an error): the
// units it used and the modeled memory it ended with.
struct FullRun {
  uint64_t used = 0;
  int64_t memory = 0;
};
FullRun RunFully(const ProgramPtr& program) {
  Execution probe;
  EXPECT_TRUE(probe.Start(base::Context::Background(), Limits{.Instructions = 1'000'000}));
  BindSetmetatable(probe);
  (void)probe.Call(*probe.Load(program), {});
  return {1'000'000 - probe.Remaining(), probe.Memory()};
}

// One test per script, so that the sweeps run side by side.
class FusedSweep : public ::testing::TestWithParam<const char*> {};

TEST_P(FusedSweep, FusedStepsStopAtTheSameUnitAndPosition) {
  // Every budget from 1 to the full cost ends the same way, at the same
  // position, with the same modeled memory and units left, whether or not
  // hot instruction sequences run fused.
  const char* src = GetParam();
  auto program = Compile(src);
  ASSERT_TRUE(program) << src;
  uint64_t used = RunFully(*program).used;
  for (uint64_t budget = 1; budget <= used; ++budget) {
    ASSERT_EQ(RunWithBudget(*program, budget, true), RunWithBudget(*program, budget, false))
        << src << " with budget " << budget;
  }
}

TEST_P(FusedSweep, FusedStepsMeetTheMemoryLimitAlike) {
  // Every memory limit from the smallest that runs the chunk's registers up
  // to comfortably more than it needs: collections run (and charge) at the
  // same steps, and the limit stops both runs at the same one.
  const char* src = GetParam();
  auto program = Compile(src);
  ASSERT_TRUE(program) << src;
  int64_t top = RunFully(*program).memory + 1024;
  for (int64_t bytes = 16; bytes <= top; bytes += 8) {
    ASSERT_EQ(RunWithBudget(*program, 1'000'000, true, bytes), RunWithBudget(*program, 1'000'000, false, bytes))
        << src << " with memory " << bytes;
  }
}

INSTANTIATE_TEST_SUITE_P(Budget, FusedSweep, ::testing::ValuesIn(FusionScripts()));

TEST(Budget, TableEntryLimitStopsFusedAndPlainStoresAlike) {
  // New keys stored on the fast road count against the entry limit exactly
  // as on the generic road: each limit stops both runs at the same store.
  for (const char* src : {
           "local t, h = {}, {}\nfor i = 2, 6 do t[i] = i end\nt[1] = 1\nfor i = 1, 5 do h[i] = i end\nreturn #t + #h",
           // A constructor's list part, of a call's results.
           "local function six() return 1, 2, 3, 4, 5, 6 end\nlocal t = {six()}\nreturn #t",
           // A loop whose whole body is a store of one value.
           "local t = {}\nfor i = 1, 8 do t[i] = true end\nreturn #t",
           // String keys: a constructor's fields, then fields added one by one.
           "local o = {a = 1, b = 2, c = 3}\nlocal p = {}\np.x = 1\np.y = 2\np.z = 3\np.w = 4\np.v = 5\np.u = 6\n"
           "return o.a + p.v",
       }) {
    auto program = Compile(src);
    ASSERT_TRUE(program);
    for (int64_t entries = 1; entries <= 5; ++entries) {
      std::string fused = RunWithBudget(*program, 1'000'000, true, 0, entries);
      EXPECT_EQ(fused, RunWithBudget(*program, 1'000'000, false, 0, entries)) << src << " entries " << entries;
      EXPECT_NE(fused.find("table entry limit exceeded"), std::string::npos) << fused;
    }
  }
}

TEST(Budget, TightMemoryAndBudgetTogether) {
  // Collections charge units: with memory so tight that they run inside the
  // loop, every budget still ends the two runs alike.
  const char* src =
      "local n = 0\nfor i = 1, 30 do\n  local a, b = i, i * 2\n  local t = {a, b}\n  n = n + t[1] + b\nend\nreturn n";
  auto program = Compile(src);
  ASSERT_TRUE(program);
  Execution probe;
  ASSERT_TRUE(probe.Start(base::Context::Background(), Limits{.Instructions = 1'000'000}));
  (void)probe.Call(*probe.Load(*program), {});
  int64_t registers = probe.Memory();
  for (int64_t bytes : {registers + 200, registers + 400}) {
    Execution tight;
    ASSERT_TRUE(tight.Start(base::Context::Background(), Limits{.Instructions = 1'000'000, .MemoryBytes = bytes}));
    (void)tight.Call(*tight.Load(*program), {});
    uint64_t used = 1'000'000 - tight.Remaining();
    for (uint64_t budget = 1; budget <= used; ++budget) {
      ASSERT_EQ(RunWithBudget(*program, budget, true, bytes), RunWithBudget(*program, budget, false, bytes))
          << "memory " << bytes << " budget " << budget;
    }
  }
}

}  // namespace
}  // namespace lua
