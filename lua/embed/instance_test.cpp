/*
 * Pins down how compiled scripts behave when a host runs them once, keeps them alive as instances
 * or lets them load modules. Scripts are compiled from inline source, run under small limits, and
 * their outcome is compared as exact text: the first result as JSON, or an error as its kind and
 * message. Instance tests share one live execution across calls, so their steps depend on the
 * state left by the steps before. Module tests register loaders as bindings and watch globals to
 * see whether a module's code ran again.
 */
#include "lua/embed/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lua/embed/contract.h"
#include "lua/embed/modules.h"
#include "lua/embed/test_support.h"
#include "lua/embed/value_export.h"

namespace lua {
namespace {

using testing::Describe;
using testing::RunText;
using testing::Small;

// No bindings are passed in, yet the scripts run on it can still use print, error, pairs and
// setmetatable.
EnvironmentPtr Empty() { return testing::Env({}); }

// Just the first result crosses, so "return 1, 2" gives 1 and a bare return gives null. The same
// table may appear twice, as in {t, t}, and is written out twice; a table that contains itself is
// refused. Mixed, boolean-keyed and function values fail with an error instead of being dropped or
// converted.
TEST(Run, ResultsCrossDetached) {
  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      {"return", "null"},
      {"return 1, 2", "1"},
      {"return 'x'", "\"x\""},
      {"return {}", "{}"},
      {"return {1, 2, {a = true}}", "[1,2,{\"a\":true}]"},
      {"local t = {} return {t, t}", "[{},{}]"},
      {"return {1, 2, x = 3}", "unsupported: mixed table keys cannot cross the result boundary"},
      {"return {[true] = 1}", "unsupported: non-string map keys cannot cross the result boundary"},
      {"local t = {} t.self = t return t", "unsupported: cyclic table cannot cross the result boundary"},
      {"return function() end", "unsupported: functions cannot cross the result boundary"},
      {"error('boom')", "scriptRaised: boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunText(Empty(), c.source), c.want) << c.source;
}

TEST(Run, ArgumentsAndNesting) {
  // The keys are given as b, a, B and pairs visits them in byte order, capital first, giving
  // "Bab". A script can therefore rely on a fixed order for a host map.
  HostMap m{{"b", HostValue(int64_t{1})}, {"a", HostValue(int64_t{2})}, {"B", HostValue(int64_t{3})}};
  EXPECT_EQ(RunText(Empty(), "local s = '' for k in pairs(...) do s = s .. k end return s", Small(), {m}),
            "\"Bab\"");
  // A null inside a host list reads back as nil at its own index.
  HostList withHole{HostValue(int64_t{1}), HostValue(), HostValue(int64_t{3})};
  EXPECT_EQ(RunText(Empty(), "local t = ... return t[2] == nil, t[3]", Small(), {withHole}), "true");

  // The loop wraps the integer in 32 lists, which is the deepest value accepted here. One more
  // list around it makes 33 and is refused, even though the script never reads its argument.
  HostValue deep(int64_t{7});
  for (int i = 0; i < 32; ++i) deep = HostValue(HostList{deep});
  EXPECT_EQ(RunText(Empty(), "return 1", Small(), {deep}), "1");
  EXPECT_EQ(RunText(Empty(), "return 1", Small(), {HostValue(HostList{deep})}),
            "invalidArgument: host value nesting exceeded");
  // A lone 0xff byte is not valid UTF-8. The error kind is invalidReturn although the string is an
  // argument.
  EXPECT_EQ(RunText(Empty(), "return 1", Small(), {HostValue(std::string("\xff"))}),
            "invalidReturn: unsupported host value");
}

TEST(Run, RefusesMisuse) {
  auto program = Compile("return 1");
  ASSERT_TRUE(program);
  auto ctx = base::Context::Background();
  // The copy has the same bytecode as the compiled program and differs just in its flag, so the
  // refusal must come from verified and not from the code itself.
  auto handmade = std::make_shared<Program>(**program);
  handmade->verified = false;
  struct Case {
    EnvironmentPtr env;
    const base::Context* ctx;
    ProgramPtr program;
    Limits limits;
    std::string error;
  } cases[] = {
      {nullptr, &ctx, *program, Small(), "environment and context must be non-nil"},
      {Empty(), nullptr, *program, Small(), "environment and context must be non-nil"},
      {Empty(), &ctx, *program, Limits{}, "finite positive limits required"},
      {Empty(), &ctx, *program, Limits{.Duration = -1, .Instructions = 5}, "finite positive limits required"},
      {Empty(), &ctx, handmade, Small(), "invalid bytecode: program must be created by Compile"},
  };
  // These errors are compared through Text() and carry no script error kind. A negative Duration
  // is refused even when Instructions is positive, so one good limit does not make up for a bad
  // one.
  for (const Case& c : cases) {
    auto r = lua::Run(c.env, c.ctx, c.program, c.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// Follows one global through the whole test: count starts at 0, bump makes it 1, fail sets it to
// 100 before raising, and a last bump makes it 101. Reordering the calls changes the expected
// numbers.
TEST(Instance, KeepsStateAcrossCallsWithFreshBudgets) {
  auto program = Compile(R"(
    count = 0
    api = {}
    function api.bump(n) count = count + n return count end
    function api.fail() count = 100 print("before") error("nope") end
    function api.spin() while true do end end
    setmetatable(api, {__index = {extra = function() return "found" end}})
  )");
  ASSERT_TRUE(program) << program.error().Text();
  auto ctx = base::Context::Background();
  // Instantiating runs the top level of the script, which is what creates count and api before the
  // first Call looks them up.
  auto inst = Instantiate(Empty(), &ctx, *program, Small());
  ASSERT_TRUE(inst) << inst.error().Text();
  Instance& in = **inst;
  // Kept as a named variable because the spans below point at it and do not own it.
  auto one = HostValue(int64_t{1});
  auto r = in.Call(&ctx, "api.bump", Small(), std::span(&one, 1));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->AsInteger(), 1);

  // The failed result holds just the error, so the line printed before the raise has to be read
  // from this separate object.
  ExecutionResult partial;
  auto failed = in.CallResult(&ctx, "api.fail", Small(), {}, &partial);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Describe(failed.error()), "scriptRaised: nope");
  EXPECT_EQ(partial.Logs, std::vector<std::string>{"before"});
  // An error does not roll back globals: the assignment made before the raise is still visible to
  // the host.
  auto count = in.Value(&ctx, "count");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, HostValue(int64_t{100}));

  // Each call gets its own instruction budget.
  auto spin = in.Call(&ctx, "api.spin", Limits{.Instructions = 1000}, {});
  // Limits naming just Instructions are accepted, while the empty Limits{} further down is
  // refused. The endless loop stops with an error and the instance stays usable, as the next bump
  // shows.
  ASSERT_FALSE(spin);
  EXPECT_EQ(AsScriptError(spin.error())->Kind, kind::InstructionLimitExceeded);
  r = in.Call(&ctx, "api.bump", Small(), std::span(&one, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AsInteger(), 101);

  // Failures come from different stages. A reserved word or an empty segment is rejected as a
  // path, and an unknown global is reported by name. A missing field is no path error: api.missing
  // resolves to nil and fails when called. In count.x the value before the dot is a number, which
  // cannot be indexed.
  struct PathCase {
    std::string path;
    std::string error;
  } paths[] = {
      {"api.end", "unknownGlobal: invalid exported path"},
      {"api..bump", "unknownGlobal: invalid exported path"},
      {"nothing", "unknownGlobal: unknown global 'nothing'"},
      {"api.missing", "notCallable: value is not callable"},
      {"count.x", "typeMismatch: attempt to index a non-table"},
  };
  for (const PathCase& p : paths) {
    auto e = in.Call(&ctx, p.path, Small(), {});
    ASSERT_FALSE(e) << p.path;
    EXPECT_EQ(Describe(e.error()), p.error) << p.path;
  }
  // The field is not in api itself; it is found through the __index table of its metatable.
  auto extra = in.Call(&ctx, "api.extra", Small(), {});
  ASSERT_TRUE(extra) << extra.error().Text();
  EXPECT_EQ(extra->Text(), "found");
  auto bad = in.Call(&ctx, "api.bump", Limits{}, {});
  EXPECT_EQ(bad.error().Text(), "finite positive limits required");

  // Closing twice succeeds, so an owner need not track whether it has closed already. Calls made
  // after that are refused.
  EXPECT_TRUE(in.Close());
  EXPECT_TRUE(in.Close());
  EXPECT_EQ(in.Call(&ctx, "api.bump", Small(), {}).error().Text(), "instance is closed");
}

// The loop wraps the table holding f eight times, so deep is 8 hops away from f. The extra wrapper
// makes deeper 9 hops away, one past the limit.
TEST(Instance, MetatableChainIsBounded) {
  // Nine tables chained through __index: eight hops find the field, nine fail.
  auto program = Compile(R"(
    local last = {f = function() return 1 end}
    for i = 1, 8 do last = setmetatable({}, {__index = last}) end
    deep = last
    deeper = setmetatable({}, {__index = last})
  )");
  ASSERT_TRUE(program) << program.error().Text();
  auto ctx = base::Context::Background();
  auto inst = Instantiate(Empty(), &ctx, *program, Small());
  ASSERT_TRUE(inst) << inst.error().Text();
  EXPECT_TRUE((*inst)->Call(&ctx, "deep.f", Small(), {}));
  auto e = (*inst)->Call(&ctx, "deeper.f", Small(), {});
  ASSERT_FALSE(e);
  EXPECT_EQ(Describe(e.error()), "unsupported: metatable index chain exceeded");
}

// The host function parks the first call inside the instance: it sets inside, then spins until
// release is set. The main thread waits for inside before trying its own calls, so the overlap is
// certain and does not depend on timing.
TEST(Instance, AdmitsOneCallerAtATime) {
  std::atomic<bool> inside{false}, release{false};
  Binding wait = testing::HostFunction("wait", [&](const base::Context&, std::span<const HostValue>) {
    inside = true;
    while (!release) std::this_thread::yield();
    return base::Result<HostValues>(HostValues{});
  });
  auto env = testing::Env({wait});
  auto program = Compile("function run() wait() end");
  ASSERT_TRUE(program);
  auto ctx = base::Context::Background();
  auto inst = Instantiate(env, &ctx, *program, Small());
  ASSERT_TRUE(inst);
  std::thread t([&] { EXPECT_TRUE((*inst)->Call(&ctx, "run", Small(), {})); });
  while (!inside) std::this_thread::yield();
  // A second caller gets an error at once instead of waiting. If Call or Close blocked here,
  // release would never be set and the test would hang.
  EXPECT_EQ((*inst)->Call(&ctx, "run", Small(), {}).error().Text(), "instance already in use");
  EXPECT_EQ((*inst)->Close().error().Text(), "instance already in use");
  release = true;
  // The join makes sure the first call has left the instance, so that Close can now succeed. It
  // also keeps the two flags alive for as long as the thread uses them.
  t.join();
  EXPECT_TRUE((*inst)->Close());
}

TEST(Modules, RequireLoadsOncePerExecution) {
  // The environment is built even though the source of "broken" does not parse; that failure
  // appears when a script requires it.
  auto env = testing::Env({
      ModuleBinding("counter", "loads = 1 return {n = loads}"),
      ModuleBinding("self", "return require('self')"),
      ModuleBinding("empty", "loads = 1"),
      ModuleBinding("broken", "return +"),
  });
  ASSERT_TRUE(env);
  // Writing n = 7 into the module's table and reading 7 back shows that both requires return the
  // same table. For "empty", a second run would set loads back to 1, so reading 5 shows that a
  // module returning nothing is remembered too. It also shows that modules and the script share
  // globals.
  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      {"require('counter').n = 7 return require('counter').n", "7"},
      {"loads = 0 require('empty') loads = 5 return require('empty') == nil and loads", "5"},
      {"return pcall(require, 'self')", "false"},
      {"local ok, e = pcall(require, 'self') return e", "\"module require cycle\""},
      {"local ok, e = pcall(require, 'broken') return e", "\"module failed to compile\""},
      {"local ok, e = pcall(require, 'nope') return e", "\"module not found\""},
      {"local ok, e = pcall(require, 5) return e", "\"module name must be string\""},
  };
  for (const Case& c : cases) EXPECT_EQ(RunText(*&env, c.source), c.want) << c.source;
  // Without modules or a loader, require is not even defined.
  EXPECT_EQ(RunText(Empty(), "return require"), "unknownGlobal: unknown global 'require'");
}

TEST(Modules, LoaderLimitAndProgramLoader) {
  // The not-found error is wrapped under "lookup" and is still recognised, so the script reads
  // "module not found". Other loader errors reach the script as "host function failed", without
  // the text "disk on fire".
  auto loader = ModuleLoaderBinding([](const base::Context&, std::string_view name) -> base::Result<std::string> {
    if (name == "missing") return std::unexpected(base::Error::Wrap("lookup", ErrModuleNotFound()));
    if (name == "fails") return base::Fail("disk on fire");
    return "return '" + std::string(name) + "'";
  });
  // The loader hands back compiled programs by name: "bad" raises when run, "raw" was never
  // compiled, and other names count their own runs in a global.
  auto lib = ProgramLoader("lib.load", [](const base::Context&, std::string_view name) -> base::Result<ProgramPtr> {
    if (name == "raw") return std::make_shared<Program>();
    auto p = Compile(name == "bad" ? "error('inner', 0)" : "runs = runs + 1 return runs");
    if (!p) return std::unexpected(p.error());
    return *p;
  });
  auto env = testing::Env({loader, lib});
  ASSERT_TRUE(env);
  // The limit counts distinct modules: after 64 of them m65 fails, while m1, already loaded, still
  // works. lib.load keeps no such memory and runs its program on each call, so runs goes from 0 to
  // 2. Errors raised inside a loaded program gain the library name as a prefix.
  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      {"return require('abc')", "\"abc\""},
      {"local ok, e = pcall(require, 'missing') return e", "\"module not found\""},
      {"local ok, e = pcall(require, 'fails') return e", "\"host function failed\""},
      {"for i = 1, 64 do require('m' .. i) end return pcall(require, 'm65')", "false"},
      {"for i = 1, 64 do require('m' .. i) end return require('m1')", "\"m1\""},
      {"runs = 0 lib.load('x') return lib.load('x')", "2"},
      {"lib.load('bad')", "scriptRaised: library \"bad\": inner"},
      {"local ok, e = pcall(lib.load, 'raw') return e", "\"loader returned an unverified program\""},
      {"local ok, e = pcall(lib.load) return e", "\"missing required host argument\""},
  };
  for (const Case& c : cases) EXPECT_EQ(RunText(env, c.source), c.want) << c.source;
  // A null loader is reported when the environment is built, with the binding's name, and not when
  // a script first calls it.
  auto refused = NewEnvironment(std::vector<Binding>{ProgramLoader("x", nullptr)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "binding \"x\": program loader must be non-nil");
}

}  // namespace
}  // namespace lua
