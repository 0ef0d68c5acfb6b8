/*
 * Tests the script-visible functions by running short Lua sources against bindings from a real
 * Dispatcher and comparing the rendered result text. The fixture gives the Dispatcher a publisher
 * that records instead of sending, a SQLite state store in a temporary directory, an in-memory
 * configuration store and a logger that collects its lines. A test drives a script through Run,
 * then drains what was enqueued with Take and what was logged with Lines, so each check covers
 * only what happened since the last drain. One test goes through the Manager instead, to cover
 * bindings shared between runs, and the last one checks Soft alone.
 */
#include "internal/edgeapp/host_interface.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/edgeapp/manager.h"
#include "internal/edgeapp/testing_runner.h"
#include "lua/embed/host_call.h"
#include "lua/embed/test_support.h"
#include "tarnwick/trellan/v1/wire.pb.h"

namespace edgeapp {
namespace {

namespace fs = std::filesystem;
namespace v1 = tarnwick::trellan::v1;

// One accepted enqueue. The payload is the serialized protobuf message, so a test must parse it
// before looking inside.
struct Sent {
  std::string kind;
  std::string payload;
  int64_t priority;
};

class RecordingPublisher : public Publisher {
 public:
  // The views are copied into strings because the caller's buffers need not outlive the call. With
  // fail set, the call returns before recording, so a refused message never shows up in Take.
  base::Status EnqueueWithPriority(const base::Context&, std::string_view kind, std::string_view payload,
                                   int64_t priority) override {
    std::lock_guard lock(mu);
    if (fail) return base::Fail("outbox full");
    sent.push_back({std::string(kind), std::string(payload), priority});
    return {};
  }
  // Hands over the records and leaves the list empty in one locked step. A test that skips a Take
  // will find the older records in its next count.
  std::vector<Sent> Take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
  std::mutex mu;
  std::vector<Sent> sent;
  bool fail = false;
};

// A store whose reads fail, to tell a failed lookup apart from a missing name. The other overrides
// only report success, as the class must implement them to be instantiable.
class FailingConfigStore : public ConfigStore {
 public:
  base::Result<std::optional<lua::HostValue>> Get(const std::string&, const std::string&) override {
    return base::Fail("disk gone");
  }
  base::Status WriteEdgeApp(const std::string&, const ConfigMap&) override { return {}; }
  base::Status RemoveEdgeApp(const std::string&) override { return {}; }
  base::Status WritePolicy(const TrellanPolicy&) override { return {}; }
  base::Result<TrellanPolicy> ReadPolicy() override { return TrellanPolicy{}; }
};

class HostInterfaceTest : public ::testing::Test {
 protected:
  // Directory first, then the store, since the database file is opened inside it. Removing the
  // directory beforehand keeps state left by an earlier test or an aborted process with the same
  // id from leaking in.
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("edgeapp_host_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    state_ = SQLiteStateStore::Open((dir_ / "state.sqlite3").string()).value();
    config_ = std::make_shared<MemoryConfigStore>();
    publisher_ = std::make_shared<RecordingPublisher>();
    // The callback captures the fixture, so no Dispatcher holding this logger may log after the
    // fixture is gone. The debug level lets the lines of all four log functions through.
    logger_ = base::Logger::ToFunction(
        [this](std::string_view line) {
          std::lock_guard lock(logMu_);
          lines_.emplace_back(line);
        },
        base::LogLevel::kDebug);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs one source as app "app-1" in an environment built anew for each call. Globals therefore
  // do not carry over from one Run to the next; only what went into the stores or the publisher
  // does.
  std::string Run(const Dispatcher& d, const std::string& source, const std::string& level = "info",
                  std::map<std::string, lua::ProgramPtr> libs = {}) {
    auto env = lua::testing::Env(d.RegisterFor("app-1", level, libs));
    // A null environment becomes a text that no expectation contains, so the comparison fails with
    // a readable message instead of a crash.
    if (!env) return "env failed";
    return lua::testing::RunText(env, source);
  }
  // Each Dispatcher made here shares the fixture's publisher, stores and logger, so effects of
  // several of them land in the same places.
  Dispatcher Make() { return Dispatcher(publisher_, state_, logger_, config_); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(logMu_);
    return std::exchange(lines_, {});
  }

  fs::path dir_;
  std::shared_ptr<SQLiteStateStore> state_;
  std::shared_ptr<MemoryConfigStore> config_;
  std::shared_ptr<RecordingPublisher> publisher_;
  base::Logger logger_;
  std::mutex logMu_;
  std::vector<std::string> lines_;
};

// Unpacks a published event and checks its kind and priority on the way. These are EXPECTs, so on
// a mismatch the caller still gets an event, possibly an empty one, and its own checks go on.
v1::EdgeAppEventEnvelope EventOf(const Sent& s) {
  v1::CloudBoundCall call;
  EXPECT_TRUE(call.ParseFromString(s.payload));
  EXPECT_EQ(s.kind, "edgeApp.event");
  EXPECT_EQ(s.priority, 1);
  return call.edge_app_event();
}

TEST_F(HostInterfaceTest, RegistrationOrderAndOptionalGroups) {
  auto names = [](const std::vector<lua::Binding>& bs) {
    std::vector<std::string> out;
    for (const auto& b : bs) out.push_back(b.name);
    return out;
  };
  // exec.run is listed although no command lookup or policy was set: it is registered regardless
  // and reports the lack when called. No SQL or field connection was given, so none of their
  // functions appear.
  EXPECT_EQ(names(Make().RegisterFor("a", "info", {})),
            (std::vector<std::string>{"trellan.publish", "trellan.graphql", "trellan.exec.run", "trellan.loadLib",
                                      "trellan.log.debug",
                                      "trellan.log.info", "trellan.log.warning", "trellan.log.error",
                                      "trellan.state.get", "trellan.state.set", "trellan.state.delete",
                                      "trellan.config.get"}));
  // Without stores the three state functions and config.get drop out, which leaves 12 - 4 = 8.
  // Publish and graphql stay even without a publisher.
  Dispatcher bare(nullptr, nullptr, base::Logger(), nullptr);
  EXPECT_EQ(names(bare.RegisterFor("a", "info", {})).size(), 8u);
}

// Through the Manager, each app's runs share its filed host interface: the
// functions are attributed to their own app, and what a run leaves in its
// globals is gone for the next run.
TEST_F(HostInterfaceTest, EveryRunOfAnAppSeesItsOwnInterfaceAndACleanEnvironment) {
  auto mgr = std::make_shared<Manager>(std::make_shared<testing::CountingRunner>(),
                                       std::make_shared<Dispatcher>(Make()), logger_);
  std::vector<EdgeAppDefinition> apps;
  for (const char* id : {"a", "b"}) {
    EdgeAppDefinition d;
    d.ID = id;
    d.Version = "1";
    // The missing "local" is deliberate: "seen" becomes a global of that run, which the "peek"
    // handler then tries to read in a later run.
    d.Handlers = {{"pub", "seen = params.n assert(trellan.publish('t', {n = params.n})) return seen"},
                  {"peek", "return seen"}};
    // The message handler has the same name as the plain one but publishes to topic "m" instead of
    // "t", so the topic shows which of the two ran.
    d.OnMessage = "function exports.pub(p) assert(trellan.publish('m', {n = p.n})) return p.n end";
    apps.push_back(d);
  }
  mgr->Reconcile(apps);
  const auto ctx = base::Context::Background();
  // The order a, b, b, a alternates the apps and the two ways in, and n counts the calls. A
  // binding tied to the wrong app would show as a wrong id beside a known n.
  ASSERT_TRUE(mgr->Invoke(ctx, "a", "pub", R"({"n":1})").has_value());
  ASSERT_TRUE(mgr->Invoke(ctx, "b", "pub", R"({"n":2})").has_value());
  ASSERT_TRUE(mgr->InvokeMessage(ctx, "b", "pub", R"({"n":3})").has_value());
  ASSERT_TRUE(mgr->InvokeMessage(ctx, "a", "pub", R"({"n":4})").has_value());
  std::vector<std::string> got;
  for (const auto& s : publisher_->Take()) {
    auto e = EventOf(s);
    got.push_back(e.edge_app_id() + " " + e.topic() + " " + std::to_string(int(e.payload().fields().at("n").number_value())));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a t 1", "b t 2", "b m 3", "a m 4"}));
  // App "a" has set "seen" in its first run, so this read fails only if that run's globals were
  // dropped.
  auto peek = mgr->Invoke(ctx, "a", "peek", "");
  ASSERT_FALSE(peek.has_value());
  EXPECT_NE(peek.error().Text().find("unknown global 'seen'"), std::string::npos) << peek.error().Text();
}

TEST_F(HostInterfaceTest, ExecRunLooksUpTheCommandAndReturnsItsRecord) {
  Dispatcher d = Make();
  // The duration differs from run to run, so it is removed before the record is compared as text.
  const std::string show = "r.durationMs = nil return r";
  // The failure comes back as a full record with ok false and empty output, not as a raised error,
  // so scripts can read the same fields in either case.
  EXPECT_EQ(Run(d, "local r = trellan.exec.run('echo') " + show),
            R"({"error":"exec dispatcher not configured","exitCode":0,"ok":false,"stderr":"","stdout":""})");
  auto policy = std::make_shared<pathpolicy::PolicyHolder>();
  d.WithPolicyHolder(policy).WithCommandLookup(
      [](const std::string& app, const std::string& name) -> std::optional<ExecCommandSpec> {
        // Answers only for the app id that Run uses, so a call made under another id would end as
        // an unknown command.
        if (app != "app-1" || (name != "echo" && name != "binary")) return std::nullopt;
        ExecCommandSpec c;
        c.Name = name;
        c.Path = "/bin/sh";
        c.Args = {"-c", "cat \"$1\"; echo err >&2; exit 2", "sh", "${msg}"};
        // The octal escape makes printf write the byte 0xFF, which cannot occur in valid UTF-8.
        if (name == "binary") c.Args = {"-c", "printf 'ok\\377'"};
        c.TimeoutMs = 5000;
        return c;
      });
  EXPECT_EQ(Run(d, "return trellan.exec.run('nope').error"), "\"unknown command: nope\"");
  // The command is found but its program is refused, since a fresh policy holder allows nothing.
  EXPECT_EQ(Run(d, "return trellan.exec.run('echo').error"), "\"binary not in policy allowlist\"");
  // The Dispatcher shares this holder, so the new policy takes effect in the next run without
  // setting the Dispatcher up again.
  policy->Replace(TrellanPolicy{{}, {"/bin/sh"}});
  EXPECT_EQ(Run(d, "local r = trellan.exec.run('echo', {inputs = {msg = 'hi'}}) " + show),
            R"({"exitCode":2,"ok":true,"stderr":"err\n","stdout":"hi"})");
  // An argument of the wrong type raises, unlike the refusals above, which are returned in the
  // record.
  EXPECT_NE(Run(d, "return trellan.exec.run(42)").find("invalid"), std::string::npos);
  // Output that is not UTF-8 cannot be handed to the script: the call raises.
  EXPECT_NE(Run(d, "return trellan.exec.run('binary').ok").find("invalid"), std::string::npos);
}

// Each row publishes one payload and names the fields expected in the envelope. 'tru' starts like
// JSON, fails to decode and so stays text under "value", while a JSON object after a blank is not
// decoded at all. An empty table counts as an empty map, not as an empty sequence.
TEST_F(HostInterfaceTest, PublishPayloadForms) {
  Dispatcher d = Make();
  struct Case {
    const char* what;
    const char* call;
    const char* wantPayload;  // DebugString-free: the payload as JSON-ish text, "" for unset
  } cases[] = {
      {"no payload", "trellan.publish('t')", ""},
      {"text null", "trellan.publish('t', 'null')", ""},
      {"JSON object text", "trellan.publish('t', '{\"a\":1}')", "a=1"},
      {"plain text", "trellan.publish('t', 'hello')", "value=hello"},
      {"looks like JSON, is not", "trellan.publish('t', 'tru')", "value=tru"},
      {"blank before brace", "trellan.publish('t', ' {\"a\":1}')", "value= {\"a\":1}"},
      {"sequence", "trellan.publish('t', {1, 2})", "value=[1,2]"},
      {"integer", "trellan.publish('t', 42)", "value=42"},
      {"empty table", "trellan.publish('t', {})", "{}"},
      {"map", "trellan.publish('t', {x = 'y'})", "x=y"},
  };
  // Keeps an unset payload ("") apart from a set but empty one ("{}"). Protobuf map fields iterate
  // in no fixed order, so a row should expect at most one key. Numbers in a Struct are doubles,
  // and 42.0 prints as 42.
  auto render = [](const v1::EdgeAppEventEnvelope& e) -> std::string {
    if (!e.has_payload()) return "";
    if (e.payload().fields().empty()) return "{}";
    std::string out;
    for (const auto& [k, v] : e.payload().fields()) {
      out += k + "=";
      if (v.has_string_value()) out += v.string_value();
      else if (v.has_number_value()) out += fmt::format("{}", v.number_value());
      else if (v.has_list_value()) {
        out += "[";
        for (int i = 0; i < v.list_value().values_size(); ++i) {
          if (i) out += ",";
          // List elements are read as numbers; any other kind would print as 0.
          out += fmt::format("{}", v.list_value().values(i).number_value());
        }
        out += "]";
      }
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing err with nil inside the script turns it into a boolean, which has a place in the
    // list where a nil would not.
    EXPECT_EQ(Run(d, std::string("local ok, err = ") + c.call + " return {ok, err == nil}"), "[true,true]");
    auto sent = publisher_->Take();
    ASSERT_EQ(sent.size(), 1u);
    auto e = EventOf(sent[0]);
    EXPECT_EQ(e.edge_app_id(), "app-1");
    EXPECT_EQ(e.topic(), "t");
    // The time changes with each run, so only its UTC suffix is checked.
    EXPECT_TRUE(e.emitted_at().ends_with("Z"));
    EXPECT_EQ(render(e), c.wantPayload);
  }
}

TEST_F(HostInterfaceTest, PublishAndGraphQLFailSoftly) {
  Dispatcher d = Make();
  EXPECT_EQ(Run(d, "return {trellan.publish('', 1)}"), "[false,\"topic is required\"]");
  // A function nested in the payload cannot become a Struct value. That is found during
  // conversion, before anything is enqueued, and returned softly.
  EXPECT_EQ(Run(d, "local ok, e = trellan.publish('t', {f = function() end}) return {ok, e}"),
            "[false,\"invalid type: callback\"]");
  EXPECT_EQ(Run(d, "return {trellan.graphql('')}"), "[false,\"operation is required\"]");
  publisher_->fail = true;
  EXPECT_EQ(Run(d, "return {trellan.publish('t')}"), "[false,\"outbox full\"]");
  publisher_->fail = false;
  // Covers all the failures above at once: neither the rejected arguments nor the refused enqueue
  // left a record.
  EXPECT_TRUE(publisher_->Take().empty());

  Dispatcher none(nullptr, nullptr, base::Logger(), nullptr);
  EXPECT_EQ(Run(none, "return {trellan.publish('t')}"), "[false,\"publisher not configured\"]");
  EXPECT_EQ(Run(none, "return {trellan.graphql('q')}"), "[false,\"publisher not configured\"]");
  // An empty app id stands for a call outside any app, and publish refuses it before reaching the
  // working publisher.
  auto env = lua::testing::Env(d.RegisterFor("", "info", {}));
  EXPECT_EQ(lua::testing::RunText(env, "return {trellan.publish('t')}"),
            "[false,\"trellan.publish called outside a bundle handler\"]");
  // A wrong argument type is raised by the adapter, not reported softly.
  EXPECT_EQ(Run(d, "local ok = pcall(function() return trellan.publish({}) end) return ok"), "false");
}

TEST_F(HostInterfaceTest, GraphQLVariablesAreSetExactlyWhenGiven) {
  Dispatcher d = Make();
  // An empty table still counts as given, so the first call sets the variables field with no
  // entries and the second leaves it unset.
  EXPECT_EQ(Run(d, "trellan.graphql('mutation A', {}) trellan.graphql('query B') return 1"), "1");
  auto sent = publisher_->Take();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) EXPECT_EQ(s.kind, "edgeApp.graphql");
  v1::CloudBoundCast a, b;
  ASSERT_TRUE(a.ParseFromString(sent[0].payload));
  ASSERT_TRUE(b.ParseFromString(sent[1].payload));
  EXPECT_EQ(a.edge_app_graphql().operation(), "mutation A");
  EXPECT_TRUE(a.edge_app_graphql().has_variables());
  EXPECT_FALSE(b.edge_app_graphql().has_variables());
}

TEST_F(HostInterfaceTest, LogThresholdsAndEmitLog) {
  {
    Dispatcher d = Make();
    // Both records are written locally, since the app's threshold of "warning" limits only the
    // forwarding.
    EXPECT_EQ(Run(d, "trellan.log.info('quiet') trellan.log.error('loud', {code = 7}) return 1", "warning"), "1");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"level\":\"INFO\",\"msg\":\"quiet\",\"source\":\"bundle\",\"bundle\":\"app-1\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\"level\":\"ERROR\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"code\":7"), std::string::npos) << lines[1];
    auto sent = publisher_->Take();
    ASSERT_EQ(sent.size(), 1u);  // only the error passes "warning"
    v1::CloudBoundCall call;
    ASSERT_TRUE(call.ParseFromString(sent[0].payload));
    EXPECT_EQ(sent[0].kind, "edgeApp.log");
    EXPECT_EQ(call.edge_app_log().level(), "error");
    EXPECT_EQ(call.edge_app_log().message(), "loud");
    EXPECT_EQ(call.edge_app_log().attrs().fields().at("code").number_value(), 7);

    // "off": local lines only; EmitLog is forwarded whatever the app's level.
    EXPECT_EQ(Run(d, "trellan.log.error('x', {}) return 1", "off"), "1");
    EXPECT_TRUE(publisher_->Take().empty());
    EXPECT_EQ(Lines().size(), 1u);
    d.EmitLog("app-1", "error", "connection refused", {{"port", lua::HostValue("p1")}});
    sent = publisher_->Take();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(call.ParseFromString(sent[0].payload));
    EXPECT_EQ(call.edge_app_log().message(), "connection refused");
    // Drops the local line that EmitLog wrote, so that the count of three below starts from zero.
    Lines();

    // Empty attributes forward none; an unconvertible one is only warned about.
    EXPECT_EQ(Run(d, "trellan.log.warning('w', {}) trellan.log.error('f', {fn = function() end}) return 1", "debug"),
              "1");
    sent = publisher_->Take();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(call.ParseFromString(sent[0].payload));
    EXPECT_FALSE(call.edge_app_log().has_attrs());
    lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("trellan.log attrs marshal failed"), std::string::npos) << lines[2];
  }
}

// The rows run in order against one store, and each has its own environment, so a value can pass
// from row to row only through the store. An empty string reads back as a value, not as a missing
// key, and deleting a missing key succeeds.
TEST_F(HostInterfaceTest, StateFunctions) {
  Dispatcher d = Make();
  struct Case {
    const char* source;
    const char* want;
  } cases[] = {
      {"return {trellan.state.get('never') == nil}", "[true]"},
      {"local v, e = trellan.state.get('') return e", "\"key is required\""},
      {"trellan.state.set('k', '') local v, e = trellan.state.get('k') return {v, e == nil}", "[\"\",true]"},
      {"return {trellan.state.set('k', 'v2')}", "[true]"},
      {"return trellan.state.get('k')", "\"v2\""},
      {"return {trellan.state.delete('missing')}", "[true]"},
      {"local ok = pcall(function() return trellan.state.set('k', 5) end) return ok", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(d, c.source), c.want) << c.source;
  // Reads past the script interface to confirm the app id and key used for storage. It also shows
  // that the last row's rejected set of 5 left "v2" in place.
  EXPECT_EQ(state_->Get(base::Context::Background(), "app-1", "k").value(), std::optional<std::string>("v2"));
}

TEST_F(HostInterfaceTest, ConfigGetAndLoadLib) {
  ASSERT_TRUE(config_->WriteEdgeApp("app-1", {{"limit", lua::HostValue(5.0)}, {"name", lua::HostValue("x")}}).has_value());
  Dispatcher d = Make();
  // The stored 5.0 comes back as a float, which the rendered text marks as 5f; the default is used
  // only for the name that is not set.
  EXPECT_EQ(Run(d, "return {trellan.config.get('limit'), trellan.config.get('none', 'dflt')}"), "[5f,\"dflt\"]");
  EXPECT_EQ(Run(d, "return trellan.config.get('none', {a = 1}).a"), "1");
  EXPECT_EQ(Run(d, "return trellan.config.get('none') == nil"), "true");

  Dispatcher failing(publisher_, state_, logger_, std::make_shared<FailingConfigStore>());
  // A failed read gives the script its default, just as a missing name does. Only the log line
  // checked below tells the two apart.
  EXPECT_EQ(Run(failing, "return trellan.config.get('limit', 9)"), "9");
  auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"msg\":\"trellan.config.get failed\",\"bundle\":\"app-1\",\"name\":\"limit\""),
            std::string::npos)
      << lines.back();

  auto lib = lua::Compile("return {twice = function(x) return x * 2 end}").value();
  // The library's chunk returns a table, which loadLib hands to the script: twice(4) gives 8. The
  // name comes from the map passed to RegisterFor, not from the library itself.
  EXPECT_EQ(Run(d, "return trellan.loadLib('util').twice(4)", "info", {{"util", lib}}), "8");
  // An unknown library raises, so the result text is the error's kind and message rather than a
  // returned value.
  EXPECT_EQ(Run(d, "trellan.loadLib('nope')"), "moduleNotFound: library not found: nope");
}

TEST(Soft, KeepsContextEndsAndSoftensTheRest) {
  EXPECT_TRUE(Soft(base::ContextCanceled()).Is(base::ContextCanceled()));
  // The deadline must be recognised through a wrapping error too, or a run that timed out inside a
  // host call would carry on with a soft failure.
  EXPECT_TRUE(Soft(base::Error::Wrap("x", base::ContextDeadlineExceeded())).Is(base::ContextDeadlineExceeded()));
  std::string m;
  // SoftMessage returns true for a softened error and puts the text meant for the script into m.
  EXPECT_TRUE(lua::SoftMessage(Soft(base::Error("boom")), m));
  EXPECT_EQ(m, "boom");
}

}  // namespace
}  // namespace edgeapp
