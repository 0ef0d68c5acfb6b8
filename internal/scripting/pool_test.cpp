/*
 * Drives Pool and Engine through small Lua scripts and compares what comes back as text. The
 * fixture builds a pool whose logger and dispatcher both write into one captured list of lines,
 * and Show turns a result or an error into a single string for comparison. The tests cover
 * budgets, pool shutdown, result conversion, globals, exported calls, extended environments and
 * logging. Several of them run one engine many times in a fixed order, because what a later step
 * expects depends on what the previous run left behind.
 */
#include "internal/scripting/pool.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/scripting/dispatcher.h"
#include "lua/embed/adapters.h"

namespace scripting {
namespace {

// A script string is shown inside quotes, so a returned text can't be mistaken for the unquoted
// "error: " prefix of a failure.
std::string Show(const base::Result<DynamicValue>& r) { return r ? lua::DebugText(*r) : "error: " + r.error().Text(); }

// Collects log lines in memory. The logger's function captures this object's address, so a Lines
// must outlive every logger it hands out. The mutex covers the writing side; the tests read lines
// directly once the run has returned.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger Logger() {
    return base::Logger::ToFunction(
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          lines.emplace_back(line);
        },
        base::LogLevel::kDebug);
  }
};

// "level msg source" of a JSON log line, enough to compare.
std::string Brief(const std::string& line) {
  // Finds a string field by plain search, without a JSON parser. The skip of key.size() + 4 covers
  // the two quotes around the key, the colon and the opening quote of the value: for msg that is 3
  // + 4 = 7 characters. Escapes are not decoded, so a tab stays as a backslash and a t. An absent
  // field gives "-", an empty one gives an empty string.
  auto field = [&](const std::string& key) {
    size_t at = line.find("\"" + key + "\":\"");
    if (at == std::string::npos) return std::string("-");
    at += key.size() + 4;
    return line.substr(at, line.find('"', at) - at);
  };
  return field("level") + " " + field("msg") + " " + field("source");
}

// Members are destroyed in reverse order, so pool_ goes before lines_, whose address the loggers
// hold. Keep lines_ declared first.
class PoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<Engine> Acquire(config::LuaConfig cfg = {}) {
    // Each call replaces pool_ with a new pool, so pool_ in a test means the one made last.
    // Engines from an earlier pool stay usable, since they share ownership of the bindings they
    // run with.
    pool_ = Pool::NewPoolWithDispatcher(cfg, std::make_shared<Dispatcher>(lines_.Logger(), nullptr), lines_.Logger());
    auto e = pool_->Acquire();
    // An ASSERT macro needs a void function, so a failure is recorded here and null is returned.
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Text());
    return e ? std::move(*e) : nullptr;
  }
  base::Context ctx_ = base::Context::Background();
  Lines lines_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(PoolTest, Budgets) {
  // Zeros select the defaults: 50 ms becomes 50,000,000 ns, and 50 MB becomes 50 * 1,048,576 =
  // 52,428,800 bytes.
  auto e = Acquire({0, 0, 0});
  EXPECT_EQ(e->limits().TotalDuration, 50'000'000);
  EXPECT_EQ(e->limits().MemoryBytes, 52'428'800);
  EXPECT_EQ(e->limits().StringBytes, 10'485'760);
  EXPECT_EQ(e->limits().Instructions, 10'000'000u);
  EXPECT_EQ(e->limits().CallDepth, 64);
  EXPECT_EQ(e->max_exec_ms(), 50);
  auto f = Acquire({200, 1, 0});
  EXPECT_EQ(f->limits().TotalDuration, 200'000'000);
  EXPECT_EQ(f->limits().MemoryBytes, 1'048'576);
  EXPECT_EQ(f->max_exec_ms(), 200);
  // A script that never returns ends with the budget, and the engine serves on.
  auto r = f->Execute(ctx_, "while true do end");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("lua exec: ")) << r.error().Text();
  EXPECT_EQ(Show(f->Execute(ctx_, "return 1")), "1");
}

TEST_F(PoolTest, Lifecycle) {
  auto early = Acquire();
  // Closing stops only later Acquire calls; the engine taken beforehand still runs a script below.
  pool_->Close();
  auto late = pool_->Acquire();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "Lua pool is closed");
  EXPECT_EQ(Show(early->Execute(ctx_, "return 2")), "2");
  pool_->Release(std::move(early));
  pool_->Release(nullptr);

  // An added binding that collides with the library is refused and the
  // engine runs as before.
  std::vector<lua::Binding> extra = {lua::Function<std::string, std::string>(
      "string.upper", [](const base::Context&, std::string s) -> base::Result<std::string> { return s; })};
  // The earlier pool is closed, so this relies on the fixture making a fresh one.
  auto e = Acquire();
  auto st = e->AddBindings(extra);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "duplicate binding \"string.upper\"");
  // The refused function would have returned its input unchanged, so "A" rather than "a" shows
  // that the library's own function is still in place.
  EXPECT_EQ(Show(e->Execute(ctx_, "return string.upper('a')")), "\"A\"");
}

TEST_F(PoolTest, Results) {
  auto e = Acquire();
  struct Case {
    const char* source;
    std::string want;
  };
  // Only the first returned value counts, so 'x', 2 gives "x". An empty table comes back as a map,
  // and a double is shown with a trailing f, which keeps it apart from an integer.
  const Case cases[] = {
      {"return", "null"},
      {"return nil", "null"},
      {"return 1", "1"},
      {"return 1.5", "1.5f"},
      {"return 'x', 2", "\"x\""},
      {"return true", "true"},
      {"return {1, 2}", "[1,2]"},
      {"return {}", "{}"},
      {"return {a = {7}}", "{\"a\":[7]}"},
      {"return function() end", "error: lua exec: unsupported at 1:1: functions cannot cross the result boundary"},
      {"return {1, x = 2}", "error: lua exec: unsupported at 1:1: mixed table keys cannot cross the result boundary"},
      {"error('boom')", "error: lua exec: scriptRaised at 1:6: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string got = Show(e->Execute(ctx_, c.source));
    // For an error, the text before " at " and the text from the last ": " are compared
    // separately. The boom case thus needs the start "error: lua exec: scriptRaised" and the end
    // ": boom", whatever the position between them.
    if (c.want.starts_with("error: ")) {
      // Positions are the execution core's; compare kind and message.
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.find(" at ")))) << got;
      EXPECT_TRUE(got.ends_with(c.want.substr(c.want.rfind(": ")))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  auto compile = CompileScript("return +", "my chunk");
  ASSERT_FALSE(compile.has_value());
  EXPECT_TRUE(compile.error().Text().starts_with("lua compile \"my chunk\": compile at 1:")) << compile.error().Text();
}

TEST_F(PoolTest, GlobalsAndGlobal) {
  auto e = Acquire();
  EXPECT_EQ(Show(e->Global(ctx_, "g")), "error: no completed Lua execution");
  auto program = CompileScript("g = x + 2 return x", "t");
  ASSERT_TRUE(program.has_value());
  // The int8 value is normalized to a script integer, so the run returns 5 and leaves g = 5 + 2 =
  // 7 for the Global call that follows.
  EXPECT_EQ(Show(e->ExecuteCompiled(ctx_, *program, {{"x", int8_t{5}}})), "5");
  EXPECT_EQ(Show(e->Global(ctx_, "g")), "7");
  // The next run no longer sees x, and only its own globals remain.
  EXPECT_NE(Show(e->ExecuteCompiled(ctx_, *program)).find("unknown global 'x'"), std::string::npos);
  // The failed run dropped the earlier instance, so g from the first run can't be read any more.
  EXPECT_EQ(Show(e->Global(ctx_, "g")), "error: no completed Lua execution");
  EXPECT_EQ(Show(e->Execute(ctx_, "h = 2")), "null");
  EXPECT_EQ(Show(e->Global(ctx_, "h")), "2");
  // Each run starts with fresh globals, so a successful run that sets only h leaves no g.
  EXPECT_NE(Show(e->Global(ctx_, "g")).find("unknown global"), std::string::npos);
  // The largest uint64 doesn't fit a signed 64-bit integer, so normalizing the global fails before
  // any script code runs.
  EXPECT_EQ(Show(e->ExecuteCompiled(ctx_, *program, {{"x", std::numeric_limits<uint64_t>::max()}})),
            "error: global x: integer overflow");
  EXPECT_EQ(Show(e->Global(ctx_, "h")), "2");  // refused before the run: the last one stays
  // The name is already taken by the string library, and a caller's global may not replace it.
  EXPECT_FALSE(e->ExecuteCompiled(ctx_, *program, {{"string", int64_t{1}}}).has_value());

  // Here x is accepted as a table and the failure comes from x + 2 inside the run, hence the "lua
  // exec:" prefix, which with "error: " takes up exactly 16 characters.
  EXPECT_EQ(Show(e->ExecuteCompiled(ctx_, *program, {{"x", InputMap{}}})).substr(0, 16), "error: lua exec:");
  // Globals are writable tables, and the change is visible through Global.
  auto tables = CompileScript("p.n = p.n + 1", "t");
  ASSERT_TRUE(e->ExecuteCompiled(ctx_, *tables, {{"p", InputMap{{"n", int64_t{1}}}}}).has_value());
  EXPECT_EQ(Show(e->Global(ctx_, "p.n")), "2");
}

TEST_F(PoolTest, CallExport) {
  // The 100 ms limit also sets how long the endless export further down runs before it is stopped.
  auto e = Acquire({100, 0, 0});
  auto add = CompileScript("function exports.add(p) return p.a + p.b end", "app");
  ASSERT_TRUE(add.has_value());
  EXPECT_EQ(Show(e->CallExport(ctx_, *add, "exports", "add", InputMap{{"a", int64_t{1}}, {"b", int64_t{2}}})), "3");
  // The top level succeeds and the lookup or call fails, so the error names module and export
  // without the word setup.
  auto missing = e->CallExport(ctx_, *add, "exports", "nope", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("lua exec exports.nope: ")) << missing.error().Text();
  auto raises = CompileScript("error('top')", "app");
  // An error raised by the top level is reported as a setup failure, and the export name doesn't
  // appear in it.
  auto setup = e->CallExport(ctx_, *raises, "exports", "add", nullptr);
  ASSERT_FALSE(setup.has_value());
  EXPECT_TRUE(setup.error().Text().starts_with("lua exec exports setup: ")) << setup.error().Text();
  auto spin = CompileScript("function exports.spin() while true do end end", "app");
  auto slow = e->CallExport(ctx_, *spin, "exports", "spin", nullptr);
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().Text().starts_with("lua exec exports.spin: ")) << slow.error().Text();
  // The argument can't be converted, so the error carries neither a "lua exec" prefix nor a
  // global's name.
  EXPECT_EQ(Show(e->CallExport(ctx_, *add, "exports", "add", std::numeric_limits<uint64_t>::max())),
            "error: integer overflow");
}

// An environment extended once serves many runs: each sees the added
// functions and only its own globals, starts from a clean global table, and
// an extension that a run with the same bindings added would refuse fails
// with the same error.
TEST_F(PoolTest, ExtendedEnvironment) {
  auto e = Acquire();
  auto twice = lua::Function<std::string, std::string>(
      "app.twice", [](const base::Context&, std::string s) -> base::Result<std::string> { return s + s; });
  auto env = pool_->Extend({twice});
  ASSERT_TRUE(env.has_value()) << env.error().Text();

  auto run = CompileScript("seen = x return app.twice(x) .. string.upper(x)", "t");
  auto reads = CompileScript("return seen", "t");
  ASSERT_TRUE(run.has_value() && reads.has_value());
  // With x = "a", the added function gives "aa" and the library's upper gives "A", which shows
  // that both sets of bindings are visible in one run.
  EXPECT_EQ(Show(e->ExecuteIn(ctx_, *env, *run, {{"x", "a"}})), "\"aaA\"");
  EXPECT_EQ(Show(e->Global(ctx_, "seen")), "\"a\"");
  EXPECT_EQ(Show(e->ExecuteIn(ctx_, *env, *run, {{"x", "b"}})), "\"bbB\"");
  // What a run wrote is gone for the next one.
  EXPECT_NE(Show(e->ExecuteIn(ctx_, *env, *reads, {})).find("unknown global 'seen'"), std::string::npos);
  EXPECT_NE(Show(e->ExecuteIn(ctx_, *env, *run, {})).find("unknown global 'x'"), std::string::npos);
  EXPECT_EQ(Show(e->ExecuteIn(ctx_, *env, *run, {{"x", std::numeric_limits<uint64_t>::max()}})),
            "error: global x: integer overflow");
  // The engine's own environment stays without the added function.
  EXPECT_NE(Show(e->Execute(ctx_, "return app.twice('a')")).find("unknown global 'app'"), std::string::npos);

  // The top level reads k, so the constants must be in place before setup, not just before the
  // export is called.
  auto exported = CompileScript("top = k function exports.f(p) return app.twice(p) .. top end", "t");
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(Show(e->CallExportIn(ctx_, *env, *exported, "exports", "f", "x", {{"k", lua::HostValue("!")}})),
            "\"xx!\"");
  // The constant app clashes with the table that holds app.twice. The expected text is taken from
  // a plain run with the same additions, so the two paths must agree whatever the wording.
  EXPECT_EQ(Show(e->CallExportIn(ctx_, *env, *exported, "exports", "f", "x", {{"app", lua::HostValue("!")}})),
            Show(e->ExecuteWithBindings(ctx_, *exported, {twice, lua::Global("app", lua::Dynamic(), lua::HostValue("!"))})));

  auto upper = lua::Function<std::string, std::string>(
      "string.upper", [](const base::Context&, std::string s) -> base::Result<std::string> { return s; });
  // One colliding name refuses the whole extension, even though the binding before it is
  // acceptable.
  auto refused = pool_->Extend({twice, upper});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "duplicate binding \"string.upper\"");
  EXPECT_EQ(refused.error().Text(), e->ExecuteWithBindings(ctx_, *run, {twice, upper}).error().Text());
}

TEST_F(PoolTest, PrintAndLog) {
  auto e = Acquire({5000, 0, 0});
  ASSERT_TRUE(e->Execute(ctx_, "print('a', 1, nil, true) print() log.warning('w') log.debug('d')").has_value());
  ASSERT_EQ(lines_.lines.size(), 4u);
  // Print joins its arguments with tabs, which appear here still in their JSON-escaped form.
  EXPECT_EQ(Brief(lines_.lines[0]), "INFO a\\t1\\tnil\\ttrue lua");
  // A print without arguments still logs a line; its empty message leaves two spaces in a row.
  EXPECT_EQ(Brief(lines_.lines[1]), "INFO  lua");
  EXPECT_EQ(Brief(lines_.lines[2]), "WARN w lua");
  EXPECT_EQ(Brief(lines_.lines[3]), "DEBUG d lua");
  lines_.lines.clear();
  // One string of 6,000,000 bytes is within the 10,485,760 limit, but two joined by a tab need
  // 12,000,001. The run must fail without logging a shortened line.
  auto big = e->Execute(ctx_, "local s = string.rep('x', 6000000) print(s, s)");
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().Text().find("stringLimitExceeded"), std::string::npos) << big.error().Text();
  EXPECT_NE(big.error().Text().find("log line is too large"), std::string::npos);
  EXPECT_TRUE(lines_.lines.empty());
  // The number is refused rather than turned into a string.
  auto bad = e->Execute(ctx_, "log.info(5)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("invalidArgument"), std::string::npos) << bad.error().Text();
}

}  // namespace
}  // namespace scripting
