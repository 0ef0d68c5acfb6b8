/*
 * Drives a real Manager with a counting script runner and an in-memory config store, and checks
 * what it returns, logs and stores. Apart from the compile-error table, which calls Compile
 * directly, the tests push app sets through Reconcile and then look at the result lists, the
 * store, the health snapshot or the outcome of a run. Pushes within a test build on each other:
 * each one is judged against the table and failed ids that the previous push left behind.
 */
#include "internal/edgeapp/manager.h"

#include <gtest/gtest.h>

#include "internal/edgeapp/testing_runner.h"

namespace edgeapp {
namespace {

// A minimal app that compiles; its default handler returns its parameters, so a run shows what
// ParamsToMap produced.
EdgeAppDefinition App(std::string id, std::string version, StringMap handlers = {{"h", "return params"}}) {
  EdgeAppDefinition d;
  d.ID = std::move(id);
  d.Version = std::move(version);
  d.Handlers = std::move(handlers);
  return d;
}

std::vector<std::string> IDs(const std::vector<CompiledApp>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a->ID);
  // Sorted so that expectations do not depend on the order in which Reconcile reports apps.
  std::sort(out.begin(), out.end());
  return out;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_shared<testing::CountingRunner>();
    store_ = std::make_shared<MemoryConfigStore>();
    // Debug level lets the info line "bundles reconciled" through to Logged as well as warnings
    // and errors. The callback holds this, so the logger must not be used after the fixture is
    // gone.
    logger_ = base::Logger::ToFunction([this](std::string_view l) { lines_.emplace_back(l); }, base::LogLevel::kDebug);
    // The null dispatcher means that scripts here run without trellan functions.
    mgr_ = std::make_shared<Manager>(runner_, nullptr, logger_);
    mgr_->WithConfigStore(store_);
  }
  // Searches the lines of the whole test, so a text that an earlier push already logged would
  // match too.
  bool Logged(std::string_view text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string CompileError(const EdgeAppDefinition& d) {
    auto r = mgr_->Compile(d);
    return r ? "ok" : r.error().Text();
  }

  std::shared_ptr<testing::CountingRunner> runner_;
  std::shared_ptr<MemoryConfigStore> store_;
  // Declared ahead of logger_ and mgr_, so it is destroyed after them and can still take a line
  // while they are torn down.
  std::vector<std::string> lines_;
  base::Logger logger_;
  std::shared_ptr<Manager> mgr_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ManagerTest, CompileErrors) {
  EdgeAppDefinition lvl = App("a", "1");
  lvl.LogLevel = "Loud";
  EdgeAppDefinition emptyLib = App("a", "1");
  emptyLib.Libraries[""] = "return 1";
  EdgeAppDefinition badLib = App("a", "1");
  badLib.Libraries["util"] = "return (";
  EdgeAppDefinition badHandler = App("a", "1", {{"h", "x = = 1"}});
  EdgeAppDefinition unknownHandler = App("a", "1");
  // The fields are positional: kind, name, handler, schedule, path, pattern. The kind is "cron"
  // here as well, yet the expected error is about the handler, which pins that the handler
  // reference is checked before the kind.
  unknownHandler.Triggers.push_back({"cron", "tick", "missing", "@every 1s", "", ""});
  EdgeAppDefinition cron = App("a", "1");
  cron.Triggers.push_back({"cron", "tick", "h", "@every 1s", "", ""});
  EdgeAppDefinition oddKind = App("a", "1");
  oddKind.Triggers.push_back({"sometimes", "t", "h", "", "", ""});
  EdgeAppDefinition mqtt = App("a", "1");
  // Only the name is set, so validation stops at the missing url and can quote the broker in its
  // message.
  mqtt.MQTT.push_back({});
  mqtt.MQTT[0].Name = "broker";
  EdgeAppDefinition badOnMessage = App("a", "1");
  badOnMessage.OnMessage = "exports.f = ";

  struct Case {
    const char* what;
    const EdgeAppDefinition* def;
    std::string wantPrefix;
  } cases[] = {
      {"log level", &lvl, "unknown log level \"Loud\" (want debug, info, warning, error, or off)"},
      {"empty library name", &emptyLib, "library has empty name"},
      {"library", &badLib, "library \"util\": lua compile \"a/lib/util\": "},
      {"handler", &badHandler, "handler \"h\": lua compile \"a/h\": "},
      {"trigger handler", &unknownHandler, "trigger \"tick\" references unknown handler \"missing\""},
      {"kind not built", &cron, "trigger \"tick\": cron triggers are not supported yet"},
      {"unknown kind passes", &oddKind, "ok"},
      {"connection validation", &mqtt, "mqtt broker \"broker\": url is required"},
      {"onMessage", &badOnMessage, "onMessage: lua compile \"a/onMessage\": "},
  };
  // Only the prefix is compared, because the Lua compiler's own message follows the chunk name in
  // the syntax error cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(CompileError(*c.def).starts_with(c.wantPrefix)) << CompileError(*c.def);
  }
}

TEST_F(ManagerTest, ReconcileByVersion) {
  auto r1 = mgr_->Reconcile({App("a", "1"), App("b", "1")});
  EXPECT_EQ(IDs(r1.Started), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r1.Restarted.empty() && r1.Stopped.empty() && r1.Failed.empty());
  CompiledApp a1 = mgr_->Get("a");

  // The same set again changes nothing, even with another source.
  auto r2 = mgr_->Reconcile({App("a", "1", {{"h", "return 'changed'"}}), App("b", "1")});
  // Version "1" matches the running one, so the changed handler source is never compiled and Get
  // returns the very same object as before.
  EXPECT_TRUE(r2.Started.empty() && r2.Restarted.empty() && r2.Stopped.empty() && r2.Failed.empty());
  EXPECT_EQ(mgr_->Get("a"), a1);
  // The first push logged started as 2, so this line can only come from the second one.
  EXPECT_TRUE(Logged("\"msg\":\"bundles reconciled\",\"started\":0,\"restarted\":0,\"stopped\":0,\"failed\":0,\"total\":2"));

  // A new version restarts; an omitted app stops; an empty id is skipped.
  auto r3 = mgr_->Reconcile({App("a", "2"), App("", "1")});
  EXPECT_EQ(IDs(r3.Restarted), std::vector<std::string>{"a"});
  EXPECT_EQ(r3.Stopped, std::vector<std::string>{"b"});
  EXPECT_TRUE(Logged("bundle reconcile: skipping bundle with empty id"));
  EXPECT_EQ(mgr_->Get("b"), nullptr);

  // Of two definitions with one id the later wins.
  auto r4 = mgr_->Reconcile({App("a", "3"), App("a", "4")});
  // Version "3" is overwritten while the desired set is gathered, so only "4" is compared with the
  // running "2" and compiled, giving one restart instead of two.
  EXPECT_EQ(mgr_->Get("a")->Version, "4");
  EXPECT_EQ(r4.Restarted.size(), 1u);
}

TEST_F(ManagerTest, AFailedNewVersionStopsTheOldAndIsRetried) {
  mgr_->Reconcile({App("a", "1"), App("ok", "1")});
  EdgeAppDefinition broken = App("a", "2", {{"h", "return ("}});
  auto r = mgr_->Reconcile({broken, App("ok", "1")});
  EXPECT_EQ(r.Failed, std::vector<std::string>{"a"});
  EXPECT_EQ(mgr_->Get("a"), nullptr);  // the old version stops serving at once
  EXPECT_EQ(mgr_->Invoke(ctx_, "a", "h", "", nullptr).error().Text(), "bundle not found: a");
  EXPECT_TRUE(mgr_->Invoke(ctx_, "ok", "h", "", nullptr).has_value());
  EXPECT_TRUE(Logged("\"msg\":\"bundle compile failed\",\"bundle\":\"a\",\"version\":\"2\""));
  EXPECT_EQ(mgr_->HealthSnapshot().FailedIDs, std::vector<std::string>{"a"});

  // The same broken version is compiled again, and fails again.
  auto again = mgr_->Reconcile({broken, App("ok", "1")});
  // The failure left no entry for "a" in the table, so there is no version to match and "2" is
  // tried again on every push.
  EXPECT_EQ(again.Failed, std::vector<std::string>{"a"});
  auto fixed = mgr_->Reconcile({App("a", "2"), App("ok", "1")});
  // The repaired source keeps version "2" and is still picked up, since nothing is running under
  // that id; for the same reason it is reported as Started.
  EXPECT_EQ(IDs(fixed.Started), std::vector<std::string>{"a"});
  EXPECT_TRUE(mgr_->HealthSnapshot().FailedIDs.empty());
}

TEST_F(ManagerTest, ConfigValuesAreStoredAndRemoved) {
  EdgeAppDefinition a = App("a", "1");
  a.Config = ConfigMap{{"pw", lua::HostValue("s")}};
  a.MQTT.clear();
  mgr_->Reconcile({a});
  // The outer value() unwraps the store's result; the arrow then reaches the optional value inside
  // it.
  EXPECT_EQ(store_->Get("a", "pw").value()->AsString(), "s");

  // A failed app keeps its stored values until it leaves the pushed set.
  EdgeAppDefinition bad = App("a", "2", {{"h", "return ("}});
  mgr_->Reconcile({bad});
  // Compilation failed before the write step, so the value from version "1" is still there.
  EXPECT_TRUE(store_->Get("a", "pw").value().has_value());
  // "a" is no longer in the app table, so the removal comes from the remembered failed ids and not
  // from the loop over running apps.
  mgr_->Reconcile({});
  EXPECT_FALSE(store_->Get("a", "pw").value().has_value());

  // A reference to a missing value fails the app with the field's path.
  EdgeAppDefinition ref = App("r", "1");
  ref.MQTT.push_back({});
  ref.MQTT[0].Name = "m";
  // The broker has no url either, but the reference is resolved before compilation validates
  // connections, so the reference error is the one logged.
  ref.MQTT[0].Password = "${config:nope}";
  auto r = mgr_->Reconcile({ref});
  EXPECT_EQ(r.Failed, std::vector<std::string>{"r"});
  EXPECT_TRUE(Logged("\"msg\":\"bundle config ref resolution failed\",\"bundle\":\"r\",\"error\":\"mqtt[\\\"m\\\"].password: config ref \\\"nope\\\" not found\""));
}

TEST_F(ManagerTest, InvokeParamsAndGlobals) {
  // "type" shows how Lua prints the number, "ex" reads both params and exports, and the last two
  // never end by themselves. "grow" doubles s each round and keeps every copy, so 30 rounds would
  // hold about 2 GiB.
  mgr_->Reconcile({App("a", "1",
                       {{"h", "return params"},
                        {"type", "return tostring(params.n)"},
                        {"ex", "return {p = params.x, e = exports.y}"},
                        {"loop", "while true do end"},
                        {"grow", "local t = {} local s = 'x' while true do s = s .. s t[#t + 1] = s end"}})});
  struct Case {
    const char* what;
    const char* handler;
    const char* params;
    std::string want;
  } cases[] = {
      {"object", "h", R"({"a":"x","a":"y"})", R"({"a":"y"})"},
      {"array", "h", "[1,2]", R"({"_raw":"[1,2]"})"},
      {"empty", "h", "", "{}"},
      {"null", "h", "null", "{}"},
      {"malformed", "h", "{", R"({"_raw":"{"})"},
      {"integral number is a float", "type", R"({"n":5})", "\"5.0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = mgr_->Invoke(ctx_, "a", c.handler, c.params, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(lua::DebugText(*r), c.want);
  }
  // "params" here loses to the request's own parameters, "exports" replaces the empty default, and
  // "x" becomes a global that the handler does not read.
  lua::HostMap extra{{"params", lua::HostValue("replaced")}, {"x", lua::HostValue("ignored")},
                     {"exports", lua::HostValue(lua::HostMap{{"y", lua::HostValue(int64_t{7})}})}};
  auto r = mgr_->Invoke(ctx_, "a", "ex", R"({"x":1})", &extra);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // p is 1f because JSON numbers decode to floats; e stays the integer 7 because it was passed in
  // as a host value.
  EXPECT_EQ(lua::DebugText(*r), R"({"e":7,"p":1f})");

  EXPECT_EQ(mgr_->Invoke(ctx_, "nope", "h", "", nullptr).error().Text(), "bundle not found: nope");
  EXPECT_EQ(mgr_->Invoke(ctx_, "a", "nope", "", nullptr).error().Text(), "handler not found: a/nope");

  // Budgets stop runaway handlers; the app keeps being served.
  for (const char* h : {"loop", "grow"}) {
    SCOPED_TRACE(h);
    auto bad = mgr_->Invoke(ctx_, "a", h, "", nullptr);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().Text().starts_with("lua exec: ")) << bad.error().Text();
  }
  // The two aborted runs must leave nothing behind that would stop the next run of the same app.
  EXPECT_TRUE(mgr_->Invoke(ctx_, "a", "h", "", nullptr).has_value());
}

TEST_F(ManagerTest, InvokeMessageCallsTheExport) {
  EdgeAppDefinition d = App("a", "1");
  // top is set from the global params while the script loads, and p is the argument of the call,
  // so finding "v" in both places proves that the parameters arrive by both ways.
  d.OnMessage = "top = params.k\nfunction exports.echo(p) return {arg = p.k, global = top} end";
  mgr_->Reconcile({d, App("plain", "1")});
  auto r = mgr_->InvokeMessage(ctx_, "a", "echo", R"({"k":"v"})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(lua::DebugText(*r), R"({"arg":"v","global":"v"})");

  const int before = runner_->runs;
  EXPECT_EQ(mgr_->InvokeMessage(ctx_, "plain", "echo", "").error().Text(), "bundle has no message handler: plain");
  // InvokeMessage returns before it reaches the runner when the app has no message script, so the
  // run count must not move.
  EXPECT_EQ(runner_->runs, before);  // no engine was acquired
  EXPECT_EQ(mgr_->InvokeMessage(ctx_, "gone", "echo", "").error().Text(), "bundle not found: gone");
  // The app and its script exist here, so this failure comes from the runner's call of an export
  // that was never defined.
  EXPECT_FALSE(mgr_->InvokeMessage(ctx_, "a", "missing", "").has_value());
}

TEST_F(ManagerTest, LookupCommandAndTriggerStartFlags) {
  mgr_->Reconcile({App("a", "1"), App("b", "1")});
  // The app exists but declares no commands; the next line asks for an app that does not exist.
  // Both give an empty result.
  EXPECT_FALSE(mgr_->LookupCommand("a", "x").has_value());
  EXPECT_FALSE(mgr_->LookupCommand("zz", "x").has_value());
  mgr_->RecordTriggerStart("a", true);
  mgr_->RecordTriggerStart("b", true);
  // A later success clears the mark, so only "a" is left in the snapshot.
  mgr_->RecordTriggerStart("b", false);
  EXPECT_EQ(mgr_->HealthSnapshot().TriggerStartFailedIDs, std::vector<std::string>{"a"});
  mgr_->Reconcile({App("a", "1"), App("b", "1")});  // unchanged: the flag stays
  EXPECT_EQ(mgr_->HealthSnapshot().TriggerStartFailedIDs, std::vector<std::string>{"a"});
  mgr_->Reconcile({App("b", "1")});  // removed: the flag goes
  EXPECT_TRUE(mgr_->HealthSnapshot().TriggerStartFailedIDs.empty());
}

}  // namespace
}  // namespace edgeapp
