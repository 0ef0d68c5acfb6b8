// Black-box tests of edge apps in the real controller: the fake platform
// pushes apps, invokes their functions over the link and records the events
// and log lines they send back; state and configuration live in the files a
// restart reads again.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/sqldb/testpeers.h"
#include "tests/fakeplatform/fake_platform.h"
#include "tests/fakeplatform/test_pki.h"
#include "internal/opcua/client.h"
#include "internal/opcua/nodeid.h"
#include "internal/opcua/testing.h"
#include "tests/modbus/modbus_peer.h"
#include "tests/mqtt/mosquitto_peer.h"
#include "tests/mqtt/ws_bridge.h"
#include "tests/snmp/snmpd_peer.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = tarnwick::trellan::v1;
namespace edgev1 = tarnwick::edge::v1;
using namespace std::chrono_literals;

// Default script for AddApp. The functions cover the shapes a result can take (a table, a bare
// number, nothing at all), and pub touches publishing, two log levels and stored state in one run.
// State is written with tostring, so what get returns as last is text. loop and grow have no end
// of their own and can be ended only from outside.
constexpr const char* kMessageScript = R"lua(
function exports.hello(p) return {greet = "hi " .. p.name} end
function exports.num() return 42 end
function exports.nothing() end
function exports.pub(p)
  assert(trellan.publish("readings", {v = p.v}))
  trellan.log.info("below the threshold")
  trellan.log.warning("forwarded", {v = p.v})
  assert(trellan.state.set("last", tostring(p.v)))
  return true
end
function exports.get()
  return {last = trellan.state.get("last"), greeting = trellan.config.get("greeting", "none")}
end
function exports.loop() while true do end end
function exports.grow() local t = {} while true do t[#t + 1] = string.rep("x", 1000) end end
function exports.version() return "v1" end
)lua";



// Fills in one app of an update. The returned pointer belongs to u and is used by the tests to add
// config, handlers, commands or devices before the push. The log level "warning" decides what
// reaches the platform: trellan.log.info stays below it, trellan.log.warning does not.
v1::ControllerConfigEdgeApp* AddApp(v1::ControllerConfigUpdate& u, const std::string& id, const std::string& version,
                                   const std::string& onMessage = kMessageScript) {
  auto* a = u.add_edge_apps();
  a->set_id(id);
  a->set_version(version);
  a->set_on_message(onMessage);
  a->set_log_level("warning");
  return a;
}

// Fixture around one fake platform and one controller process. A test usually calls Start, Push,
// Invoke and at last Stop; Start may follow Stop again, and since dir_ stays the same, the second
// process finds the files of the first. Calls from the controller are gathered in calls_ by the
// platform's responder while the test thread reads them, so both sides go through mu_.
class EdgeAppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Becomes PROGRAMDATA of the controller, whose own files then appear under
    // Tarnwick/AmblenTrellan in this folder. A fresh folder for each test keeps state and
    // configuration of one test out of the next.
    dir_ = testsupport::MakeTempDir("controller_edgeapp_");
    MakePlatform(false);
  }
  // A TLS platform demanding a client certificate: the controller then has
  // a client key, and keeps its configuration values in the encrypted file.
  void MakePlatform(bool tls) {
    // SetUp has already made a plain platform; a test that wants TLS calls this again with true,
    // which replaces it. That has to happen before Start, because Start takes the port, the URL
    // scheme and the certificate paths from what is set here.
    fakeplatform::Options o;
    if (tls) {
      // One CA issues both certificates: its PEM goes to the controller as the CA file for
      // checking the platform, and to the platform as the CA for client certificates. The CA
      // object itself is needed just while the two are issued.
      fakeplatform::TestCA ca("edge-app test CA");
      auto server = ca.Issue("platform");
      auto client = ca.Issue("controller");
      o.tls = true;
      o.cert_pem = server.cert_pem;
      o.key_pem = server.key_pem;
      o.client_ca_pem = ca.cert_pem();
      tlsEnv_ = {{"TLS_CA_CERT", fakeplatform::WriteFile(dir_ + "/ca.pem", ca.cert_pem())},
                 {"TLS_CLIENT_CERT", fakeplatform::WriteFile(dir_ + "/client.pem", client.cert_pem)},
                 {"TLS_CLIENT_KEY", fakeplatform::WriteFile(dir_ + "/client.key", client.key_pem)}};
    }
    platform_ = std::make_unique<fakeplatform::FakePlatform>(o);
    tls_ = tls;
    // The recorder is wrapped in AcknowledgeCalls, so each call is noted here while the answering
    // is left to the wrapper. The lock is needed because tests poll Calls and WaitCalls while
    // further calls come in.
    platform_->SetCallResponder(fakeplatform::AcknowledgeCalls([this](const v1::CloudBoundCall& req) {
      std::lock_guard lock(mu_);
      calls_.push_back(req);
    }));
  }
  // The process handle is let go before the folder the process was started on is deleted. A test
  // that ended with Stop has an empty handle here, and the reset then does nothing.
  void TearDown() override {
    controller_.reset();
    fs::remove_all(dir_);
  }

  // Starts the controller and returns once its log reports the connection and the platform has
  // counted it. The values in extra are written last and so win over the defaults set here, for
  // example LUA_MAX_EXECUTION_MS from kRoomyRuns or a TMPDIR of the test's own.
  void Start(std::map<std::string, std::string> extra = {}) {
    testsupport::ProcessOptions options;
    options.env["PROGRAMDATA"] = dir_;
    options.env["PLATFORM_URL"] = (tls_ ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(platform_->port());
    for (auto& [k, v] : tlsEnv_) options.env[k] = v;
    options.env["EDGE_WS_PATH"] = "/edge/v1";
    // The controller listens on a port of its own; a new free one is taken at each start, so a
    // restart does not depend on the previous port being released.
    options.env["PORT"] = std::to_string(testsupport::FreeTCPPort());
    options.env["HOST"] = "127.0.0.1";
    options.env["LOG_LEVEL"] = "debug";
    for (auto& [k, v] : extra) options.env[k] = v;
    // Read before the process exists. On a restart the platform may already have counted 1
    // connection, and the wait below then asks for 2; read later, the number could already include
    // the new connection and the wait would ask for one too many.
    const int before = platform_->connections();
    controller_ = std::make_unique<testsupport::RunningProcess>(CONTROLLER_BIN, std::vector<std::string>{}, options);
    startLines_.clear();
    bool connected = false;
    // The 20 s limit holds for a single line, not for the whole start. Lines read here are
    // consumed, so they are kept in startLines_, where StartLogged can look for messages written
    // before the connection.
    while (auto line = controller_->ReadLine(20s)) {
      startLines_.push_back(*line);
      if (line->find("\"msg\":\"edge ws connected\"") != std::string::npos) {
        connected = true;
        break;
      }
    }
    if (!connected) {
      std::string seen;
      for (const auto& l : startLines_) seen += l + "\n";
      // FAIL returns from Start alone, which is why Start is void, and the calling test carries
      // on. The message therefore holds the lines read so far and the head of stderr, so that the
      // cause shows up next to the failures that follow from it.
      FAIL() << "no connection; the controller wrote:\n" << seen << controller_->Wait(2s).err.substr(0, 4000);
    }
    ASSERT_TRUE(platform_->WaitForConnections(before + 1));
  }
  // Asks for an orderly end with SIGTERM and hands back the exit code, which the tests expect to
  // be 0. It needs a running controller. The result is taken before the handle is reset, and the
  // empty handle lets a test call Start again.
  int Stop() {
    controller_->Signal(SIGTERM);
    auto r = controller_->Wait(20s);
    controller_.reset();
    if (r.exit_code != 0) ADD_FAILURE() << r.err.substr(0, 4000);
    return r.exit_code;
  }
  // Pushes and waits for the reconciliation's summary line.
  std::string Push(const v1::ControllerConfigUpdate& u) {
    // The summary line is returned for the caller to check its counts. If none comes within 10 s,
    // the placeholder text holds no counts, so a caller that searches for "started":1 fails there;
    // a caller that ignores the return value learns nothing of it.
    platform_->SendConfig(u);
    auto line = controller_->WaitForLine("\"msg\":\"bundles reconciled\"", 10s);
    // An update's policy is applied right after its apps are reconciled.
    if (u.has_policy()) WaitForPolicy();
    return line.value_or("(no reconciliation)");
  }
  // Stands apart from Push for the test that sends its update itself in order to read other log
  // lines first. A missing line is recorded as a failure but does not end the test.
  void WaitForPolicy() {
    if (!controller_->WaitForLine("\"msg\":\"trellan policy updated\"", 10s)) ADD_FAILURE() << "policy not applied";
  }
  // drainOutput: read (and drop) the controller's output while waiting, for
  // a service still logging a lot: its log writes, the call's included,
  // block on a full pipe that nobody reads.
  edgev1::EdgeEnvelope Invoke(const std::string& app, const std::string& fn, const std::string& paramsJSON = "",
                              std::chrono::milliseconds timeout = 15s, bool drainOutput = false) {
    // Sends one function call to the app and waits for the platform to receive the answer. The
    // envelope comes back unjudged, because an answer may be a result or an error: Value and Error
    // unpack it and check which of the two it is.
    v1::ControllerBoundCall call;
    auto* inv = call.mutable_local_edge_app_invoke();
    inv->set_edge_app_id(app);
    inv->set_function(fn);
    if (!paramsJSON.empty()) {
      // {"name": "x"} or {"v": 7}: one member, text or number.
      auto colon = paramsJSON.find(':');
      // Cuts the one member out by position. With {"v":7} the key is the text from index 2 to the
      // next quote, v, and the value is what lies between the first colon and the closing brace,
      // 7, stored as a number. A text value has to start right after the colon, since its first
      // character decides the kind. Further colons, as in a URL, stay part of the value, and
      // escapes are not decoded.
      std::string key = paramsJSON.substr(2, paramsJSON.find('"', 2) - 2);
      std::string value = paramsJSON.substr(colon + 1, paramsJSON.size() - colon - 2);
      auto& f = (*inv->mutable_params()->mutable_fields())[key];
      if (value.front() == '"') f.set_string_value(value.substr(1, value.size() - 2));
      else f.set_number_value(std::stod(value));
    }
    // Ids start at 1 and keep rising through the whole test, also over a restart, so a late answer
    // to an earlier call cannot be taken for the answer to this one.
    const uint64_t id = ++nextID_;
    platform_->SendCall(id, call);
    std::optional<edgev1::EdgeEnvelope> answer;
    if (drainOutput) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      // Alternates between a 20 ms look for the answer and a round of reading output. The inner
      // loop ends at the first millisecond without a line; its cap of 1000 lines makes sure that
      // the answer and the deadline are looked at again even while lines keep pouring in. The
      // lines read here are gone for later waits.
      while (!(answer = platform_->WaitForAnswer(id, 20ms)) && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 1000 && controller_->ReadLine(1ms); ++i) {
        }
      }
    } else {
      answer = platform_->WaitForAnswer(id, timeout);
    }
    // Without an answer the test goes on with an empty envelope. That has neither result nor
    // error, so Value then fails with "no answer" and Error fails on its first check.
    EXPECT_TRUE(answer.has_value()) << fn;
    return answer.value_or(edgev1::EdgeEnvelope());
  }
  // Unpacks a successful answer. The response has no value when the Lua function returned nothing,
  // so has_value is itself something to test. The checks do not stop the test: after an error
  // answer the message is printed and an empty response is returned.
  v1::EdgeAppInvokeResponse Value(const edgev1::EdgeEnvelope& env) {
    EXPECT_TRUE(env.has_result()) << (env.has_error() ? env.error().message() : "no answer");
    v1::ControllerBoundResponse resp;
    EXPECT_TRUE(resp.ParseFromString(env.result().body()));
    return resp.local_edge_app_invoke();
  }
  // The counterpart of Value for a call that was refused or whose script failed. The tests see the
  // same code for each such case, so it is the message that tells them apart. A failure which the
  // script itself returns as a table or text is a result and goes through Value.
  std::string Error(const edgev1::EdgeEnvelope& env) {
    EXPECT_TRUE(env.has_error());
    EXPECT_EQ(env.error().code(), -32000);
    return env.error().message();
  }
  // Returns a copy, so callers can walk the list without holding the lock while new calls are
  // added. The list is not emptied during a test, not even by a restart; a count taken later
  // includes everything from before.
  std::vector<v1::CloudBoundCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits up to about 10 s (1000 rounds of 10 ms). Events and log records both count towards n,
  // and more than n is accepted, so a test that needs an exact number has to compare the size
  // itself afterwards.
  bool WaitCalls(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (Calls().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Looks only at the lines Start read, which end with the connection message. Something logged
  // after the connection is not found here and has to be waited for on controller_.
  bool StartLogged(std::string_view text) const {
    for (const auto& l : startLines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_;
  std::vector<std::string> startLines_;
  std::unique_ptr<fakeplatform::FakePlatform> platform_;
  // Set together with platform_ in MakePlatform; Start picks ws or wss by it.
  bool tls_ = false;
  // Stays empty with a plain platform, so Start then passes no certificate variables at all.
  std::map<std::string, std::string> tlsEnv_;
  // Empty before the first Start and after each Stop; Push, Invoke with draining and Stop need it
  // set.
  std::unique_ptr<testsupport::RunningProcess> controller_;
  uint64_t nextID_ = 0;
  // Guards calls_.
  std::mutex mu_;
  std::vector<v1::CloudBoundCall> calls_;
};

// A state write (a database commit) or a run of field-bus round trips can
// take longer on a busy machine than the default 50 ms a run may last;
// runaways are still stopped by their instruction and memory budgets.
const std::map<std::string, std::string> kRoomyRuns{{"LUA_MAX_EXECUTION_MS", "10000"}};

// Follows one app through the basic life of a call: the forms of a return value, an event and a
// log record on their way to the platform, stored state, two runaways, and calls to an app that
// does not exist. It runs with kRoomyRuns because pub writes state.
TEST_F(EdgeAppsTest, PushedAppAnswersPublishesLogsAndKeepsState) {
  Start(kRoomyRuns);
  v1::ControllerConfigUpdate u;
  AddApp(u, "a", "1");
  EXPECT_NE(Push(u).find("\"started\":1,\"restarted\":0,\"stopped\":0,\"failed\":0,\"total\":1"), std::string::npos);

  auto hello = Value(Invoke("a", "hello", R"({"name":"bob"})"));
  EXPECT_EQ(hello.value().fields().at("greet").string_value(), "hi bob");
  auto num = Value(Invoke("a", "num"));
  EXPECT_EQ(num.value().fields().at("value").number_value(), 42);  // {"value": v}
  // Three forms of return are told apart: a table arrives as its own fields, a bare number under
  // the key value, and no return leaves the response without a value.
  EXPECT_FALSE(Value(Invoke("a", "nothing")).has_value());

  ASSERT_TRUE(Value(Invoke("a", "pub", R"({"v":7})")).has_value());
  // pub publishes first, then logs info, then the warning. Had the info line been forwarded, it
  // would sit before the warning and turn up as calls[1], where the level and message checks would
  // catch it.
  ASSERT_TRUE(WaitCalls(2));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);  // the event and the warning; the info line stays local
  ASSERT_TRUE(calls[0].has_edge_app_event());
  EXPECT_EQ(calls[0].edge_app_event().edge_app_id(), "a");
  EXPECT_EQ(calls[0].edge_app_event().topic(), "readings");
  EXPECT_EQ(calls[0].edge_app_event().payload().fields().at("v").number_value(), 7);
  ASSERT_TRUE(calls[1].has_edge_app_log());
  EXPECT_EQ(calls[1].edge_app_log().level(), "warning");
  EXPECT_EQ(calls[1].edge_app_log().message(), "forwarded");
  EXPECT_EQ(calls[1].edge_app_log().attrs().fields().at("v").number_value(), 7);
  EXPECT_EQ(Value(Invoke("a", "get")).value().fields().at("last").string_value(), "7.0");  // numbers are floats

  // Runaway functions are stopped by their budgets; the app keeps serving.
  for (const char* fn : {"loop", "grow"}) {
    SCOPED_TRACE(fn);
    // Only the start of the message is compared, which names the app and the function; the rest
    // depends on what ended the run. Invoke waits 15 s, longer than the 10 s a run may last under
    // kRoomyRuns, so an answer is due even if the clock is what stops it.
    EXPECT_TRUE(Error(Invoke("a", fn)).starts_with(std::string("edgeApp \"a\" function \"") + fn + "\": lua exec"));
  }
  EXPECT_EQ(Value(Invoke("a", "hello", R"({"name":"again"})")).value().fields().at("greet").string_value(), "hi again");

  // An unknown id passes the check of the request and fails at the lookup, so the message names
  // app and function. An empty id is turned down before that and gets a bare text.
  EXPECT_EQ(Error(Invoke("zz", "hello")), "edgeApp \"zz\" function \"hello\": bundle not found: zz");
  EXPECT_EQ(Error(Invoke("", "hello")), "edge_app_id is required");
  EXPECT_EQ(Stop(), 0);
}

// Shows that the version decides what a push does to an app already running, and that one broken
// app does not hold back the others in the same update.
TEST_F(EdgeAppsTest, ReconcileByVersionAndFailuresStayWithTheirApp) {
  Start();
  v1::ControllerConfigUpdate first;
  AddApp(first, "a", "1");
  AddApp(first, "b", "1");
  // The same update twice: the first push starts both apps, the second finds both at the same
  // version and touches neither, while total still counts the 2 that run.
  Push(first);
  EXPECT_NE(Push(first).find("\"started\":0,\"restarted\":0,\"stopped\":0,\"failed\":0,\"total\":2"),
            std::string::npos);

  v1::ControllerConfigUpdate second;
  AddApp(second, "a", "2", "function exports.version() return 'v2' end");
  // The missing parenthesis makes this version fail to compile. The sums then are: a goes from 1
  // to 2 (restarted), c is new (started), b fails, and total is 2, for a and c. The old version of
  // b does not live on, as the call further down shows, and its end is counted as failed, not as
  // stopped.
  AddApp(second, "b", "2", "function exports.version( return 'broken' end");
  AddApp(second, "c", "1");
  EXPECT_NE(Push(second).find("\"started\":1,\"restarted\":1,\"stopped\":0,\"failed\":1,\"total\":2"),
            std::string::npos);
  EXPECT_EQ(Value(Invoke("a", "version")).value().fields().at("value").string_value(), "v2");
  EXPECT_EQ(Error(Invoke("b", "version")), "edgeApp \"b\" function \"version\": bundle not found: b");
  EXPECT_EQ(Value(Invoke("c", "version")).value().fields().at("value").string_value(), "v1");

  // An update is the full list of apps, not a change to it: one without any apps stops the 2 still
  // running.
  v1::ControllerConfigUpdate none;
  EXPECT_NE(Push(none).find("\"stopped\":2"), std::string::npos);
  EXPECT_EQ(Error(Invoke("a", "version")), "edgeApp \"a\" function \"version\": bundle not found: a");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(EdgeAppsTest, StateAndConfigurationSurviveARestart) {
  // Replaces the plain platform from SetUp, because the encrypted store is tied to the controller
  // having a client key.
  MakePlatform(true);
  const std::map<std::string, std::string> env = kRoomyRuns;
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "a", "1");
  (*a->mutable_config()->mutable_fields())["greeting"].set_string_value("hola-secret");
  // The update carries a policy so that the file gets a policy entry too, which the next start has
  // to load. It also makes Push wait for the policy line.
  u.mutable_policy()->add_allowed_io_paths(dir_);

  Start(env);
  EXPECT_TRUE(StartLogged("\"msg\":\"bundle config store opened (encrypted)\""));
  Push(u);
  ASSERT_TRUE(Value(Invoke("a", "pub", R"({"v":3})")).has_value());
  EXPECT_EQ(Value(Invoke("a", "get")).value().fields().at("greeting").string_value(), "hola-secret");
  // The controller has ended before its file is read, so the text below is not a half-written one.
  EXPECT_EQ(Stop(), 0);

  const std::string cfgPath = dir_ + "/Tarnwick/AmblenTrellan/edge-app-config.json";
  std::stringstream text;
  // Reads the whole file at once. If it were missing, the text would be empty and the search for
  // hola-secret would pass by itself; the two checks for the format and the policy entry rule that
  // out.
  text << std::ifstream(cfgPath).rdbuf();
  EXPECT_NE(text.str().find("\"format\": \"v2\""), std::string::npos);
  EXPECT_NE(text.str().find("\"policy\": "), std::string::npos);
  EXPECT_EQ(text.str().find("hola-secret"), std::string::npos);  // sealed

  // A write that a kill cut short left its temp file: the next start
  // removes it, and only it.
  const std::string stale = dir_ + "/Tarnwick/AmblenTrellan/.bundle-config-4242.tmp";
  const std::string notOurs = dir_ + "/Tarnwick/AmblenTrellan/notes.tmp";
  std::ofstream(stale) << "{\"format\": \"v2\"";
  std::ofstream(notOurs) << "keep";
  Start(env);
  EXPECT_FALSE(StartLogged("policy load failed"));  // the pushed policy is in force again
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(notOurs));
  // pub is not called in this run, so last = "3.0" can come only from the state written before the
  // restart. The app keeps its version 1, and the state is still there after the new push.
  Push(u);
  auto got = Value(Invoke("a", "get")).value();
  EXPECT_EQ(got.fields().at("last").string_value(), "3.0");
  EXPECT_EQ(got.fields().at("greeting").string_value(), "hola-secret");
  EXPECT_EQ(Stop(), 0);
}

// Commands and SQL queries of a pushed app: the programs the policy allows,
// run with their inputs and outputs in a private folder, and queries against
// a SQLite file and a PostgreSQL server started here.
constexpr const char* kExecSQLScript = R"lua(
function exports.echo(p)
  return trellan.exec.run("echo", {inputs = {msg = p.msg}, outputs = {"out", "undeclared"}})
end
function exports.args() return trellan.exec.run("args").stdout end
function exports.big()
  local r = trellan.exec.run("big")
  return {n = #r.stdout, t = r.stdoutTruncated, ok = r.ok, code = r.exitCode}
end
function exports.slow() return trellan.exec.run("slow") end
function exports.denied() return trellan.exec.run("denied") end
function exports.unknown() return trellan.exec.run("nope") end
function exports.badin() return trellan.exec.run("echo", {inputs = {[".."] = "x"}}) end
function exports.lite(p)
  local r = trellan.sql.query({adapter = "sqlite", url = p.url, create = true,
                               query = "create table if not exists t(n integer, s text)"})
  if not r.ok then return r end
  r = trellan.sql.query({adapter = "sqlite", url = p.url, query = "insert into t values (?, ?)",
                         bindings = {7, "seven"}})
  if not r.ok then return r end
  return trellan.sql.query({adapter = "sqlite", url = p.url, query = "select n, s, null as z from t"})
end
function exports.missing(p) return trellan.sql.query({adapter = "sqlite", url = p.url, query = "select 1"}) end
function exports.attach(p)
  return trellan.sql.query({adapter = "sqlite", url = p.url, query = "attach '" .. p.url .. "-x' as x"})
end
function exports.pg()
  return trellan.sql.query({adapter = "postgres", connection = "pg", query =
    "select $1::int + 1 as n, 'x'::text as s, timestamptz '2024-05-01 12:30:45.5+02' as at", bindings = {41}})
end
)lua";

// Declares one command of an app. Each entry of args becomes one argument of the program, with no
// shell in between. An output file must be declared here before a script can get it back, and the
// timeout has to lie within 100..600000 ms, or the app fails to start.
void AddCommand(v1::ControllerConfigEdgeApp* a, const std::string& name, const std::string& path,
                std::vector<std::string> args, int timeoutMs = 5000, std::vector<std::string> outputs = {}) {
  auto* c = a->add_commands();
  c->set_name(name);
  c->set_path(path);
  for (auto& x : args) c->add_args(x);
  for (auto& o : outputs) c->add_output_files(o);
  c->set_timeout_ms(timeoutMs);
}

// Reads the process state from /proc, so it works on Linux only. In "42 (sh) S 1" the last ) is at
// index 6 and the state letter at 8; the last one is searched for because the name in brackets may
// itself contain a bracket. A zombie counts as dead, since it merely waits to be collected. No
// such process gives an empty text, and the npos check comes first so that adding 2 cannot wrap.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST_F(EdgeAppsTest, CommandsAndSQLQueries) {
  auto& pg = sqldb::testpeers::PostgresServer::Shared();
  // Two folders with different roles: tmp is the controller's TMPDIR, where the work folders of
  // commands are made, and data is the one folder the policy opens for SQLite files. Each is
  // checked separately below.
  const std::string tmp = dir_ + "/tmp";
  const std::string data = dir_ + "/data";
  fs::create_directories(tmp);
  fs::create_directories(data);
  Start({{"TMPDIR", tmp}, {"LUA_MAX_EXECUTION_MS", "10000"}});

  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "x", "1", kExecSQLScript);
  (*a->mutable_config()->mutable_fields())["pg"].set_string_value(pg.DSN());
  // In sh -c the word after the script is $0, so ${msg} becomes $1 and ${out} becomes $2. Both are
  // replaced by paths of files in the work folder: cat prints the input, printf fills the output
  // file, and stderr reports the TMPDIR the command was given. One run thus covers all three ways
  // back to the script.
  AddCommand(a, "echo", "/bin/sh", {"-c", "cat \"$1\"; printf done > \"$2\"; echo \"$TMPDIR\" >&2", "sh", "${msg}", "${out}"},
             5000, {"out"});
  // printf repeats its format for each argument, so the result shows in brackets exactly what
  // arrived: spaces, quotes, a line break, $HOME and $(id) untouched, and the empty argument still
  // there as []. Only the form ${name}, as in the command above, is replaced.
  AddCommand(a, "args", "/usr/bin/printf", {"[%s]", "a b", "\"q\" 'q'", "line\nbreak", "$ {not} {x} $x $(id)", "$HOME", ""});
  // Writes 2097152 bytes, twice what the script gets back: stdout is cut at 1048576 and marked as
  // truncated. The exit code 0 shows that the program could still write all its output and was not
  // cut off by a closed pipe.
  AddCommand(a, "big", "/usr/bin/head", {"-c", "2097152", "/dev/zero"});
  // The shell starts a second sleep in the background, prints its process id and then sleeps
  // itself, far beyond the 300 ms. Ending just the shell would leave the background process
  // running with stdout still open, so the test checks that this one is gone as well.
  AddCommand(a, "slow", "/bin/sh", {"-c", "sleep 30 & echo $!; sleep 30"}, 300);
  // The app declares this command but the policy below does not list its program. That does not
  // keep the app from starting; the refusal comes when the script runs the command.
  AddCommand(a, "denied", "/usr/bin/id", {});
  u.mutable_policy()->add_allowed_exec_binaries("/bin/sh");
  u.mutable_policy()->add_allowed_exec_binaries("/usr/bin/printf");
  u.mutable_policy()->add_allowed_exec_binaries("/usr/bin/head");
  u.mutable_policy()->add_allowed_io_paths(data);
  // An app whose command cannot run fails as a whole.
  auto* bad = AddApp(u, "bad", "1");
  // 50 ms is below the lower limit of 100, so this app is refused when it is compiled, while the
  // app x in the same update starts.
  AddCommand(bad, "quick", "/bin/true", {}, 50);
  // Sent directly and not through Push, because the compile failure is logged before the summary.
  // The lines are awaited in the order they are written: failure, summary, policy.
  platform_->SendConfig(u);
  auto failed = controller_->WaitForLine("\"msg\":\"bundle compile failed\"", 10s);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find(R"(exec command \"quick\": timeoutMs must be 100..600000 (got 50))"), std::string::npos);
  auto summary = controller_->WaitForLine("\"msg\":\"bundles reconciled\"", 10s);
  EXPECT_NE(summary.value_or("").find("\"started\":1,\"restarted\":0,\"stopped\":0,\"failed\":1"), std::string::npos);
  WaitForPolicy();

  auto echo = Value(Invoke("x", "echo", R"({"msg":"hello"})")).value().fields();
  EXPECT_TRUE(echo.at("ok").bool_value());
  EXPECT_EQ(echo.at("exitCode").number_value(), 0);
  EXPECT_EQ(echo.at("stdout").string_value(), "hello");
  EXPECT_TRUE(echo.at("stderr").string_value().starts_with(tmp + "/bundle-exec/"));
  EXPECT_EQ(echo.at("outputs").struct_value().fields().at("out").string_value(), "done");
  // The script asked for out and undeclared; only the one the command declares comes back, and the
  // other is left out without making the run fail.
  EXPECT_EQ(echo.at("outputs").struct_value().fields().size(), 1u);
  // The key is absent in a normal run, not false, so a script can test it as it stands.
  EXPECT_FALSE(echo.contains("timedOut"));

  EXPECT_EQ(Value(Invoke("x", "args")).value().fields().at("value").string_value(),
            "[a b][\"q\" 'q'][line\nbreak][$ {not} {x} $x $(id)][$HOME][]");
  auto big = Value(Invoke("x", "big")).value().fields();
  EXPECT_EQ(big.at("n").number_value(), 1048576);
  EXPECT_TRUE(big.at("t").bool_value());
  EXPECT_EQ(big.at("code").number_value(), 0);

  auto slow = Value(Invoke("x", "slow")).value().fields();
  // ok is true although the run was cut off: it says that the command could be run, and timedOut
  // and error tell how it ended. The refused commands further down have ok = false. The output
  // written before the timeout is kept, which is how the process id gets here.
  EXPECT_TRUE(slow.at("ok").bool_value());
  EXPECT_TRUE(slow.at("timedOut").bool_value());
  EXPECT_EQ(slow.at("error").string_value(), "timeout");
  const pid_t daemon = static_cast<pid_t>(std::stol(slow.at("stdout").string_value()));
  // The end of a signalled process is not immediate, so up to about 2 s are allowed before the
  // check.
  for (int i = 0; i < 200 && Alive(daemon); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(daemon));

  // These refusals come back to the script as a table with ok = false and a reason, not as a Lua
  // error; that is why they are read with Value. The input named ".." is turned away because the
  // name becomes a file name in the work folder.
  for (auto [fn, want] : {std::pair{"denied", "binary not in policy allowlist"}, {"unknown", "unknown command: nope"},
                          {"badin", "write input \"..\": input name is not a plain file name"}}) {
    SCOPED_TRACE(fn);
    auto r = Value(Invoke("x", fn)).value().fields();
    EXPECT_FALSE(r.at("ok").bool_value());
    EXPECT_EQ(r.at("error").string_value(), want);
  }
  EXPECT_TRUE(fs::is_empty(tmp + "/bundle-exec"));  // every work folder is gone

  // SQLite: a file inside the allowed folder, created on demand.
  const std::string db = data + "/plant.db";
  auto lite = Value(Invoke("x", "lite", R"({"url":")" + db + R"("})")).value().fields();
  ASSERT_TRUE(lite.at("ok").bool_value()) << lite.at("err").string_value();
  // The script makes the table, inserts one row and selects. The file is new, so there is exactly
  // one row; a second call of lite on the same file would add another.
  ASSERT_EQ(lite.at("rows").list_value().values_size(), 1);
  auto row = lite.at("rows").list_value().values(0).struct_value().fields();
  EXPECT_EQ(row.at("n").number_value(), 7);
  EXPECT_EQ(row.at("s").string_value(), "seven");
  // A NULL leaves no key in the row, as a Lua table cannot hold nil. The column is still named in
  // columns, at index 2, which is how a script can tell a NULL from a column that was not
  // selected.
  EXPECT_FALSE(row.contains("z"));
  EXPECT_EQ(lite.at("columns").list_value().values(2).string_value(), "z");
  EXPECT_TRUE(lite.contains("executionMs"));

  const std::string absent = data + "/absent.db";
  EXPECT_EQ(Value(Invoke("x", "missing", R"({"url":")" + absent + R"("})")).value().fields().at("err").string_value(),
            "sqlite database not found at \"" + absent + "\" (pass create = true to create it)");
  // The controller's own state database exists and the process can open it, yet it lies outside
  // data. So it is the policy that refuses it here, not a missing file, and create = true in the
  // script does not change that.
  const std::string own = dir_ + "/Tarnwick/AmblenTrellan/edge-app-state.sqlite3";
  auto outside = Value(Invoke("x", "lite", R"({"url":")" + own + R"("})")).value().fields();
  EXPECT_FALSE(outside.at("ok").bool_value());
  EXPECT_EQ(outside.at("err").string_value(),
            "sqlite path \"" + own + "\": path not in policy allowlist: " + own);
  // The main path is allowed in this query; the second file is named inside the SQL text, where a
  // check of url does not see it. The query has to fail, and the next line makes sure that no file
  // was created on the way.
  EXPECT_TRUE(Value(Invoke("x", "attach", R"({"url":")" + db + R"("})")).value().fields().at("err").string_value()
                  .starts_with("query failed: "));
  EXPECT_FALSE(fs::exists(db + "-x"));

  // PostgreSQL through a named connection.
  auto pgr = Value(Invoke("x", "pg")).value().fields();
  ASSERT_TRUE(pgr.at("ok").bool_value()) << pgr.at("err").string_value();
  auto pgrow = pgr.at("rows").list_value().values(0).struct_value().fields();
  EXPECT_EQ(pgrow.at("n").number_value(), 42);
  EXPECT_EQ(pgrow.at("s").string_value(), "x");
  const std::string at = pgrow.at("at").string_value();  // RFC 3339, whole seconds, the session's offset
  EXPECT_TRUE(at == "2024-05-01T10:30:45Z" || (at.starts_with("2024-05-01T") && at.find('.') == std::string::npos))
      << at;
  EXPECT_EQ(Stop(), 0);
}

// Two kinds of damage to the stored file: well-formed JSON whose policy cannot be decrypted, and
// text that is not JSON. In both the controller has to start and connect, with everything denied
// until the platform pushes.
TEST_F(EdgeAppsTest, TamperedConfigurationFileGivesDefaultDenyNotACrash) {
  MakePlatform(true);
  // The controller has not run yet, so its folder is made by hand to have the file there before
  // the first start.
  fs::create_directories(dir_ + "/Tarnwick/AmblenTrellan");
  std::ofstream(dir_ + "/Tarnwick/AmblenTrellan/edge-app-config.json")
      << R"({"format":"v2","config":{},"policy":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";
  Start();
  EXPECT_TRUE(StartLogged("\"msg\":\"policy load failed; running default-deny until cloud pushes\",\"error\":\"decrypt policy: "));
  v1::ControllerConfigUpdate u;
  AddApp(u, "a", "1");
  // The stored policy is lost, but the file can still be written, so the app starts and runs as
  // usual.
  EXPECT_NE(Push(u).find("\"failed\":0"), std::string::npos);
  EXPECT_EQ(Value(Invoke("a", "version")).value().fields().at("value").string_value(), "v1");
  EXPECT_EQ(Stop(), 0);

  // The second round differs just in the file; the pushed update is the same u. Here the app fails
  // and is not there for calls, while the controller itself still ends with 0.
  std::ofstream(dir_ + "/Tarnwick/AmblenTrellan/edge-app-config.json", std::ios::trunc) << "{not json";
  Start();
  EXPECT_TRUE(StartLogged("policy load failed; running default-deny until cloud pushes"));
  EXPECT_NE(Push(u).find("\"failed\":1"), std::string::npos);  // the values cannot be stored
  EXPECT_EQ(Error(Invoke("a", "version")), "edgeApp \"a\" function \"version\": bundle not found: a");
  EXPECT_EQ(Stop(), 0);
}

// ---- Modbus ports: readings of real servers reach the app's handler ----

constexpr const char* kModbusScript = R"lua(
function exports.rw()
  local okf, f = trellan.modbus.read("tcp", "plc", "holding", 0, 2, "float32")
  local okr, raw = trellan.modbus.read("tcp", "plc", "holding", 0, 2)
  local okc, coils = trellan.modbus.read("serial", "plc", "coils", 0, 8)
  assert(trellan.modbus.write("rtutcp", "plc", "holding", 40, {7, 8}))
  assert(trellan.modbus.write("rtutcp", "plc", "holding", 42, 3.0))
  assert(trellan.modbus.write("serial", "plc", "coils", 50, true))
  local okb, back = trellan.modbus.read("rtutcp", "plc", "holding", 40, 3)
  local okbit, bit = trellan.modbus.read("serial", "plc", "coils", 50, 1, "bool")
  local _, e1 = trellan.modbus.write("tcp", "plc", "holding", 40, 65536)
  local _, e2 = trellan.modbus.read("nope", "plc", "holding", 0, 1)
  local _, e3 = trellan.modbus.write("tcp", "plc", "input", 0, 1)
  local _, e4 = trellan.modbus.read("tcp", "plc", "holding", 0, 1, "uint32")
  local _, e5 = trellan.modbus.write("tcp", "plc", "coils", 0, {true, 1})
  local _, e6 = trellan.modbus.read("tcp", "other", "holding", 0, 1)
  local _, e7 = trellan.modbus.read("tcp", "plc", "holding", 500, 1)
  return {f = f, raw = raw, coils = #coils, c0 = coils[1], back = back, bit = bit,
          e1 = e1, e2 = e2, e3 = e3, e4 = e4, e5 = e5, e6 = e6, e7 = e7}
end
)lua";

// Adds a port with one slave and one poll group that holds five reads. where is a serial path for
// rtu and a host for the other transports; with port left at 0 no port is set, and where may then
// carry it as host:port. temp has to stay the first read: HasValues looks for it, and another test
// deletes the four behind it.
v1::ControllerConfigModbusPort* AddPort(v1::ControllerConfigEdgeApp* a, const std::string& name,
                                       const std::string& transport, const std::string& where, int port = 0) {
  auto* p = a->add_modbus();
  p->set_name(name);
  p->set_transport(transport);
  if (transport == "rtu") p->set_serial_path(where);
  else p->set_host(where);
  if (port) p->set_port(port);
  auto* slave = p->add_slaves();
  slave->set_name("plc");
  slave->set_unit_id(1);
  auto* g = slave->add_poll_groups();
  g->set_name("fast");
  g->set_interval_ms(200);
  g->set_handler("onRead");
  auto read = [g](const char* label, const char* fn, int addr, int qty, const char* type) {
    auto* r = g->add_reads();
    r->set_label(label);
    r->set_function(fn);
    r->set_address(addr);
    r->set_quantity(qty);
    r->set_type(type);
    return r;
  };
  // The reads cover a value over two registers, a signed one with a scale (a raw -1 gives -0.1),
  // an unsigned one from the input registers, a single bit, and an address the server does not
  // have. The last makes each poll partly fail, so that values and errors appear side by side.
  read("temp", "holding", 0, 2, "float32");
  read("neg", "holding", 2, 1, "int16")->set_scale(0.1);
  read("count", "input", 0, 2, "uint32");
  read("run", "discrete", 0, 1, "");
  read("missing", "holding", 500, 1, "");
  return p;
}

// Helpers on top of the recorded calls. They rely on the handler in the pushed app publishing its
// params under the topic modbus; without that line in the script nothing is found here. The OPC UA
// and SNMP fixtures build on this class too and use LogRecords.
class ModbusAppsTest : public EdgeAppsTest {
 protected:
  // The platform's events from the app's handler, for one port.
  std::vector<google::protobuf::Struct> Readings(const std::string& port) {
    std::vector<google::protobuf::Struct> out;
    for (const auto& c : Calls()) {
      if (c.has_edge_app_event() && c.edge_app_event().topic() == "modbus" &&
          c.edge_app_event().payload().fields().at("port").string_value() == port) {
        out.push_back(c.edge_app_event().payload());
      }
    }
    return out;
  }
  // Waits for a reading of the port that pred accepts.
  std::optional<google::protobuf::Struct> WaitReading(const std::string& port,
                                                      const std::function<bool(const google::protobuf::Struct&)>& pred,
                                                      std::chrono::milliseconds within) {
    // Each round goes through all readings from the start of the test, so the oldest match is
    // returned, and one that came in before the call counts as well. Some callers ignore the
    // reading handed to pred and look at the whole list; for that to be asked at all, at least one
    // reading must be there.
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& r : Readings(port)) {
        if (pred(r)) return r;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // Finds log records that reached the platform, not lines of the controller's own log. The tests
  // use the difference: a retry may be logged locally each time and still be sent up just once.
  std::vector<v1::CloudBoundCall> LogRecords(const std::string& message) {
    std::vector<v1::CloudBoundCall> out;
    for (const auto& c : Calls()) {
      if (c.has_edge_app_log() && c.edge_app_log().message() == message) out.push_back(c);
    }
    return out;
  }
};

bool HasValues(const google::protobuf::Struct& r) { return r.fields().at("values").struct_value().fields().contains("temp"); }
// True when no read of the poll succeeded. In a group that has a single read, that means the
// device did not deliver.
bool HasNoValues(const google::protobuf::Struct& r) {
  return r.fields().at("values").struct_value().fields().empty();
}

TEST_F(ModbusAppsTest, ReadingsOfEveryTransportReachTheHandlerAndScriptsReadAndWrite) {
  const auto tcpPort = testsupport::FreeTCPPort();
  const auto rtuPort = testsupport::FreeTCPPort();
  testsupport::ModbusServer tcp("tcp", std::to_string(tcpPort));
  testsupport::ModbusServer rtu("rtuovertcp", std::to_string(rtuPort));
  // Two linked serial ends take the place of a cable: the server opens b, the controller gets a.
  testsupport::SerialPair pair(dir_);
  ASSERT_TRUE(pair.ready());
  testsupport::ModbusServer serial("serial", pair.b());
  ASSERT_TRUE(tcp.ready() && rtu.ready() && serial.ready());

  Start(kRoomyRuns);
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant-a", "1", kModbusScript);
  (*a->mutable_handlers())["onRead"] = "assert(trellan.publish('modbus', params))";
  AddPort(a, "tcp", "tcp", "127.0.0.1", tcpPort);
  // Here the port is part of the host text, while the tcp port above passes it as a number; both
  // forms have to work.
  AddPort(a, "rtutcp", "rtuovertcp", "127.0.0.1:" + std::to_string(rtuPort));
  AddPort(a, "serial", "rtu", pair.a());
  EXPECT_NE(Push(u).find("\"started\":1,\"restarted\":0,\"stopped\":0,\"failed\":0"), std::string::npos);

  for (const char* port : {"tcp", "rtutcp", "serial"}) {
    SCOPED_TRACE(port);
    auto r = WaitReading(port, HasValues, 5s);
    ASSERT_TRUE(r);
    const auto& f = r->fields();
    EXPECT_EQ(f.at("slave").string_value(), "plc");
    EXPECT_EQ(f.at("group").string_value(), "fast");
    const auto& values = f.at("values").struct_value().fields();
    EXPECT_EQ(values.at("temp").number_value(), 12.5);
    // The scaled value is a product with 0.1, which has no exact binary form, so it is compared
    // within a tolerance. The 12.5 above is exact and can be compared directly.
    EXPECT_NEAR(values.at("neg").number_value(), -0.1, 1e-12);
    EXPECT_EQ(values.at("count").number_value(), 100);
    EXPECT_TRUE(values.at("run").bool_value());
    // A read that fails shows up under its label in errors and has no entry in values; the other
    // reads of the same group are delivered all the same.
    EXPECT_FALSE(values.contains("missing"));
    EXPECT_EQ(f.at("errors").struct_value().fields().at("missing").string_value(),
              "modbus: exception 2 (illegal data address)");
    const std::string ts = f.at("timestamp").string_value();
    EXPECT_TRUE(ts.size() >= 20 && ts[4] == '-' && ts[10] == 'T' && ts.back() == 'Z') << ts;
  }
  // Polls go on at the interval.
  EXPECT_TRUE(WaitReading("tcp", [&](const auto&) { return Readings("tcp").size() >= 4; }, 3s));

  auto rw = Value(Invoke("plant-a", "rw")).value().fields();
  EXPECT_EQ(rw.at("f").number_value(), 12.5);
  ASSERT_EQ(rw.at("raw").list_value().values_size(), 2);
  // 12.5 as a 32-bit float is 0x41480000. The first register holds 0x4148, so the high word comes
  // first, and the float32 read of the same two registers gives 12.5 again.
  EXPECT_EQ(rw.at("raw").list_value().values(0).number_value(), 0x4148);
  EXPECT_EQ(rw.at("coils").number_value(), 8);
  EXPECT_TRUE(rw.at("c0").bool_value());
  ASSERT_EQ(rw.at("back").list_value().values_size(), 3);
  // The script wrote {7, 8} at 40 and the single number 3.0 at 42, then read three registers from
  // 40. The 3.0 was taken as the integer 3, because it has no fractional part.
  EXPECT_EQ(rw.at("back").list_value().values(0).number_value(), 7);
  EXPECT_EQ(rw.at("back").list_value().values(1).number_value(), 8);
  EXPECT_EQ(rw.at("back").list_value().values(2).number_value(), 3);
  EXPECT_TRUE(rw.at("bit").bool_value());
  // e1 to e6 are turned down by the controller: 65536 is one above what a register holds, input
  // registers cannot be written, a uint32 needs 2 registers and 1 was asked for, and a list of
  // coils may not mix in a number. e7 is different: the request goes out and the device answers
  // with an exception.
  EXPECT_EQ(rw.at("e1").string_value(), "modbus write: holding values must be integers in 0..65535");
  EXPECT_EQ(rw.at("e2").string_value(), "unknown modbus port: nope");
  EXPECT_EQ(rw.at("e3").string_value(), "modbus write function must be 'holding' or 'coils' (got input)");
  EXPECT_EQ(rw.at("e4").string_value(), "expected 2 registers, got 1");
  EXPECT_EQ(rw.at("e5").string_value(), "modbus write: coil values must be bools");
  EXPECT_EQ(rw.at("e6").string_value(), "unknown modbus slave: other");
  EXPECT_EQ(rw.at("e7").string_value(), "modbus: exception 2 (illegal data address)");

  // A port of another app is out of reach; removing the app stops its ports.
  v1::ControllerConfigUpdate none;
  EXPECT_NE(Push(none).find("\"stopped\":1"), std::string::npos);
  const size_t before = Readings("tcp").size();
  std::this_thread::sleep_for(600ms);
  EXPECT_LE(Readings("tcp").size(), before + 1);  // at most one already on its way
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ModbusAppsTest, ADeviceAwayAtStartOrLaterIsReportedOnceAndReadAgainWhenBack) {
  // Nothing listens on this port yet, so the first connection attempts are refused. The server is
  // started on the same number later.
  const auto port = testsupport::FreeTCPPort();
  Start();
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant-b", "1", R"lua(
function exports.probe() local ok, e = trellan.modbus.read("tcp", "plc", "holding", 0, 1) return {ok = ok, e = e} end
)lua");
  (*a->mutable_handlers())["onRead"] = "assert(trellan.publish('modbus', params))";
  AddPort(a, "tcp", "tcp", "127.0.0.1", port);
  // Leaves just temp. With one read in the group, a device that is gone gives a reading without
  // any values, which is what HasNoValues waits for.
  a->mutable_modbus(0)->mutable_slaves(0)->mutable_poll_groups(0)->mutable_reads()->DeleteSubrange(1, 4);
  // Validation failures fail the app with the rule's text.
  v1::ControllerConfigUpdate bad = u;
  // One above 247, the highest unit id of Modbus. The change is made on a copy, so u remains valid
  // for the next push.
  bad.mutable_edge_apps(0)->mutable_modbus(0)->mutable_slaves(0)->set_unit_id(248);
  EXPECT_NE(Push(bad).find("\"failed\":1"), std::string::npos);

  // Same id and version as the push that failed. The app is started nevertheless, so a failed
  // attempt does not count as that version running.
  EXPECT_NE(Push(u).find("\"started\":1"), std::string::npos);
  ASSERT_TRUE(controller_->WaitForLine("\"msg\":\"modbus open failed\"", 5s));
  ASSERT_TRUE(WaitCalls(1));
  auto probe = Value(Invoke("plant-b", "probe")).value().fields();  // not open: not there for scripts
  EXPECT_FALSE(probe.at("ok").bool_value());
  EXPECT_EQ(probe.at("e").string_value(), "unknown modbus port: tcp");

  testsupport::ModbusServer server("tcp", std::to_string(port));  // comes up within the 5 s retry
  ASSERT_TRUE(server.ready());
  // The 8 s leave room for one full retry interval of 5 s and the first poll after it.
  ASSERT_TRUE(WaitReading("tcp", HasValues, 8s));
  auto opens = LogRecords("modbus open failed");
  ASSERT_EQ(opens.size(), 1u);  // one record for the whole streak
  EXPECT_EQ(opens[0].edge_app_log().edge_app_id(), "plant-b");
  EXPECT_EQ(opens[0].edge_app_log().level(), "error");
  EXPECT_EQ(opens[0].edge_app_log().attrs().fields().at("port").string_value(), "tcp");
  EXPECT_NE(opens[0].edge_app_log().attrs().fields().at("error").string_value().find("Connection refused"),
            std::string::npos);

  // From here on the connection breaks while polling, which is another path than being away at the
  // start: the handler still gets readings, with the reason under errors.
  server.Stop();  // goes away: readings carry the error, the platform hears once
  auto failed = WaitReading("tcp", HasNoValues, 3s);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->fields().at("errors").struct_value().fields().at("temp").string_value().empty());
  // The reopen is refused: the second streak's one record.
  for (int i = 0; i < 300 && LogRecords("modbus open failed").size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(LogRecords("modbus open failed").size(), 2u);
  ASSERT_TRUE(server.Start());
  // WaitReading would accept the readings from before the outage. So the condition looks at the
  // newest reading and asks for more than there were when the server came back.
  const size_t seen = Readings("tcp").size();
  ASSERT_TRUE(WaitReading("tcp", [&](const auto&) {
    auto all = Readings("tcp");
    return all.size() > seen && HasValues(all.back());
  }, 8s));
  EXPECT_EQ(Stop(), 0);
}

// ---- OPC UA endpoints: data changes of a real server reach the app's handler ----

constexpr const char* kOPCUAScript = R"lua(
function exports.rw()
  local okw, ew = trellan.opcua.write("plc", "ns=1;s=Int32", {type = "Int32", value = 42})
  local okd = trellan.opcua.write("plc", "ns=1;s=Double", 7)
  local okc, out = trellan.opcua.call("plc", "ns=1;s=Test", "ns=1;s=Add", 2, {type = "Double", value = 3.5})
  local _, e1 = trellan.opcua.write("nope", "ns=1;s=Int32", 1)
  local _, e2 = trellan.opcua.write("plc", "ns=1;s=Int32", {type = "int32", value = 1})
  local _, e3 = trellan.opcua.write("plc", "ns=1;s=Int32", {1, 2, 3})
  local _, e4 = trellan.opcua.call("plc", "ns=1;s=Test", "ns=1;s=Add", 1, nil)
  local _, e5 = trellan.opcua.write("plc", "ns=1;s=ReadOnly", {type = "Int32", value = 1})
  local _, e6 = trellan.opcua.call("plc", "ns=x", "ns=1;s=Add")
  local _, e7 = trellan.opcua.write("plc", "", 1)
  return {okw = okw, ew = ew, okd = okd, okc = okc, sum = out and out[1], text = out and out[2],
          e1 = e1, e2 = e2, e3 = e3, e4 = e4, e5 = e5, e6 = e6, e7 = e7}
end
)lua";

// Takes LogRecords from the class above and adds the same kind of search for data changes, which
// the pushed handlers publish under the topic opcua.
class OPCUAAppsTest : public ModbusAppsTest {
 protected:
  void SetUp() override {
    ModbusAppsTest::SetUp();
    std::string why;
    // A skip in SetUp keeps the test body from running, so on a machine without what the test
    // server needs the tests are reported as skipped, with the reason, and not as failed.
    if (!opcua::testing::NodeAvailable(why)) GTEST_SKIP() << why;
  }
  // One entry for each change of this node, in the order the platform received them, counted from
  // the start of the test.
  std::vector<google::protobuf::Struct> Changes(const std::string& node) {
    std::vector<google::protobuf::Struct> out;
    for (const auto& c : Calls()) {
      if (c.has_edge_app_event() && c.edge_app_event().topic() == "opcua" &&
          c.edge_app_event().payload().fields().at("nodeId").string_value() == node) {
        out.push_back(c.edge_app_event().payload());
      }
    }
    return out;
  }
  bool WaitChanges(const std::string& node, size_t n, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (Changes(node).size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Adds an endpoint that watches the Counter node, sampled at 50 ms. It sets neither login nor
  // security; a test that wants them adds them to the returned endpoint.
  static v1::ControllerConfigOPCUAEndpoint* AddEndpoint(v1::ControllerConfigEdgeApp* a, const std::string& name,
                                                       const std::string& url) {
    auto* e = a->add_opcua();
    e->set_name(name);
    e->set_endpoint(url);
    auto& sub = (*e->mutable_subscriptions())["ns=1;s=Counter"];
    sub.set_handler("onChange");
    sub.set_sampling_ms(50);
    return e;
  }
  // Reads a node with a client of the test's own, past the controller, so a value found here
  // really is in the server. Only the URL is set, without the login and encryption the app uses.
  // If the read fails, an empty value is returned, which does not equal what the tests expect.
  opcua::Variant ReadBack(const std::string& url, const char* node) {
    opcua::ClientOptions o;
    o.endpoint_url = url;
    auto c = opcua::Client::Create(o).value();
    EXPECT_TRUE(c->Connect(base::Context::Background()));
    opcua::ReadRequest req;
    opcua::ReadValueId id;
    id.node_id = opcua::ParseNodeId(node).value();
    req.nodes_to_read.push_back(id);
    auto res = c->Read(base::Context::Background(), req);
    c->Close();
    if (!res || res->results.empty() || !res->results[0].value) return {};
    return *res->results[0].value;
  }
};

TEST_F(OPCUAAppsTest, SecuredEndpointDeliversDataChangesAndScriptsWriteAndCall) {
  auto server = opcua::testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto cert = opcua::testing::MakeCertificate("urn:controller:opcua-client");

  Start(kRoomyRuns);  // its script makes several secured round trips
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant-o", "1", kOPCUAScript);
  (*a->mutable_handlers())["onChange"] = "assert(trellan.publish('opcua', params))";
  auto* e = AddEndpoint(a, "plc", (*server)->Url());
  e->mutable_auth()->set_mode("UserName");
  // Written "UserName" here and "username" in the test with the wrong password. Both lead to a
  // login with name and password.
  e->mutable_auth()->set_username("operator");
  e->mutable_auth()->set_password("secret-pass");
  e->mutable_security()->set_policy("Basic256Sha256");
  e->mutable_security()->set_mode("SignAndEncrypt");
  e->mutable_security()->set_client_cert_pem(cert.cert_pem);
  e->mutable_security()->set_client_key_pem(cert.key_pkcs1_pem);
  EXPECT_NE(Push(u).find("\"started\":1,\"restarted\":0,\"stopped\":0,\"failed\":0"), std::string::npos);

  ASSERT_TRUE(WaitChanges("ns=1;s=Counter", 3, 10s));
  auto changes = Changes("ns=1;s=Counter");
  const auto& f = changes.back().fields();
  EXPECT_EQ(f.at("endpoint").string_value(), "plc");
  EXPECT_EQ(f.at("status").number_value(), 0);
  // The node counts up, so the last change must be above the first; a repeated delivery of one old
  // value would not pass.
  EXPECT_GT(f.at("value").number_value(), changes.front().fields().at("value").number_value());
  for (const char* key : {"sourceTimestamp", "serverTimestamp"}) {
    const std::string ts = f.at(key).string_value();
    EXPECT_TRUE(ts.size() >= 20 && ts.starts_with("20") && ts[10] == 'T' && ts.back() == 'Z') << key << " " << ts;
  }

  auto rw = Value(Invoke("plant-o", "rw")).value().fields();
  EXPECT_TRUE(rw.at("okw").bool_value()) << rw.at("ew").string_value();
  EXPECT_TRUE(rw.at("okd").bool_value());
  EXPECT_TRUE(rw.at("okc").bool_value());
  // 2 is passed as a plain number and 3.5 with its type, and the method returns 2 + 3.5 = 5.5 as
  // its first result.
  EXPECT_EQ(rw.at("sum").number_value(), 5.5);
  EXPECT_FALSE(rw.at("text").string_value().empty());
  // e1 to e4, e6 and e7 name what is wrong with the script's arguments: type names are
  // case-sensitive, a list is not a value, nil is refused with the position of the argument. e5 is
  // the server's own refusal, so its status name is searched for within a longer text.
  EXPECT_EQ(rw.at("e1").string_value(), "unknown opcua endpoint: nope");
  EXPECT_EQ(rw.at("e2").string_value(), "unknown opcua type: \"int32\"");
  EXPECT_EQ(rw.at("e3").string_value(), "unsupported value type: list");
  EXPECT_EQ(rw.at("e4").string_value(), "argument 2: opcua write does not accept nil values");
  EXPECT_NE(rw.at("e5").string_value().find("BadNotWritable"), std::string::npos) << rw.at("e5").string_value();
  EXPECT_TRUE(rw.at("e6").string_value().starts_with("object id: ")) << rw.at("e6").string_value();
  EXPECT_EQ(rw.at("e7").string_value(), "node id is required");
  // The two writes differ in form: Int32 was given with its type, Double got the bare number 7 and
  // has to hold 7.0 in the server.
  EXPECT_TRUE(ReadBack((*server)->Url(), "ns=1;s=Int32") == opcua::Variant(int32_t{42}));
  EXPECT_TRUE(ReadBack((*server)->Url(), "ns=1;s=Double") == opcua::Variant(7.0));

  // Removing the app stops the endpoint: no more changes arrive.
  v1::ControllerConfigUpdate none;
  EXPECT_NE(Push(none).find("\"stopped\":1"), std::string::npos);
  EXPECT_TRUE(controller_->WaitForLine("\"msg\":\"opcua endpoint actor stopped\"", 5s));
  // The count is taken after the log says that the endpoint has stopped, and therefore has to stay
  // exactly the same. The Modbus test does not wait for such a line and allows one more reading.
  const size_t before = Changes("ns=1;s=Counter").size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Changes("ns=1;s=Counter").size(), before);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(OPCUAAppsTest, ServerDownAtStartIsRetriedAtTheIntervalAndReportedOnce) {
  auto server = opcua::testing::TestServer::Start();
  // The server is started and stopped again to obtain a URL that is valid but refuses connections,
  // and that Restart can bring back later.
  ASSERT_TRUE(server) << server.error().Text();
  (*server)->Stop();

  Start();
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant-p", "1", kOPCUAScript);
  (*a->mutable_handlers())["onChange"] = "assert(trellan.publish('opcua', params))";
  // A short interval of its own, so that several retries fit into the test; the log line repeats
  // it as interval_ms.
  AddEndpoint(a, "plc", (*server)->Url())->set_reconnect_interval_ms(250);
  EXPECT_NE(Push(u).find("\"failed\":0"), std::string::npos);

  int warnings = 0;
  // Reads until the fourth failed attempt, or until 3 s pass without a line. The second filter
  // makes sure that the line belongs to this endpoint of this app.
  while (auto line = controller_->ReadLine(3s)) {
    if (line->find("\"msg\":\"opcua connect failed; retrying\"") == std::string::npos) continue;
    if (line->find("edgeApp.opcua.plant-p.plc") == std::string::npos) continue;
    EXPECT_NE(line->find("\"interval_ms\":250"), std::string::npos) << *line;
    if (++warnings == 4) break;
  }
  EXPECT_EQ(warnings, 4);
  ASSERT_TRUE((*server)->Restart());
  ASSERT_TRUE(WaitChanges("ns=1;s=Counter", 2, 10s));
  for (const auto& c : Changes("ns=1;s=Counter")) EXPECT_EQ(c.fields().at("endpoint").string_value(), "plc");

  // The refused connects were one streak: one cloud record.
  auto records = LogRecords("opcua connect failed");
  // At least four attempts failed and were logged locally, and the platform received a single
  // record for them.
  ASSERT_EQ(records.size(), 1u);
  const auto& attrs = records[0].edge_app_log().attrs().fields();
  EXPECT_EQ(records[0].edge_app_log().level(), "error");
  EXPECT_EQ(attrs.at("endpoint").string_value(), "plc");
  EXPECT_TRUE(attrs.at("error").string_value().starts_with("connect: ")) << attrs.at("error").string_value();
  EXPECT_EQ(Stop(), 0);
}

// Here the server can be reached and it is the login that fails. This must behave like a server
// that is away: retries at the interval, one record for the platform, and no data changes.
TEST_F(OPCUAAppsTest, WrongPasswordIsRetriedAndReportedOnce) {
  auto server = opcua::testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  Start();
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant-q", "1", kOPCUAScript);
  (*a->mutable_handlers())["onChange"] = "assert(trellan.publish('opcua', params))";
  auto* bad = AddEndpoint(a, "wrongpw", (*server)->Url());
  bad->mutable_auth()->set_mode("username");
  bad->mutable_auth()->set_username("operator");
  bad->mutable_auth()->set_password("wrong");
  bad->set_reconnect_interval_ms(250);
  EXPECT_NE(Push(u).find("\"failed\":0"), std::string::npos);
  int warnings = 0;
  while (auto line = controller_->ReadLine(3s)) {
    if (line->find("\"msg\":\"opcua connect failed; retrying\"") == std::string::npos) continue;
    EXPECT_NE(line->find("BadUserAccessDenied"), std::string::npos) << *line;
    if (++warnings == 3) break;
  }
  EXPECT_EQ(warnings, 3);
  auto records = LogRecords("opcua connect failed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].edge_app_log().attrs().fields().at("error").string_value().find("BadUserAccessDenied"),
            std::string::npos);
  EXPECT_TRUE(Changes("ns=1;s=Counter").empty());
  EXPECT_EQ(Stop(), 0);
}

// ---- MQTT brokers: messages of a real mosquitto reach the handler ----
constexpr const char* kMQTTScript = R"lua(
function exports.send()
  local ok1, e1 = trellan.mqtt.publish("plain", "out/plain", "from plain")
  local ok2, e2 = trellan.mqtt.publish("secure", "out/secure", "from tls", {qos = 2, retain = false})
  local _, e3 = trellan.mqtt.publish("plain", "out/x", "p", {qos = 3})
  local _, e4 = trellan.mqtt.publish("nope", "out/x", "p")
  local _, e5 = trellan.mqtt.publish("plain", "", "p")
  return {ok1 = ok1, ok2 = ok2, e1 = e1, e2 = e2, e3 = e3, e4 = e4, e5 = e5}
end
)lua";

// One broker with a plain and a TLS listener stands for two brokers of the app. A message
// published on the plain side therefore also reaches the app's TLS connection, and the field
// broker in the event tells through which it came.
TEST_F(EdgeAppsTest, MQTTMessagesReachTheHandlerAndScriptsPublishOverPlainAndTLS) {
  testsupport::MosquittoBroker broker(true);
  ASSERT_TRUE(broker.ready());
  Start({{"TMPDIR", dir_}});
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant-a", "1", kMQTTScript);
  (*a->mutable_handlers())["onMsg"] = "assert(trellan.publish('mqtt', params))";
  (*a->mutable_handlers())["onAll"] = "assert(trellan.publish('mqtt-all', params))";
  (*a->mutable_config()->mutable_fields())["mqttKey"].set_string_value(broker.client().key_pem);
  // The two filters overlap: in/a matches both in/+ and in/#. Each has a handler with a topic of
  // its own, so the events show how often each one ran.
  auto* plain = a->add_mqtt();
  plain->set_name("plain");
  plain->set_url(broker.url());
  (*plain->mutable_subscriptions())["in/+"] = "onMsg";
  (*plain->mutable_subscriptions())["in/#"] = "onAll";
  auto* secure = a->add_mqtt();
  secure->set_name("secure");
  secure->set_url(broker.tlsURL());
  secure->set_qos(2);
  (*secure->mutable_subscriptions())["tls/in"] = "onMsg";
  secure->mutable_tls()->set_ca_cert_pem(broker.caPEM());
  secure->mutable_tls()->set_client_cert_pem(broker.client().cert_pem);
  // The key itself is in the app's configuration; the broker entry just refers to it. That the
  // secure connection comes up shows that the reference was replaced.
  secure->mutable_tls()->set_client_key_pem("${config:mqttKey}");
  EXPECT_NE(Push(u).find("\"started\":1,\"restarted\":0,\"stopped\":0,\"failed\":0"), std::string::npos);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(controller_->WaitForLine("\"msg\":\"mqtt broker connected\"", 10s));

  // The key went to a private folder of the service's own.
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename().string().starts_with("trellan-mqtt-")) folders.push_back(e.path());
  }
  // One folder for two brokers: the plain one has no certificates to store and gets none. The path
  // is kept to check at the end that the folder is gone.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folders[0] / "client.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  std::this_thread::sleep_for(300ms);  // the subscriptions' answers
  // Published with qos 1 and the retain flag. It arrives with qos 1, and as MQTT delivers at the
  // lower of the two levels, the subscription of plain, which sets none, was made with at least 1.
  ASSERT_TRUE(broker.Publish("in/a", "hello", 1, true));
  // The TLS broker's message, sent over the plain listener of the same broker.
  ASSERT_TRUE(broker.Publish("tls/in", "\xff\xfe", 0));
  auto events = [&](const std::string& topic) {
    std::vector<google::protobuf::Struct> out;
    for (const auto& c : Calls()) {
      if (c.has_edge_app_event() && c.edge_app_event().topic() == topic) out.push_back(c.edge_app_event().payload());
    }
    return out;
  };
  for (int i = 0; i < 500 && (events("mqtt").size() < 2 || events("mqtt-all").empty()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto got = events("mqtt");
  // Two events under mqtt: in/a through the plain broker and tls/in through the secure one. The
  // handler of in/# adds the one under mqtt-all. As the order between the brokers is not fixed,
  // the events are sorted by broker before they are checked.
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(events("mqtt-all").size(), 1u);  // one event per matching filter
  std::map<std::string, google::protobuf::Struct> byBroker;
  for (auto& e : got) byBroker[e.fields().at("broker").string_value()] = e;
  const auto& p = byBroker.at("plain").fields();
  EXPECT_EQ(p.at("topic").string_value(), "in/a");
  EXPECT_EQ(p.at("payload").string_value(), "hello");
  EXPECT_EQ(p.at("qos").number_value(), 1);
  EXPECT_FALSE(p.at("retained").bool_value());  // delivered live, not from the store
  const auto& t = byBroker.at("secure").fields();
  EXPECT_EQ(t.at("topic").string_value(), "tls/in");
  EXPECT_EQ(t.at("qos").number_value(), 0);
  EXPECT_EQ(t.at("payload").string_value(), "\xef\xbf\xbd\xef\xbf\xbd");  // bytes that are not UTF-8

  // The subscriber has to be in place before send runs, or it would miss the messages; hence the
  // short pause. It ends after the 2 messages that the script publishes with success.
  auto sub = broker.Subscribe("out/#", 2);
  std::this_thread::sleep_for(300ms);
  auto r = Value(Invoke("plant-a", "send")).value().fields();
  EXPECT_TRUE(r.at("ok1").bool_value()) << r.at("e1").string_value();
  EXPECT_TRUE(r.at("ok2").bool_value()) << r.at("e2").string_value();
  EXPECT_EQ(r.at("e3").string_value(), "qos must be 0, 1, or 2 (got 3)");
  EXPECT_EQ(r.at("e4").string_value(), "unknown broker: nope");
  EXPECT_EQ(r.at("e5").string_value(), "topic is required");
  auto seen = sub->Wait(10s);
  EXPECT_NE(seen.out.find("out/plain from plain\n"), std::string::npos) << seen.out;
  EXPECT_NE(seen.out.find("out/secure from tls\n"), std::string::npos) << seen.out;

  // Another version without brokers: the TLS folder goes with the broker.
  v1::ControllerConfigUpdate bare;
  AddApp(bare, "plant-a", "2", kMQTTScript);
  Push(bare);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(controller_->WaitForLine("\"msg\":\"mqtt broker actor stopped\"", 5s));
  EXPECT_FALSE(fs::exists(folders[0]));
  EXPECT_EQ(Stop(), 0);
}

// A handler that takes longer than the messages need to arrive fills the mailbox. What does not
// fit is dropped and counted, and the app has to go on answering calls.
TEST_F(EdgeAppsTest, AFloodIntoASlowMQTTHandlerIsDroppedWithWarningsAndTheServiceGoesOn) {
  testsupport::MosquittoBroker broker;
  ASSERT_TRUE(broker.ready());
  Start();
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant-a", "1");
  (*a->mutable_handlers())["slow"] = "local n = 0 for i = 1, 20000 do n = n + i end";
  auto* b = a->add_mqtt();
  b->set_name("plain");
  b->set_url(broker.url());
  (*b->mutable_subscriptions())["flood"] = "slow";
  Push(u);
  ASSERT_TRUE(controller_->WaitForLine("\"msg\":\"mqtt broker connected\"", 10s));
  std::this_thread::sleep_for(300ms);
  // 5000 messages at qos 0 come in with nothing to slow the sender down, while each one costs the
  // handler a loop of 20000 steps.
  auto r = testsupport::RunProcess("/usr/bin/mosquitto_pub",
                                   {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", "flood", "-m", "x",
                                    "-q", "0", "--repeat", "5000", "-V", "mqttv5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Every drop is a WARN line, each with the running count; the lines are
  // read until the service falls quiet (an unread pipe would stall it).
  std::vector<std::string> drops;
  while (auto line = controller_->ReadLine(1s)) {
    if (line->find("\"msg\":\"mqtt mailbox full; dropping message\"") != std::string::npos) drops.push_back(*line);
  }
  ASSERT_FALSE(drops.empty());
  EXPECT_NE(drops[0].find("\"sub_filter\":\"flood\""), std::string::npos) << drops[0];
  EXPECT_NE(drops[0].find("\"dropped\":1,"), std::string::npos) << drops[0];
  // The first line counts 1 and the last as many as there are lines, so each drop had a line of
  // its own and none went by unreported.
  EXPECT_NE(drops.back().find("\"dropped\":" + std::to_string(drops.size())), std::string::npos) << drops.back();
  // The call does not wait for the handler runs the flood left behind; the
  // actor's debug line for each of them is read meanwhile, so that no log
  // write (the call's included) blocks on a full pipe.
  EXPECT_EQ(Value(Invoke("plant-a", "num", "", 15s, true)).value().fields().at("value").number_value(), 42);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(EdgeAppsTest, MQTTBrokersOverWsAndWssDeliverAndPublish) {
  testsupport::MosquittoBroker broker;
  ASSERT_TRUE(broker.ready());
  // Both bridges lead to the same plain broker; they differ in whether the WebSocket side uses
  // TLS. The test can therefore publish directly at the broker and watch the messages arrive
  // through the bridges.
  testsupport::WebSocketBridge ws(broker.port(), false);
  testsupport::WebSocketBridge wss(broker.port(), true);
  ASSERT_TRUE(ws.ready() && wss.ready());
  Start({{"TMPDIR", dir_}});
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant-w", "1", kMQTTScript);
  (*a->mutable_handlers())["onMsg"] = "assert(trellan.publish('mqtt', params))";
  auto* plain = a->add_mqtt();
  // The names plain and secure are the ones the script's send function uses, so the script of the
  // TLS test can be used again here.
  plain->set_name("plain");
  plain->set_url(ws.url());
  (*plain->mutable_subscriptions())["ws/in"] = "onMsg";
  auto* secure = a->add_mqtt();
  secure->set_name("secure");
  secure->set_url(wss.url());
  (*secure->mutable_subscriptions())["wss/in"] = "onMsg";
  secure->mutable_tls()->set_ca_cert_pem(wss.caPEM());
  EXPECT_NE(Push(u).find("\"started\":1,\"restarted\":0,\"stopped\":0,\"failed\":0"), std::string::npos);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(controller_->WaitForLine("\"msg\":\"mqtt broker connected\"", 10s));
  std::this_thread::sleep_for(300ms);  // the subscriptions' answers
  ASSERT_TRUE(broker.Publish("ws/in", "over ws"));
  ASSERT_TRUE(broker.Publish("wss/in", "over wss"));
  std::map<std::string, std::string> byBroker;
  // Each round goes through all calls again. Keyed by broker, an event seen twice just overwrites
  // itself, and the loop ends when both brokers have delivered or after about 5 s.
  for (int i = 0; i < 500 && byBroker.size() < 2; ++i) {
    for (const auto& c : Calls()) {
      if (c.has_edge_app_event() && c.edge_app_event().topic() == "mqtt") {
        const auto& f = c.edge_app_event().payload().fields();
        byBroker[f.at("broker").string_value()] = f.at("topic").string_value() + " " + f.at("payload").string_value();
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(byBroker, (std::map<std::string, std::string>{{"plain", "ws/in over ws"}, {"secure", "wss/in over wss"}}));

  auto sub = broker.Subscribe("out/#", 2);
  std::this_thread::sleep_for(300ms);
  auto r = Value(Invoke("plant-w", "send")).value().fields();
  EXPECT_TRUE(r.at("ok1").bool_value()) << r.at("e1").string_value();
  EXPECT_TRUE(r.at("ok2").bool_value()) << r.at("e2").string_value();
  auto seen = sub->Wait(10s);
  EXPECT_NE(seen.out.find("out/plain from plain\n"), std::string::npos) << seen.out;
  EXPECT_NE(seen.out.find("out/secure from tls\n"), std::string::npos) << seen.out;
  EXPECT_EQ(Stop(), 0);
}

// ---- SNMP devices: polls and script reads of a real snmpd ----

constexpr const char* kSNMPScript = R"lua(
function exports.read()
  local okn, name = trellan.snmp.get("v2", ".1.3.6.1.2.1.1.5.0")
  local _, bytes = trellan.snmp.get("v3", ".1.3.6.1.4.1.99999.2.0")
  local _, ticks = trellan.snmp.get("v2", "1.3.6.1.4.1.99999.6.0")
  local okw, walk = trellan.snmp.walk("v2", ".1.3.6.1.4.1.99999")
  local _, none = trellan.snmp.walk("v3", ".1.3.6.1.4.1.99998")
  local _, e1 = trellan.snmp.get("v2", ".1.3.6.1.2.1.1.5.1")
  local _, e2 = trellan.snmp.get("nope", ".1.3.6.1.2.1.1.5.0")
  local _, e3 = trellan.snmp.get("v2", "")
  local _, e4 = trellan.snmp.get("v2", "1.3.x")
  return {okn = okn, name = name, bytes = bytes, ticks = ticks, okw = okw, n = #walk, first = walk[1].oid,
          firstValue = walk[1].value, none = #none, e1 = e1, e2 = e2, e3 = e3, e4 = e4}
end
function exports.probe()
  local ok, v = trellan.snmp.get("v3", ".1.3.6.1.2.1.1.5.0")
  return {ok = ok, v = v}
end
)lua";

// Adds a device with one poll group. Without v3 no version is set and the default is used with the
// community; authPass matters for v3 only and is a parameter so that a test chooses it. The
// time-out of 200 ms with 1 retry keeps the polls of an absent agent short and shows up in the
// error text.
v1::ControllerConfigSNMPDevice* AddDevice(v1::ControllerConfigEdgeApp* a, const std::string& name,
                                         const std::string& host, bool v3, const std::string& authPass) {
  auto* d = a->add_snmp();
  d->set_name(name);
  d->set_host(host);
  d->set_timeout_ms(200);
  d->set_retries(1);
  if (v3) {
    d->set_version("v3");
    auto* u = d->mutable_v3();
    u->set_user(testsupport::SnmpAgent::kUser);
    u->set_auth_protocol("sha2-256");
    u->set_auth_key(authPass);
    u->set_priv_protocol("AES128");
    u->set_priv_key(testsupport::SnmpAgent::kPrivPass);
  } else {
    d->set_community(testsupport::SnmpAgent::kCommunity);
  }
  // Three single objects and one walk: name exists, gone asks for an instance that does not, text
  // is written without the leading dot, and counters collects what lies below its prefix. Each
  // poll so has values, an error and a walk.
  auto* g = d->add_poll_groups();
  g->set_name("fast");
  g->set_interval_ms(300);
  g->set_handler("onPoll");
  (*g->mutable_oids())["name"] = ".1.3.6.1.2.1.1.5.0";
  (*g->mutable_oids())["gone"] = ".1.3.6.1.2.1.1.5.1";
  (*g->mutable_oids())["text"] = "1.3.6.1.4.1.99999.1.0";
  (*g->mutable_walk_prefixes())["counters"] = ".1.3.6.1.4.1.99999.4";
  return d;
}

class SNMPAppsTest : public ModbusAppsTest {
 protected:
  // As with Modbus, this finds only what the handler publishes, here under the topic snmp. The
  // order is that of arrival, so an index can serve as a point in time.
  std::vector<google::protobuf::Struct> Polls(const std::string& device) {
    std::vector<google::protobuf::Struct> out;
    for (const auto& c : Calls()) {
      if (c.has_edge_app_event() && c.edge_app_event().topic() == "snmp" &&
          c.edge_app_event().payload().fields().at("device").string_value() == device) {
        out.push_back(c.edge_app_event().payload());
      }
    }
    return out;
  }
  // Waits for a poll of the device, after the first `after` ones, that pred accepts.
  std::optional<google::protobuf::Struct> WaitPoll(const std::string& device,
                                                   const std::function<bool(const google::protobuf::Struct&)>& pred,
                                                   std::chrono::milliseconds within, size_t after = 0) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      auto all = Polls(device);
      for (size_t i = after; i < all.size(); ++i) {
        if (pred(all[i])) return all[i];
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

bool HasName(const google::protobuf::Struct& r) {
  return r.fields().at("values").struct_value().fields().contains("name");
}
// Gives the error of one label, or an empty text if there is none. Failed walks are listed in the
// same map under their own label, so counters can be asked for as well.
std::string PollError(const google::protobuf::Struct& r, const std::string& label) {
  const auto& e = r.fields().at("errors").struct_value().fields();
  return e.contains(label) ? e.at(label).string_value() : "";
}

TEST_F(SNMPAppsTest, PollsOfV2cAndV3DevicesReachTheHandlerAndScriptsGetAndWalk) {
  testsupport::SnmpAgent agent;
  ASSERT_TRUE(agent.ready());
  Start(kRoomyRuns);
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant-s", "1", kSNMPScript);
  (*a->mutable_handlers())["onPoll"] = "assert(trellan.publish('snmp', params))";
  AddDevice(a, "v2", agent.host(), false, "");
  AddDevice(a, "v3", agent.host(), true, testsupport::SnmpAgent::kAuthPass);
  // A rule broken fails the app with its text.
  v1::ControllerConfigUpdate bad = u;
  // Index 1 is the v3 device, the second one added. The copy is broken and u is left as it was, so
  // that the next push can start the app under the same version.
  bad.mutable_edge_apps(0)->mutable_snmp(1)->mutable_v3()->set_priv_protocol("blowfish");
  EXPECT_NE(Push(bad).find("\"failed\":1"), std::string::npos);
  EXPECT_NE(Push(u).find("\"started\":1,\"restarted\":0,\"stopped\":0,\"failed\":0"), std::string::npos);

  for (const char* device : {"v2", "v3"}) {
    SCOPED_TRACE(device);
    auto r = WaitPoll(device, HasName, 5s);
    ASSERT_TRUE(r);
    const auto& f = r->fields();
    EXPECT_EQ(f.at("group").string_value(), "fast");
    const auto& values = f.at("values").struct_value().fields();
    EXPECT_EQ(values.at("name").string_value(), testsupport::SnmpAgent::kSysName);
    EXPECT_EQ(values.at("text").string_value(), "hello");
    EXPECT_FALSE(values.contains("gone"));
    // A missing object is an error of its label alone; the request was answered, and the other
    // labels keep their values.
    EXPECT_EQ(PollError(*r, "gone"), "noSuchInstance");
    const auto& walk = f.at("walks").struct_value().fields().at("counters").list_value();
    ASSERT_EQ(walk.values_size(), 1);
    EXPECT_EQ(walk.values(0).struct_value().fields().at("oid").string_value(), ".1.3.6.1.4.1.99999.4.0");
    EXPECT_EQ(walk.values(0).struct_value().fields().at("value").number_value(), 5);
    const std::string ts = f.at("timestamp").string_value();
    EXPECT_TRUE(ts.size() >= 20 && ts[10] == 'T' && ts.back() == 'Z') << ts;
  }
  EXPECT_TRUE(WaitPoll("v2", [&](const auto&) { return Polls("v2").size() >= 3; }, 3s));  // at the interval

  auto r = Value(Invoke("plant-s", "read")).value().fields();
  EXPECT_TRUE(r.at("okn").bool_value());
  EXPECT_EQ(r.at("name").string_value(), testsupport::SnmpAgent::kSysName);
  // Bytes that do not make readable text are given to the script as hex digits after 0x, so it can
  // still use them as a string. The time ticks are passed on as a plain number.
  EXPECT_EQ(r.at("bytes").string_value(), "0x0001");
  EXPECT_EQ(r.at("ticks").number_value(), 1234);
  EXPECT_TRUE(r.at("okw").bool_value());
  EXPECT_EQ(r.at("n").number_value(), 8);
  EXPECT_EQ(r.at("first").string_value(), ".1.3.6.1.4.1.99999.1.0");
  EXPECT_EQ(r.at("firstValue").string_value(), "hello");
  // A walk that finds nothing gives an empty list. The script returns the length of what it
  // received, and an error message in its place would have a length above 0.
  EXPECT_EQ(r.at("none").number_value(), 0);
  EXPECT_EQ(r.at("e1").string_value(), "noSuchInstance");
  EXPECT_EQ(r.at("e2").string_value(), "unknown snmp device: nope");
  EXPECT_EQ(r.at("e3").string_value(), "oid is required");
  EXPECT_EQ(r.at("e4").string_value(), "invalid oid \"1.3.x\"");

  // Removing the app stops its devices.
  v1::ControllerConfigUpdate none;
  EXPECT_NE(Push(none).find("\"stopped\":1"), std::string::npos);
  const size_t before = Polls("v2").size();
  std::this_thread::sleep_for(700ms);
  EXPECT_LE(Polls("v2").size(), before + 1);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(SNMPAppsTest, AnAgentAwayAtStartIsPolledWhenBackAndAWrongV3PasswordAfterARightOneIsRefused) {
  // Reserved before the agent exists and handed to it later, so the devices can be configured with
  // an address at which nobody answers yet.
  const int port = testsupport::FreeUDPPort();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  Start(kRoomyRuns);
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant-t", "1", kSNMPScript);
  (*a->mutable_handlers())["onPoll"] = "assert(trellan.publish('snmp', params))";
  AddDevice(a, "v2", host, false, "");
  AddDevice(a, "v3", host, true, testsupport::SnmpAgent::kAuthPass);
  EXPECT_NE(Push(u).find("\"started\":1"), std::string::npos);

  // Nobody answers: the v2c polls carry the time-out, the v3 engine
  // discovery fails and is retried, the platform hears of it once.
  auto away = WaitPoll("v2", [](const auto& r) { return !PollError(r, "name").empty(); }, 5s);
  ASSERT_TRUE(away);
  EXPECT_EQ(PollError(*away, "name"), "request timeout (after 1 retries)");
  // The walk reports the time-out under its own label, so a handler can see for each item that it
  // is missing, not just for the first.
  EXPECT_EQ(PollError(*away, "counters"), "request timeout (after 1 retries)");
  ASSERT_TRUE(controller_->WaitForLine("\"msg\":\"snmp connect failed\"", 5s));
  auto probe = Value(Invoke("plant-t", "probe")).value().fields();  // not open: not there for scripts
  EXPECT_FALSE(probe.at("ok").bool_value());
  EXPECT_EQ(probe.at("v").string_value(), "unknown snmp device: v3");

  // Comes up on the port the devices have been polling all along; nothing is pushed again, so both
  // have to recover by themselves.
  testsupport::SnmpAgent agent(port);
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(WaitPoll("v2", HasName, 5s));
  ASSERT_TRUE(WaitPoll("v3", HasName, 10s));  // within the 5 s retry
  auto records = LogRecords("snmp connect failed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].edge_app_log().edge_app_id(), "plant-t");
  EXPECT_EQ(records[0].edge_app_log().attrs().fields().at("device").string_value(), "v3");
  EXPECT_EQ(records[0].edge_app_log().attrs().fields().at("error").string_value(), "request timeout (after 1 retries)");
  EXPECT_TRUE(Value(Invoke("plant-t", "probe")).value().fields().at("ok").bool_value());

  // A new version with a wrong password for the same user and engine: the
  // keys the process saw first must not let it in.
  v1::ControllerConfigUpdate wrong = u;
  // Without a new version the push would change nothing, as an app of the same version is left
  // running. The new number is what makes the controller restart the app with the other password.
  wrong.mutable_edge_apps(0)->set_version("2");
  wrong.mutable_edge_apps(0)->mutable_snmp(1)->mutable_v3()->set_auth_key("not-the-password");
  EXPECT_NE(Push(wrong).find("\"restarted\":1"), std::string::npos);
  // The polls so far were made with the right password. One more may have been on its way when the
  // app was restarted, so the search begins after it, at seen + 1.
  const size_t seen = Polls("v3").size();
  auto refused = WaitPoll("v3", [](const auto& r) { return !PollError(r, "name").empty(); }, 5s, seen + 1);
  ASSERT_TRUE(refused);
  EXPECT_NE(PollError(*refused, "name").find("Authentication failure"), std::string::npos) << PollError(*refused, "name");
  EXPECT_FALSE(HasName(*refused));
  // Unlike at the start of the test, the device is known to the script now; the refusal comes from
  // the request itself, for the script just as for the polls.
  auto denied = Value(Invoke("plant-t", "probe")).value().fields();
  EXPECT_FALSE(denied.at("ok").bool_value());
  EXPECT_NE(denied.at("v").string_value().find("Authentication failure"), std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace

