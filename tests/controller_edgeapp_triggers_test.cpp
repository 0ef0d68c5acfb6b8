// Black-box tests of the edge apps' triggers and HTTP routes in the real
// controller: the fake platform pushes apps and records the events their
// handlers publish; files are written next to the test, and curl calls the
// routes on the local server.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fakeplatform/fake_platform.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = tarnwick::trellan::v1;
namespace edgev1 = tarnwick::edge::v1;
using namespace std::chrono_literals;

// Every handler publishes its params on the topic "p".
constexpr const char* kPublishParams = "assert(trellan.publish('p', params))";

// A status of 0 means curl got no HTTP answer, because it then prints 000 as the code.
struct HTTPResult {
  int status = 0;
  std::string headers;
  std::string body;
  // Plain case-sensitive substring search over the raw header text, so a check also pins how the
  // server spells the header name.
  bool Has(const std::string& h) const { return headers.find(h) != std::string::npos; }
};

// Each test gets its own fake platform, controller process and temporary directory. Events flow
// from a Lua handler through the controller to the platform's responder, which stores them in
// events_ for the test to poll.
class TriggersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("controller_triggers_");
    platform_ = std::make_unique<fakeplatform::FakePlatform>(fakeplatform::Options{});
    // Other calls are acknowledged but not recorded. The lock is needed because the test thread
    // polls events_ while calls are still arriving.
    platform_->SetCallResponder(fakeplatform::AcknowledgeCalls([this](const v1::CloudBoundCall& req) {
      if (!req.has_edge_app_event()) return;
      std::lock_guard lock(mu_);
      events_.push_back(req.edge_app_event());
    }));
    testsupport::ProcessOptions options;
    options.env["PROGRAMDATA"] = dir_;
    options.env["PLATFORM_URL"] = "ws://127.0.0.1:" + std::to_string(platform_->port());
    options.env["EDGE_WS_PATH"] = "/edge/v1";
    port_ = testsupport::FreeTCPPort();
    options.env["PORT"] = std::to_string(port_);
    options.env["HOST"] = "127.0.0.1";
    options.env["LOG_LEVEL"] = "debug";
    // The fixed sleeps of 300 to 400 ms in the tests rely on this interval: each spans at least
    // three polls. Raising it means lengthening them too.
    options.env["EDGE_APP_POLL_MS"] = "100";
    // Above the slow route's own time-out, so that the route cuts the run.
    options.env["LUA_MAX_EXECUTION_MS"] = "5000";
    controller_ = std::make_unique<testsupport::RunningProcess>(CONTROLLER_BIN, std::vector<std::string>{}, options);
    // A config can only be pushed once the controller is connected. If either assertion fails,
    // gtest skips the test body but still runs TearDown.
    ASSERT_TRUE(controller_->WaitForLine("\"msg\":\"edge ws connected\"", 20s));
    ASSERT_TRUE(platform_->WaitForConnections(1));
  }
  void TearDown() override {
    if (controller_) {
      // SIGTERM must lead to exit code 0, so every test also checks a clean shutdown. On failure
      // the start of stderr is added to the report.
      controller_->Signal(SIGTERM);
      auto r = controller_->Wait(20s);
      if (r.exit_code != 0) ADD_FAILURE() << r.err.substr(0, 4000);
    }
    // The process goes before its directory, since dir_ is also its PROGRAMDATA.
    controller_.reset();
    fs::remove_all(dir_);
  }

  // The returned pointer belongs to u and is valid only as long as u is. Every app gets the
  // handler "pub", which AddTrigger relies on.
  v1::ControllerConfigEdgeApp* AddApp(v1::ControllerConfigUpdate& u, const std::string& id) {
    auto* a = u.add_edge_apps();
    a->set_id(id);
    a->set_version("1");
    a->set_log_level("warning");
    (*a->mutable_handlers())["pub"] = kPublishParams;
    return a;
  }
  // The meaning of where depends on kind: a schedule for "cron", a file or folder path for the
  // others. An empty pattern leaves the field unset.
  void AddTrigger(v1::ControllerConfigEdgeApp* a, const std::string& kind, const std::string& name,
                  const std::string& where, const std::string& pattern = "") {
    auto* t = a->add_triggers();
    t->set_kind(kind);
    t->set_name(name);
    t->set_handler("pub");
    if (kind == "cron") t->set_schedule(where);
    else t->set_path(where);
    if (!pattern.empty()) t->set_pattern(pattern);
  }
  // Sends the config and returns the reconciliation log line, whose counters the tests search. On
  // a time-out the placeholder contains none of those counters, so the caller's find fails. An
  // update describes the full set of apps: pushing an empty one stops those running.
  std::string Push(const v1::ControllerConfigUpdate& u) {
    platform_->SendConfig(u);
    return controller_->WaitForLine("\"msg\":\"bundles reconciled\"", 10s).value_or("(no reconciliation)");
  }

  std::vector<v1::EdgeAppEventEnvelope> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Returns as soon as n events are there, or with fewer at the time-out, so callers must check
  // the size before indexing. It does not wait for surplus events; later size or index checks
  // catch those.
  std::vector<v1::EdgeAppEventEnvelope> WaitEvents(size_t n, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (Events().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return Events();
  }
  // An absent key gives "(missing)", while a value of another kind gives an empty string, the
  // protobuf default. Num likewise separates -1 from 0.
  static std::string Str(const v1::EdgeAppEventEnvelope& e, const std::string& key) {
    auto it = e.payload().fields().find(key);
    return it == e.payload().fields().end() ? "(missing)" : it->second.string_value();
  }
  static double Num(const v1::EdgeAppEventEnvelope& e, const std::string& key) {
    auto it = e.payload().fields().find(key);
    return it == e.payload().fields().end() ? -1 : it->second.number_value();
  }

  // Headers and body go to files, which leaves only the status code from -w on stdout for atoi.
  // The caller's arguments follow the fixed ones and the URL comes last.
  HTTPResult Curl(const std::string& path, std::vector<std::string> args = {}) {
    const std::string headers = dir_ + "/curl.headers", body = dir_ + "/curl.body";
    args.insert(args.begin(), {"-s", "-S", "--max-time", "20", "-D", headers, "-o", body, "-w", "%{http_code}"});
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    auto r = testsupport::RunProcess("/usr/bin/curl", args);
    HTTPResult out;
    out.status = std::atoi(r.out.c_str());
    std::stringstream h, b;
    // Streaming an empty file sets failbit on the target stream, which is harmless here: str()
    // still returns an empty string.
    h << std::ifstream(headers).rdbuf();
    b << std::ifstream(body).rdbuf();
    out.headers = h.str();
    out.body = b.str();
    return out;
  }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<fakeplatform::FakePlatform> platform_;
  std::unique_ptr<testsupport::RunningProcess> controller_;
  std::mutex mu_;
  std::vector<v1::EdgeAppEventEnvelope> events_;
};

TEST_F(TriggersTest, CronRunsOnTheScheduleUntilTheAppIsRemoved) {
  v1::ControllerConfigUpdate u;
  AddTrigger(AddApp(u, "plant-a"), "cron", "every", "@every 1s");
  AddTrigger(AddApp(u, "broken"), "cron", "never", "every minute");
  // The app with the bad schedule still counts as started; only its trigger fails, with the log
  // line expected next. The comma in the search text keeps 2 from matching 20 or more.
  EXPECT_NE(Push(u).find("\"started\":2,"), std::string::npos);
  EXPECT_TRUE(controller_->WaitForLine("\"msg\":\"start cron trigger\",\"bundle\":\"broken\",\"trigger\":\"never\","
                                       "\"error\":\"startCronTrigger: invalid schedule \\\"every minute\\\": ",
                                       5s));
  auto events = WaitEvents(2, 5s);
  ASSERT_GE(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.edge_app_id(), "plant-a");
    EXPECT_THAT(Str(e, "firedAt"), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
    EXPECT_EQ(Str(e, "tag"), "bundle:plant-a:trigger:every");
    EXPECT_EQ(Str(e, "trigger"), "every");
  }
  // firedAt has whole seconds, so two runs one second apart must differ; equal values would mean
  // one tick was delivered twice.
  EXPECT_NE(Str(events[0], "firedAt"), Str(events[1], "firedAt"));

  EXPECT_NE(Push(v1::ControllerConfigUpdate()).find("\"stopped\":2"), std::string::npos);
  std::this_thread::sleep_for(300ms);  // a tick already queued may still run
  const size_t after = Events().size();
  // Long enough for two more ticks of the one-second schedule, so a trigger that survived the
  // removal would show up.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Events().size(), after);
}

TEST_F(TriggersTest, TailFollowsAppendsAndRotations) {
  const std::string log = dir_ + "/app.log";
  std::ofstream(log) << "old line\n";
  v1::ControllerConfigUpdate u;
  AddTrigger(AddApp(u, "t"), "tail", "log", log);
  Push(u);
  ASSERT_TRUE(controller_->WaitForLine("\"msg\":\"tail trigger started\"", 5s));
  std::this_thread::sleep_for(400ms);  // the first poll opens at the end

  // The pause after each write lets the tail poll it separately, so the steps below are not merged
  // into one read.
  auto append = [&](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
    std::this_thread::sleep_for(400ms);
  };
  // "thr" has no newline and must be held back until "ee" completes it as "three". The carriage
  // return of "two" is dropped.
  append(log, "one\ntwo\r\nthr");
  append(log, "ee\n");
  // The file shrinks from 15 bytes to 5, which is how the tail can tell that it must read from the
  // start again.
  std::ofstream(log, std::ios::trunc | std::ios::binary) << "four\n";  // copy-truncate
  std::this_thread::sleep_for(400ms);
  fs::rename(log, log + ".1");  // as logrotate does
  append(log + ".1", "still the old file\n");  // read before the new path is followed
  append(log, "five\n");
  // The explicit length 8 keeps the text after the NUL, where a plain literal would end. The bytes
  // ff and fe are not valid UTF-8, and each is expected back as one U+FFFD.
  append(log, std::string("nul\0byte", 8) + "\n" + "bad\xff\xfe utf8\n");
  append(log, std::string(10 * 1024 * 1024, 'x') + "\nafter\n");

  auto events = WaitEvents(10, 10s);
  ASSERT_EQ(events.size(), 10u);
  const std::vector<std::string> lines = {"one",  "two", "three", "four", "still the old file", "five",
                                          std::string("nul\0byte", 8), "bad\xef\xbf\xbd\xef\xbf\xbd utf8"};
  // Line numbers run on through truncation and rotation, and file stays the configured path even
  // for the line read from the renamed file.
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(Str(events[i], "line"), lines[i]) << i;
    EXPECT_EQ(Num(events[i], "lineNumber"), static_cast<double>(i + 1));
    EXPECT_EQ(Str(events[i], "file"), log);
    EXPECT_EQ(Str(events[i], "trigger"), "log");
  }
  EXPECT_EQ(Str(events[8], "line"), std::string(65536, 'x'));
  EXPECT_EQ(Str(events[9], "line"), "after");
  EXPECT_EQ(Num(events[9], "lineNumber"), 10);

  Push(v1::ControllerConfigUpdate());
  ASSERT_TRUE(controller_->WaitForLine("\"msg\":\"tail trigger stopped\"", 5s));
  append(log, "gone\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Events().size(), 10u);
}

TEST_F(TriggersTest, FileWatchReportsNewFilesAndFollowsTheFolder) {
  const std::string in = dir_ + "/in";
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "w");
  AddTrigger(a, "fileCreated", "csv", in, "*.csv");
  AddTrigger(a, "fileDeleted", "gone", in);
  // A missing folder does not stop the app from starting; the watcher waits for it to appear.
  EXPECT_NE(Push(u).find("\"started\":1,"), std::string::npos);
  std::this_thread::sleep_for(300ms);  // the folder does not exist yet

  fs::create_directories(in);
  std::ofstream(in + "/present.csv") << "x";
  std::this_thread::sleep_for(400ms);  // the first listing primes
  // Written beside the folder and moved in, so the watcher never lists it half written.
  std::ofstream(dir_ + "/new.csv") << "12345";
  fs::rename(dir_ + "/new.csv", in + "/new.csv");
  std::ofstream(in + "/skip.txt") << "x";
  // A directory whose name matches the pattern must not be reported, just as skip.txt is left out
  // for not matching.
  fs::create_directories(in + "/sub.csv");
  auto events = WaitEvents(1, 5s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Str(events[0], "name"), "new.csv");
  EXPECT_EQ(Str(events[0], "path"), in + "/new.csv");
  EXPECT_EQ(Str(events[0], "trigger"), "csv");
  EXPECT_EQ(Num(events[0], "size"), 5);
  EXPECT_THAT(Str(events[0], "modTime"), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z"));

  fs::remove(in + "/present.csv");
  events = WaitEvents(2, 5s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Str(events[1], "trigger"), "gone");
  EXPECT_EQ(Str(events[1], "name"), "present.csv");

  // The folder goes away and comes back with files: they prime again.
  fs::remove_all(in);
  // The watcher has to see the folder missing. Otherwise it would compare the old listing with the
  // new one and report back.csv as created.
  std::this_thread::sleep_for(400ms);
  fs::create_directories(in);
  std::ofstream(in + "/back.csv") << "x";
  std::this_thread::sleep_for(400ms);
  std::ofstream(in + "/B.csv") << "x";
  std::ofstream(in + "/a.csv") << "x";
  events = WaitEvents(4, 5s);
  // Exactly four also shows that files lost with the folder raise no "gone" events and that
  // back.csv raises no "csv" event.
  ASSERT_EQ(events.size(), 4u);
  // 'B' is 0x42 and 'a' is 0x61, so a case-insensitive sort would swap these two.
  EXPECT_EQ(Str(events[2], "name"), "B.csv");  // ascending byte order
  EXPECT_EQ(Str(events[3], "name"), "a.csv");

  Push(v1::ControllerConfigUpdate());
  ASSERT_TRUE(controller_->WaitForLine("\"msg\":\"file-watch trigger stopped\"", 5s));
  std::ofstream(in + "/late.csv") << "x";
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Events().size(), 4u);
}

TEST_F(TriggersTest, RoutesAnswerCurl) {
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant-a");
  auto& h = *a->mutable_handlers();
  // The header name is returned in lower case on purpose: the check below expects it as X-Item.
  h["item"] = R"(return {status = 201, headers = {["x-item"] = params.pathParams.id, ["Content-Type"] = "text/plain"},
                         body = "item " .. params.pathParams.id .. " " .. params.method .. " " .. params.query.q .. " " ..
                                params.headers["X-Test"]})";
  h["echo"] = "return params.body";
  h["list"] = "return {body = {1, 2, 3}}";
  h["odd"] = "return {status = 700}";
  h["loop"] = "while true do end";
  h["fail"] = "error('boom')";
  // Routes start without authentication; the returned pointer lets the caller tighten one
  // afterwards.
  auto route = [&](const std::string& method, const std::string& path, const std::string& handler) {
    auto* r = a->add_http();
    r->set_method(method);
    r->set_path(path);
    r->set_handler(handler);
    r->mutable_auth()->set_mode("none");
    return r;
  };
  route("GET", "/items/{id}", "item");
  route("POST", "/items/{id}", "echo");
  auto* basic = route("POST", "/echo", "echo");
  basic->mutable_auth()->set_mode("basic");
  basic->mutable_auth()->add_basic_credentials("op:pw");
  basic->set_max_body_bytes(10);
  route("GET", "/list", "list");
  route("GET", "/odd", "odd");
  // Cut by the route's time-out before the run's own instruction budget.
  route("GET", "/loop", "loop")->set_timeout_ms(1);
  route("GET", "/fail", "fail");
  auto* broken = AddApp(u, "broken");
  auto* br = broken->add_http();
  br->set_method("GET");
  // A parameter followed by literal text in the same segment is refused. The whole app then counts
  // as failed, and its route answers 404 below.
  br->set_path("/a/{x}.json");
  br->set_handler("pub");
  br->mutable_auth()->set_mode("none");
  EXPECT_NE(Push(u).find("\"started\":1,\"restarted\":0,\"stopped\":0,\"failed\":1"), std::string::npos);

  // The trailing slash must still match /items/{id}, with id 42.
  auto item = Curl("/apps/plant-a/items/42/?q=find", {"-H", "X-Test: yes"});
  EXPECT_EQ(item.status, 201);
  EXPECT_EQ(item.body, "item 42 GET find yes");
  EXPECT_TRUE(item.Has("X-Item: 42")) << item.headers;
  EXPECT_TRUE(item.Has("Content-Type: text/plain")) << item.headers;

  // The path matches but the method does not, so the answer is 405, with Allow listing both
  // methods registered for that path.
  auto notAllowed = Curl("/apps/plant-a/items/42", {"-X", "PUT"});
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_EQ(notAllowed.body, "method not allowed\n");
  EXPECT_TRUE(notAllowed.Has("Allow: GET, POST")) << notAllowed.headers;

  auto noAuth = Curl("/apps/plant-a/echo", {"--data-binary", "hello"});
  EXPECT_EQ(noAuth.status, 401);
  EXPECT_TRUE(noAuth.Has("WWW-Authenticate: Basic realm=\"plant-a\"")) << noAuth.headers;
  // Ten bytes is exactly the route's limit and passes; the eleven bytes sent next give 413.
  auto echo = Curl("/apps/plant-a/echo", {"-u", "op:pw", "--data-binary", "0123456789"});
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "0123456789");
  auto big = Curl("/apps/plant-a/echo", {"-u", "op:pw", "--data-binary", "0123456789A"});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body exceeds 10 bytes\n");

  // A Lua list returned as body is rendered in this bracketed form without commas, not as JSON.
  EXPECT_EQ(Curl("/apps/plant-a/list").body, "[1 2 3]");
  // 700 is not a valid HTTP status, so the handler's answer is replaced by a 500.
  EXPECT_EQ(Curl("/apps/plant-a/odd").status, 500);
  auto slow = Curl("/apps/plant-a/loop");
  EXPECT_EQ(slow.status, 504);
  EXPECT_EQ(slow.body, "handler timed out\n");
  auto failed = Curl("/apps/plant-a/fail");
  EXPECT_EQ(failed.status, 500);
  // The Lua message "boom" must not reach the client.
  EXPECT_EQ(failed.body, "handler error\n");
  // Three ways to find no route: an unknown app, an app that failed to start, and no app id at
  // all.
  EXPECT_EQ(Curl("/apps/nobody/items/1").status, 404);
  EXPECT_EQ(Curl("/apps/broken/a/1.json").status, 404);
  EXPECT_EQ(Curl("/apps/").status, 404);
  // The app keeps serving after the runaway handler.
  EXPECT_EQ(Curl("/apps/plant-a/items/7?q=x", {"-H", "X-Test: again"}).body, "item 7 GET x again");
}

}  // namespace
