// Calls, returns and method lookups seen from outside: for every instruction
// budget from 1 to the full cost, and for every memory limit up to the first
// that lets the script finish, the error (kind, position, message), the
// results, the modeled memory and the units left must stay exactly what the
// single steps over heap-allocated argument and result lists gave. The
// digests below were recorded from that road; call set-up and the fused
// steps may change, they may not.
#include <gtest/gtest.h>

#include "lua/core/test_support.h"

namespace lua {
namespace {

using testing::BindSetmetatable;

// One run, described completely: results or error text, the modeled memory
// and the units left.
std::string Observe(const ProgramPtr& program, Limits limits, bool fuse) {
  Execution ex;
  if (!fuse) ex.DisableFusionForTesting();
  EXPECT_TRUE(ex.Start(base::Context::Background(), limits));
  BindSetmetatable(ex);
  auto main = ex.Load(program);
  auto r = ex.Call(*main, {});
  std::string out;
  if (!r) {
    out = r.error().Text();
  } else {
    for (const Value& v : *r) out += testing::Describe(v) + " ";
  }
  return out + " memory " + std::to_string(ex.Memory()) + " left " + std::to_string(ex.Remaining());
}

uint64_t Fnv(uint64_t h, const std::string& s) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return (h ^ '\n') * 0x100000001b3ull;
}

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFullBudget = 1'000'000;
constexpr int64_t kMemoryCap = 64 << 10;

struct Sweep {
  uint64_t used = 0;           // units of the full run
  std::string result;          // outcome of the full run
  uint64_t budgetDigest = 0;   // every budget 1..used
  int64_t memoryEdge = 0;      // the smallest memory limit that finishes
  uint64_t memoryDigest = 0;   // every memory limit 1..memoryEdge
};

Sweep Measure(const ProgramPtr& program, int64_t multiValues, bool fuse) {
  Sweep s;
  Limits full{.MultiValues = multiValues, .Instructions = kFullBudget};
  s.result = Observe(program, full, fuse);
  {
    Execution ex;
    EXPECT_TRUE(ex.Start(base::Context::Background(), full));
    BindSetmetatable(ex);
    (void)ex.Call(*ex.Load(program), {});  // some scripts end in an error
    s.used = kFullBudget - ex.Remaining();
  }
  s.budgetDigest = kFnvBasis;
  for (uint64_t budget = 1; budget <= s.used; ++budget) {
    Limits l = full;
    l.Instructions = budget;
    s.budgetDigest = Fnv(s.budgetDigest, Observe(program, l, fuse));
  }
  s.memoryDigest = kFnvBasis;
  for (int64_t bytes = 1; bytes <= kMemoryCap; ++bytes) {
    Limits l = full;
    l.MemoryBytes = bytes;
    std::string o = Observe(program, l, fuse);
    s.memoryDigest = Fnv(s.memoryDigest, o);
    if (o == s.result) {
      s.memoryEdge = bytes;
      break;
    }
  }
  return s;
}

struct Golden {
  const char* source;
  int64_t multiValues;
  uint64_t used;
  const char* result;
  uint64_t budgetDigest;
  int64_t memoryEdge;
  // Fused and single steps alike.
  uint64_t memoryDigest;
};

void PrintTo(const Golden& g, std::ostream* os) { *os << g.source; }

const Golden kGolden[] = {
    // Recursion with one-value calls and returns. The main chunk's tail
    // call into fib fails, when fib's registers are refused, at fib's first
    // step (2:6), as an ordinary call into fib does.
    {"local function fib(n)\n  if n < 2 then return n end\n  return fib(n - 1) + fib(n - 2)\nend\nreturn fib(7)",
     0, 535, "13  memory 1424 left 999465",
     0x6a46ea3db7cc92a3ull, 2880, 0x0578fa0a0be05571ull},
    // Several results into locals, into a constructor, passed on whole;
    // tail calls.
    {"local function two(a, b) return b, a end\nlocal function pass(...) return ... end\n"
     "local function tail(n, acc) if n == 0 then return acc end return tail(n - 1, acc + n) end\n"
     "local s = 0\nfor i = 1, 6 do\n  local x, y = two(i, i * 2)\n  local p, q, r = pass(x, y)\n"
     "  s = s + x - y + p + (r or 0)\n  local t = {two(i, 1)}\n  s = s + #t\nend\n"
     "return s, tail(20, 0), pass(1, 2, 3)",
     0, 765, "75 210 1 2 3  memory 3952 left 999235",
     0x383c6d75a21ab880ull, 5376, 0xfdf24fd873cae363ull},
    // Fewer and more arguments than parameters; varargs kept and spliced.
    {"local function f(a, ...) local t = {...} return a, #t, ... end\nlocal function g(a, b, c) return c end\n"
     "local n = 0\nfor i = 1, 5 do\n  local a, c, d = f(i, i, 'x', i)\n  n = n + a + c + d + (g(i) or 1) + g(1, 2, 3, 4)\n"
     "end\nreturn n, f()",
     0, 402, "65 nil 0  memory 3233 left 999598",
     0x75c7f3e8d5947579ull, 4353, 0x9b76767c35d6911full},
    // Closures over fresh cells, called through upvalues.
    {"local function counter(start)\n  local n = start\n  return function(step) n = n + step return n end\nend\n"
     "local total = 0\nfor i = 1, 8 do\n  local c = counter(i)\n  local add = function(x) return c(x) + c(1) end\n"
     "  total = total + add(i % 3)\nend\nreturn total",
     0, 534, "98  memory 3728 left 999466",
     0xe91618d6b17763ccull, 4608, 0x0b4da1a1893e150aull},
    // Methods found through one and two __index tables, an __index
    // function, a missing field with a long name.
    {"local Base = {}\nBase.__index = Base\nfunction Base.new(x) return setmetatable({x = x, hits = 0}, Base) end\n"
     "function Base:value() return self.x end\nfunction Base:touch() self.hits = self.hits + 1 end\n"
     "local Derived = setmetatable({}, {__index = Base})\nDerived.__index = Derived\n"
     "function Derived:value() return self.x + 1 end\n"
     "local objs = {Base.new(1), setmetatable({x = 2, hits = 0}, Derived)}\n"
     "local dyn = setmetatable({}, {__index = function(t, k) return #k end})\nlocal s = 0\nfor i = 1, 6 do\n"
     "  local o = objs[i % 2 + 1]\n  o:touch()\n"
     "  s = s + o:value() + o.hits + dyn.abc + (o.missing_field_with_a_long_name or 0)\nend\nreturn s",
     0, 711, "42  memory 2458 left 999289",
     0xb7a8fdf151bb135cull, 4538, 0xcb980a65777f3607ull},
    // Errors raised inside callees, caught by pcall and not.
    {"local function bad(x) if x > 3 then return x .. {} end return x end\nlocal n = 0\nfor i = 1, 5 do\n"
     "  local ok, v = pcall(bad, i)\n  if ok then n = n + v end\nend\nlocal ok, e = pcall(bad, 9)\n"
     "return n, ok, e, bad(8)",
     0, 202, "typeMismatch at 1:46: invalid concatenation operand memory 880 left 999798",
     0xb631e6227ee36ce3ull, 1840, 0x3fac457b8967f1fdull},
    // The call depth limit.
    {"local function down(n) if n == 0 then return 0 end return 1 + down(n - 1) end\nlocal a = down(30)\n"
     "return a + down(70)",
     0, 1137, "callDepthExceeded at 1:63: script call depth exceeded memory 2144 left 998863",
     0xaad726fc3ff5a8b5ull, 17520, 0x53431197f7bef1feull},
    // The value list limit on arguments, results and constructors.
    {"local function f(...) return ... end\nlocal a = f(1, 2)\nlocal t = {f(1, 2)}\nlocal b = f(1, 2, 3)\n"
     "return a, #t, b",
     2, 39, "invalidArgument at 4:11: value list limit exceeded memory 400 left 999961",
     0xea1b0419d759534bull, 928, 0xe7744c7a6bdc8ab1ull},
    // Writes through __newindex tables and functions, a nil key read
    // through an __index function.
    {"local log, store = {}, {}\nlocal a = setmetatable({}, {__newindex = store})\n"
     "local b = setmetatable({}, {__newindex = function(t, k, v) log[#log + 1] = k end,\n"
     "  __index = function(t, k) if k == nil then return 'nil' end return k end})\n"
     "for i = 1, 4 do\n  a[i] = i\n  a.x = i\n  b.y = i\n  b[i] = nil\nend\n"
     "return #store, store.x, #log, b[nil], b.q",
     0, 381, "4 4 8 \"nil\" \"q\"  memory 1767 left 999619",
     0x28954914bdd0a0a4ull, 2999, 0x81b8c28a74437ba2ull},
    // Tail calls that pass varargs on, and one that ends in a host function.
    {"local function id(...) return ... end\nlocal function wrap(x, ...) return id(x, ...) end\n"
     "local function mk(t) return setmetatable(t, nil) end\nlocal s = 0\nfor i = 1, 5 do\n"
     "  local a, b, c = wrap(i, i + 1)\n  s = s + a + b + (c or 0) + #mk({i, i})\nend\nreturn s, wrap()",
     0, 355, "45 nil  memory 2048 left 999645",
     0x860e737830ac783eull, 3056, 0x440cb49c56ca5d06ull},
    // A failure deep in script calls made from pcall; calls as the last
    // argument of a call.
    {"local function deep(n) if n == 0 then return {} .. 1 end return deep(n - 1) + 1 end\n"
     "local ok, e = pcall(deep, 5)\nlocal function f(a, b, c) return c, b, a end\n"
     "return ok, e, f(pcall(f, 3, 4))",
     0, 101, "false \"invalid concatenation operand\" 4 nil true  memory 672 left 999899",
     0x3f30e40151c889dcull, 2336, 0x45c25bff98e303e0ull},
    // One value or none returned into every kind of caller: one result, a
    // fused `local x = f()`, a constructor's last place, a captured local.
    {"local function one(x) return x end\nlocal function none() end\nlocal hits, get = 0, nil\n"
     "for i = 1, 4 do\n  local v = one({i})\n  local captured = one(i)\n  get = function() return captured end\n"
     "  captured = one(i + 1)\n  local t, u = {none()}, {i, one(i)}\n  hits = hits + #v + get() + #t + #u + one(2)\nend\n"
     "return hits, one(), none()",
     0, 464, "34 nil  memory 3136 left 999536",
     0xffdd5eefd3d62e9cull, 4592, 0x0df5dd722027c802ull},
    // A call's one value (or none) as the last of several assigned at once.
    {"local function one(x) return x end\nlocal function none() end\nlocal s = 0\n"
     "for i = 1, 4 do\n  local a, b = one(i), one({i})\n  local c, d, e = i, one(i + 1), one('k' .. i)\n"
     "  local f, g = one(i), none()\n  x, y = one(1), one(2)\n  s = s + a + #b + c + d + #e + f + (g or 0) + x + y\nend\n"
     "return s",
     0, 510, "68  memory 2137 left 999490",
     0x840bf6afccdea71aull, 3705, 0x634ef9a93b952795ull},
    // Calls as the last argument of script calls: one value, two, none,
    // more than the callee's parameters, a callee that writes its
    // parameters.
    {"local function two(a, b) return a, b end\nlocal function one(x) return x end\nlocal function none() end\n"
     "local function sum3(a, b, c) return (a or 0) + (b or 0) + (c or 0) end\n"
     "local function bump(a, b) a = (a or 0) + 1 return a + (b or 0) end\nlocal s = 0\nfor i = 1, 5 do\n"
     "  s = s + sum3(i, one(i)) + sum3(two(i, 2)) + sum3(i, i, none()) + bump(two(i, 1)) + bump(one(#{i}))\n"
     "  s = s + sum3(one(i), two(1, 2)) + one(two(i, 5)) + #one({two(i, {})})\nend\nreturn s, sum3(two(1, 2), 3)",
     0, 1216, "175 4  memory 6448 left 998784",
     0x43a387f570241cc9ull, 8416, 0x07eb6ad5a959e816ull},
    // The same under a value list limit of two.
    {"local function two(a, b) return a, b end\nlocal function sum3(a, b, c) return (a or 0) + (b or 0) + (c or 0) end\n"
     "local s = sum3(two(1, 2))\nreturn s + sum3(1, two(2, 3))",
     2, 52, "invalidArgument at 4:12: value list limit exceeded memory 320 left 999948",
     0x8b8c52ea09f1f355ull, 912, 0x66084de9b8ce3ec8ull},
    // Tail calls from frames holding their arguments in their registers
    // and on the argument stack, in a loop, with varargs and with a call
    // result as the last argument.
    {"local function one(x) return x end\nlocal function last(a, b, c) return c end\n"
     "local function kept(a, b) return last(a, {b}, a + b) end\n"
     "local function moved(a, b) a = a * 2 return last(b, {a}, a + b) end\n"
     "local function loop(n, t) if n == 0 then return #t end return loop(n - 1, {n, t}) end\n"
     "local function spread(...) return last(...) end\nlocal function chain(x) return kept(x, one(x)) end\n"
     "local s = 0\nfor i = 1, 4 do\n  s = s + kept(i, 1) + moved(i, 2) + loop(3, {}) + (spread(i, {}, i) or 0) + chain(i)\n"
     "end\nreturn s, loop(2, {1})",
     0, 826, "80 2  memory 7360 left 999174",
     0x55492d5e07a85f9bull, 8800, 0x826a7117f54cab9dull},
    // Host functions called from scripts: a failure caught by pcall, host
    // calls nested in host calls and in script callees of host calls, a
    // host result as the last value of a call and of a constructor, a tail
    // call that ends in a host function.
    {"local mt = {__index = function(t, k) return k * 2 end}\nlocal function mk(i) return setmetatable({i}, mt) end\n"
     "local function wrap(f, ...) return pcall(f, ...) end\nlocal function size(t, u) return #t + (u or 0) end\n"
     "local function tail(t) return setmetatable(t, nil) end\nlocal s = 0\nfor i = 1, 4 do\n"
     "  local o = setmetatable({}, mt)\n  local ok, e = pcall(setmetatable, o, 5)\n  s = s + (ok and 1 or 0) + o[i]\n"
     "  local ok2, t = wrap(mk, i)\n  s = s + t[1] + #{setmetatable({i, i}, nil)} + size(setmetatable({i}, mt))\n"
     "  local ok3, u = pcall(setmetatable, {i}, mt)\n  s = s + (ok3 and 1 or 0) + u[1] + #tail({i})\nend\n"
     "return s, pcall(setmetatable, {}, 1)",
     0, 794, "56 false \"metatable must be table or nil\"  memory 5959 left 999206",
     0x9a654cb0970d5450ull, 8183, 0x9f31f566cc4f7268ull},
};

// One test per program, so that the sweeps run side by side.
class GoldenSweep : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenSweep, BudgetAndMemoryEdgesAreUnchanged) {
  const Golden& g = GetParam();
  auto program = Compile(g.source);
  ASSERT_TRUE(program) << g.source;
  for (bool fuse : {true, false}) {
    Sweep s = Measure(*program, g.multiValues, fuse);
    EXPECT_EQ(s.used, g.used) << g.source;
    EXPECT_EQ(s.result, g.result) << g.source;
    EXPECT_EQ(s.budgetDigest, g.budgetDigest) << g.source << (fuse ? " (fused)" : " (unfused)");
    EXPECT_EQ(s.memoryEdge, g.memoryEdge) << g.source;
    EXPECT_EQ(s.memoryDigest, g.memoryDigest) << g.source << (fuse ? " (fused)" : " (unfused)");
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, GoldenSweep, ::testing::ValuesIn(kGolden));

// A callee whose registers are refused fails at its own first step, whether
// an ordinary call or a tail call enters it: the registers are taken before
// anything in its body runs.
TEST(Calls, RefusedRegistersFailAtTheCalleesFirstStep) {
  // Many parameters give big many registers.
  std::string big = "local function big(a";
  for (int i = 2; i <= 64; ++i) big += ", p" + std::to_string(i);
  big += ")\n  return a\nend\n";
  const std::string sources[] = {
      big + "local function viaTail(a) return big(a) end\nreturn viaTail(1)",
      big + "local function viaCall(a) local r = big(a) return r end\nreturn viaCall(1)",
  };
  for (const std::string& source : sources) {
    auto program = Compile(source);
    ASSERT_TRUE(program);
    // The smallest memory limit whose failure lies in big's body (line 2).
    std::string first;
    for (int64_t bytes = 16; bytes <= 4096 && first.empty(); bytes += 8) {
      Execution ex;
      ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = kFullBudget, .MemoryBytes = bytes}));
      auto r = ex.Call(*ex.Load(*program), {});
      if (r) break;
      const ScriptError* se = r.error().As<ScriptError>();
      ASSERT_NE(se, nullptr) << r.error().Text();
      if (se->Position.Line == 2) first = r.error().Text();
    }
    EXPECT_EQ(first.substr(0, 29), "memoryLimitExceeded at 2:10: ") << source << "\n" << first;
  }
}

// Arguments live on the execution's argument stack while their frame runs;
// frames that fail, that never start (call depth) or that are replaced by a
// tail call must let go of them, or the tables stay alive.
TEST(Calls, ArgumentsDieWithTheirFrames) {
  struct Case {
    const char* source;
    const char* outcome;
  };
  const Case cases[] = {
      {"local function bad(t, u) return t .. u end\nfor i = 1, 50 do pcall(bad, {}, {}) end\nreturn 1", "1"},
      {"local function down(n, t) if n == 0 then return {} .. t end return 1 + down(n - 1, {}) end\n"
       "for i = 1, 5 do pcall(down, 30, {}) end\nreturn 1",
       "1"},
      {"local function down(n, t) if n == 0 then return 0 end return 1 + down(n - 1, {}) end\nreturn down(100, {})",
       "callDepthExceeded: script call depth exceeded"},
      {"local function tail(n, t) if n == 0 then return 0 end return tail(n - 1, {}) end\n"
       "local function var(...) return tail(3, ...) end\nfor i = 1, 20 do var({}, {}) end\nreturn 1",
       "1"},
      // Host functions that fail, called from a host function and from a
      // script function that a host function called.
      {"for i = 1, 50 do pcall(setmetatable, {}, 5) end\nreturn 1", "1"},
      {"local function bad(t) return setmetatable(t, 5) end\nfor i = 1, 50 do pcall(bad, {}) end\nreturn 1", "1"},
  };
  for (const Case& c : cases) {
    Execution ex;
    ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = kFullBudget}));
    BindSetmetatable(ex);
    size_t before = ex.LiveObjects();
    {
      testing::Outcome o = testing::RunIn(ex, c.source);
      EXPECT_EQ(testing::Show(o), c.outcome) << c.source;
    }
    // The main function and the closures it made, nothing passed along.
    EXPECT_LE(ex.LiveObjects(), before + 4) << c.source;
  }
}

// A frame that returns one value or none lets go of every reference its
// registers hold, the highest one written included, whether its value goes
// to a register, into the locals of a list, or nowhere; after a tail call
// too. A reference left behind would keep its table alive for good.
TEST(Calls, ReturnsLetGoOfTheirRegisters) {
  const char* cases[] = {
      "local function top(t) local a = 1 local u = {t, {}} return #u end\n"
      "local s = 0\nfor i = 1, 20 do s = s + top({}) end\nreturn s",
      "local function none(t) local u = {t} end\nfor i = 1, 20 do none({}) end\nreturn 40",
      "local function one(t) local u = {t} return u[1] end\n"
      "local s = 0\nfor i = 1, 20 do local a, b = one({}), one({}) s = s + #a + #b + 1 end\nreturn s + 20",
      "local function deep(n, t) local u = {t} if n == 0 then return #u end return deep(n - 1, {u}) end\n"
      "local s = 0\nfor i = 1, 20 do s = s + deep(3, {}) + 1 end\nreturn s",
      "local function inner(t) local u = {t} return #u end\nlocal function outer(t) return inner({t}) end\n"
      "local s = 0\nfor i = 1, 40 do s = s + outer({}) end\nreturn s",
  };
  for (const char* source : cases) {
    Execution ex;
    ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = kFullBudget}));
    size_t before = ex.LiveObjects();
    {
      testing::Outcome o = testing::RunIn(ex, source);
      EXPECT_EQ(testing::Show(o), "40") << source;
    }
    // The main function and the closures it made, no table of a frame.
    EXPECT_LE(ex.LiveObjects(), before + 4) << source;
  }
}

// echo(...) answers its arguments.
void BindEcho(Execution& ex) {
  Binding echo;
  echo.name = "echo";
  echo.native = [](Execution&, std::span<const Value> a) -> base::Result<ValueVec> {
    return ValueVec(a.begin(), a.end());
  };
  ex.SetGlobal("echo", MakeHostFunction(echo, &ex));
}

// A host function keeps the arguments it was called with while it runs
// script code that calls host functions in turn, at one depth or several.
TEST(Calls, HostArgumentsOutlastNestedHostCalls) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = kFullBudget}));
  BindEcho(ex);
  // around(f, ...) calls f(...), then answers its own arguments after f's
  // result.
  Binding around;
  around.name = "around";
  around.native = [](Execution& e, std::span<const Value> a) -> base::Result<ValueVec> {
    auto r = e.NestedCallFirst(a[0], a.subspan(1));
    if (!r) return std::unexpected(r.error());
    ValueVec out{*r};
    out.insert(out.end(), a.begin() + 1, a.end());
    return out;
  };
  ex.SetGlobal("around", MakeHostFunction(around, &ex));
  testing::Outcome o = testing::RunIn(
      ex,
      "local function sum(a, b) local x, y = echo(a * 10, b * 10) return x + y end\n"
      "local function deeper(a, b) local r, p, q = around(sum, a + 1, b + 1) return r + p + q end\n"
      "local r1, a1, b1 = around(sum, 1, 2)\nlocal r2, a2, b2 = around(deeper, 3, 4)\n"
      "return r1, a1, b1, r2, a2, b2");
  EXPECT_EQ(testing::Show(o), "30, 1, 2, 99, 3, 4");
}

// The room of a host call's result list is kept for the next one: what
// the script did not take from it goes at once, and a list made from that
// room starts empty, whether the call's results went to one register, to
// every value of a list, or out through a tail call.
TEST(Calls, KeptResultRoomHoldsNothing) {
  Execution ex;
  ASSERT_TRUE(ex.Start(base::Context::Background(), Limits{.Instructions = kFullBudget}));
  BindEcho(ex);
  Binding first;
  first.name = "first";
  first.native = [](Execution&, std::span<const Value> a) -> base::Result<ValueVec> {
    ValueVec out = NewResults();
    out.push_back(a[0]);
    return out;
  };
  ex.SetGlobal("first", MakeHostFunction(first, &ex));
  size_t before = ex.LiveObjects();
  testing::Outcome o = testing::RunIn(
      ex,
      "local function tail(t) return echo(1, t, {}) end\nlocal s = 0\n"
      "for i = 1, 40 do\n  local x = echo(i, {}, {})\n  local y = tail({})\n"
      "  local all = {first(i), first(2)}\n  s = s + x + y + first(3) + #all\nend\nreturn s");
  EXPECT_EQ(testing::Show(o), "1060");
  // The main function and its closure, no table the calls handed back.
  EXPECT_LE(ex.LiveObjects(), before + 4);
}

// A library function may charge far less than the work it does on a long
// text; the texts it is handed stand for that work. Here the function ends
// the run's context at its first call: a run over long texts stops at once,
// one over mid-sized texts within a few calls (the texts add up), one over
// short texts at the next periodic check.
TEST(Calls, LongTextsHandedToLibraryFunctionsReadTheClock) {
  struct Case {
    size_t bytes;
    int most_calls;
    int least_calls;
  };
  const Case cases[] = {{512 * 1024, 1, 1}, {16 * 1024, 8, 2}, {8, 100000, 16}};
  for (const Case& c : cases) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    int calls = 0;
    Binding scan;
    scan.name = "scan";
    scan.native = [&calls, cancel = cancel](Execution&, std::span<const Value>) -> base::Result<ValueVec> {
      if (++calls == 1) cancel();
      return ValueVec{};
    };
    Execution ex;
    ASSERT_TRUE(ex.Start(ctx, Limits{.Instructions = kFullBudget}));
    ex.SetGlobal("scan", MakeHostFunction(scan, &ex));
    auto text = ex.String(std::string(c.bytes, ' '));
    ASSERT_TRUE(text);
    ex.SetGlobal("text", *text);
    testing::Outcome o = testing::RunIn(ex, "for i = 1, 100000 do scan(text) end");
    EXPECT_EQ(o.kind, "cancelledByHost") << c.bytes;
    EXPECT_LE(calls, c.most_calls) << c.bytes;
    EXPECT_GE(calls, c.least_calls) << c.bytes;
  }
}

// Canonicalizing a long text is work no charge shows (the callers charge
// for reading the text, once, before it): the next charge after it reads the
// clock and the context, whatever fuel was left.
TEST(Calls, LongCanonicalizationsReadTheClock) {
  for (const bool long_text : {true, false}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Execution ex;
    ASSERT_TRUE(ex.Start(ctx, Limits{.Instructions = kFullBudget}));
    std::string marks = "e";
    for (int i = 0; i < (long_text ? 40000 : 100); ++i) marks += "\xcc\x81";
    auto text = ex.String(marks);
    ASSERT_TRUE(text);
    ASSERT_TRUE(ex.Check());  // a fresh stretch of units
    cancel();
    ex.Canonical(text->AsString());
    EXPECT_EQ(ex.Charge(1).has_value(), !long_text) << long_text;
  }
}

}  // namespace
}  // namespace lua
