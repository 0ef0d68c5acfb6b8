// Black-box tests of OPC UA endpoints in the real controller through the
// faults a field network has: a short outage, a server that stops without
// closing its connections, certificates (an X.509 user identity, a server
// that refuses the client's), and endpoints that reconnect at the same
// moment. The node-opcua test server is the peer; a TCP proxy stands
// between it and the controller where the path has to break. What the
// handlers see arrives at the fake platform as published events.
#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/opcua/client.h"
#include "internal/opcua/nodeid.h"
#include "internal/opcua/tcp_proxy.h"
#include "internal/opcua/testing.h"
#include "tests/fakeplatform/fake_platform.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = tarnwick::trellan::v1;
namespace edgev1 = tarnwick::edge::v1;
using namespace std::chrono_literals;

size_t ThreadsOf(pid_t pid) {
  size_t n = 0;
  if (DIR* d = opendir(fmt::format("/proc/{}/task", pid).c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

class OPCUAEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!opcua::testing::NodeAvailable(why)) GTEST_SKIP() << why;
    dir_ = testsupport::MakeTempDir("controller_opcua_");
    platform_ = std::make_unique<fakeplatform::FakePlatform>(fakeplatform::Options{});
    platform_->SetCallResponder(fakeplatform::AcknowledgeCalls([this](const v1::CloudBoundCall& req) {
      std::lock_guard lock(mu_);
      calls_.push_back(req);
    }));
    testsupport::ProcessOptions options;
    options.env["PROGRAMDATA"] = dir_;
    options.env["PLATFORM_URL"] = "ws://127.0.0.1:" + std::to_string(platform_->port());
    options.env["EDGE_WS_PATH"] = "/edge/v1";
    options.env["PORT"] = std::to_string(testsupport::FreeTCPPort());
    options.env["HOST"] = "127.0.0.1";
    options.env["LOG_LEVEL"] = "debug";
    controller_ = std::make_unique<testsupport::RunningProcess>(CONTROLLER_BIN, std::vector<std::string>{}, options);
    ASSERT_TRUE(controller_->WaitForLine("\"msg\":\"edge ws connected\"", 20s));
    ASSERT_TRUE(platform_->WaitForConnections(1));
    // The controller logs at debug: its output is read all the time, so a
    // full pipe never stalls it.
    reader_ = std::thread([this] {
      while (!stop_reading_) {
        if (auto line = controller_->ReadLine(100ms)) {
          std::lock_guard lock(mu_);
          lines_.push_back(std::move(*line));
        }
      }
    });
  }

  void TearDown() override {
    if (controller_) {
      EXPECT_TRUE(Stop());
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // SIGTERM, and a clean exit: no crash on the way out.
  bool Stop() {
    StopReading();
    controller_->Signal(SIGTERM);
    auto r = controller_->Wait(20s);
    controller_.reset();
    if (r.exit_code != 0) {
      const size_t report = r.err.find("ERROR: AddressSanitizer");
      ADD_FAILURE() << "exit " << r.exit_code << " signal " << r.signal << "\n"
                    << r.err.substr(report == std::string::npos ? 0 : report, 6000);
    }
    return r.exit_code == 0;
  }
  void StopReading() {
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
  }

  std::string Push(const v1::ControllerConfigUpdate& u) {
    const size_t from = LineCount();
    platform_->SendConfig(u);
    return WaitLine("\"msg\":\"bundles reconciled\"", 10s, from).value_or("(no reconciliation)");
  }

  size_t LineCount() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  // The first line from index `from` on that has all of texts.
  std::optional<std::string> WaitLineWithAll(const std::vector<std::string>& texts, std::chrono::milliseconds within,
                                             size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + within;
    do {
      {
        std::lock_guard lock(mu_);
        for (size_t i = from; i < lines_.size(); ++i) {
          bool all = true;
          for (const auto& t : texts) all = all && lines_[i].find(t) != std::string::npos;
          if (all) return lines_[i];
        }
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  std::optional<std::string> WaitLine(const std::string& text, std::chrono::milliseconds within, size_t from = 0) {
    return WaitLineWithAll({text}, within, from);
  }
  size_t CountLines(const std::vector<std::string>& texts, size_t from = 0) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t i = from; i < lines_.size(); ++i) {
      bool all = true;
      for (const auto& t : texts) all = all && lines_[i].find(t) != std::string::npos;
      n += all;
    }
    return n;
  }

  std::vector<v1::CloudBoundCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The data changes the handlers published, of one endpoint and node.
  std::vector<google::protobuf::Struct> Changes(const std::string& endpoint, const std::string& node) {
    std::vector<google::protobuf::Struct> out;
    for (const auto& c : Calls()) {
      if (!c.has_edge_app_event() || c.edge_app_event().topic() != "opcua") continue;
      const auto& f = c.edge_app_event().payload().fields();
      if (f.at("endpoint").string_value() == endpoint && f.at("nodeId").string_value() == node)
        out.push_back(c.edge_app_event().payload());
    }
    return out;
  }
  std::vector<uint32_t> Counter(const std::string& endpoint) {
    std::vector<uint32_t> out;
    for (const auto& c : Changes(endpoint, "ns=1;s=Counter"))
      out.push_back(static_cast<uint32_t>(c.fields().at("value").number_value()));
    return out;
  }
  // Waits until the endpoint's counter has moved n past from.
  bool WaitCounterPast(const std::string& endpoint, uint32_t from, uint32_t n, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto v = Counter(endpoint);
      if (!v.empty() && v.back() >= from + n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  uint32_t LastCounter(const std::string& endpoint) {
    auto v = Counter(endpoint);
    return v.empty() ? 0 : v.back();
  }
  std::vector<v1::CloudBoundCall> LogRecords(const std::string& message) {
    std::vector<v1::CloudBoundCall> out;
    for (const auto& c : Calls())
      if (c.has_edge_app_log() && c.edge_app_log().message() == message) out.push_back(c);
    return out;
  }

  static v1::ControllerConfigEdgeApp* AddApp(v1::ControllerConfigUpdate& u, const std::string& id) {
    auto* a = u.add_edge_apps();
    a->set_id(id);
    a->set_version("1");
    a->set_log_level("warning");
    a->set_on_message("function exports.ping() return 1 end");
    (*a->mutable_handlers())["onChange"] = "assert(trellan.publish('opcua', params))";
    return a;
  }
  // An endpoint on the server's counter (one change every 100 ms); the
  // queue holds every change while the server cannot deliver them.
  static v1::ControllerConfigOPCUAEndpoint* AddEndpoint(v1::ControllerConfigEdgeApp* a, const std::string& name,
                                                       const std::string& url) {
    auto* e = a->add_opcua();
    e->set_name(name);
    e->set_endpoint(url);
    e->set_reconnect_interval_ms(250);
    auto& sub = (*e->mutable_subscriptions())["ns=1;s=Counter"];
    sub.set_handler("onChange");
    sub.set_sampling_ms(50);
    sub.set_queue_size(1000);
    return e;
  }

  std::string dir_;
  std::unique_ptr<fakeplatform::FakePlatform> platform_;
  std::unique_ptr<testsupport::RunningProcess> controller_;
  std::thread reader_;
  std::atomic<bool> stop_reading_{false};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<v1::CloudBoundCall> calls_;
};

// Each value once and in order. The server folds changes that come closer
// than the sampling interval (a busy machine delays its timers), so a step
// of two or three is no loss; a lost publish response (500 ms) leaves five.
void ExpectEveryValueOnceInOrder(const std::vector<uint32_t>& values) {
  ASSERT_FALSE(values.empty());
  for (size_t i = 1; i < values.size(); i++) {
    ASSERT_GT(values[i], values[i - 1]) << "at " << i;
    ASSERT_LE(values[i] - values[i - 1], 3u) << "values lost between " << values[i - 1] << " and " << values[i];
  }
}

TEST_F(OPCUAEndpointsTest, ChangesDuringAShortOutageArriveOnceEachAndInOrder) {
  auto server = opcua::testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  opcua::testing::TcpProxy proxy((*server)->Port());
  v1::ControllerConfigUpdate u;
  AddEndpoint(AddApp(u, "plant"), "plc", proxy.Url());
  EXPECT_NE(Push(u).find("\"failed\":0"), std::string::npos);
  ASSERT_TRUE(WaitCounterPast("plc", 0, 0, 10s));
  ASSERT_TRUE(WaitCounterPast("plc", LastCounter("plc"), 3, 10s));

  // The server's answers vanish for a while (a publish response among
  // them), then the connection breaks and stays refused for a second.
  const size_t from = LineCount();
  proxy.Blackhole();
  std::this_thread::sleep_for(1500ms);
  proxy.Cut();
  ASSERT_TRUE(WaitLine("\"msg\":\"opcua connection lost\"", 5s, from));
  std::this_thread::sleep_for(1s);
  const uint32_t gone = LastCounter("plc");
  proxy.Restore();
  ASSERT_TRUE(WaitLine("\"msg\":\"opcua reconnected\"", 10s, from));
  ASSERT_TRUE(WaitCounterPast("plc", gone, 15, 15s));
  ExpectEveryValueOnceInOrder(Counter("plc"));
  // The client repaired it in place: the endpoint never started over.
  EXPECT_EQ(CountLines({"\"msg\":\"opcua connect failed; retrying\""}), 0u);
  EXPECT_EQ(CountLines({"\"msg\":\"opcua endpoint connected\""}), 1u);
}

TEST_F(OPCUAEndpointsTest, AServerStoppedWithoutClosingIsNoticedAndFollowedWhenItContinues) {
  auto server = opcua::testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  v1::ControllerConfigUpdate u;
  AddEndpoint(AddApp(u, "plant"), "plc", (*server)->Url());
  EXPECT_NE(Push(u).find("\"failed\":0"), std::string::npos);
  ASSERT_TRUE(WaitCounterPast("plc", 0, 0, 10s));
  ASSERT_TRUE(WaitCounterPast("plc", LastCounter("plc"), 3, 10s));

  // SIGSTOP: the connection stays open and nothing answers. The client asks
  // a connection quiet for 5 s and gives the answer 10 s.
  const size_t from = LineCount();
  const auto paused = std::chrono::steady_clock::now();
  (*server)->Pause();
  ASSERT_TRUE(WaitLine("\"msg\":\"opcua connection lost\"", 25s, from));
  EXPECT_LT(std::chrono::steady_clock::now() - paused, 18s);
  ASSERT_TRUE(WaitLineWithAll({"\"msg\":\"opcua reconnecting\"", (*server)->Url()}, 5s, from));
  const uint32_t gone = LastCounter("plc");
  (*server)->Resume();
  ASSERT_TRUE(WaitLine("\"msg\":\"opcua reconnected\"", 30s, from));
  ASSERT_TRUE(WaitCounterPast("plc", gone, 15, 15s));
  ExpectEveryValueOnceInOrder(Counter("plc"));
}

TEST_F(OPCUAEndpointsTest, X509IdentityConnectsAndARefusedCertificateIsRetriedAndReportedOnce) {
  auto open = opcua::testing::TestServer::Start();
  ASSERT_TRUE(open) << open.error().Text();
  opcua::testing::TestServer::Options strict_options;
  strict_options.reject_unknown_certificates = true;
  auto strict = opcua::testing::TestServer::Start(strict_options);
  ASSERT_TRUE(strict) << strict.error().Text();
  auto cert = opcua::testing::MakeCertificate("urn:controller:opcua-client");

  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant");
  for (auto [name, url] : {std::pair{"x509", (*open)->Url()}, std::pair{"refused", (*strict)->Url()}}) {
    auto* e = AddEndpoint(a, name, url);
    e->mutable_auth()->set_mode("Certificate");
    e->mutable_security()->set_policy("Basic256Sha256");
    e->mutable_security()->set_mode("SignAndEncrypt");
    e->mutable_security()->set_client_cert_pem(cert.cert_pem);
    e->mutable_security()->set_client_key_pem(cert.key_pkcs8_pem);
  }
  EXPECT_NE(Push(u).find("\"failed\":0"), std::string::npos);
  ASSERT_TRUE(WaitCounterPast("x509", 0, 0, 15s));
  ASSERT_TRUE(WaitCounterPast("x509", LastCounter("x509"), 3, 10s));

  // The refusing server is tried every 250 ms; the platform hears once.
  ASSERT_TRUE(WaitLine("edgeApp.opcua.plant.refused", 10s));
  for (int i = 0; i < 200 && CountLines({"\"msg\":\"opcua connect failed; retrying\"", "refused"}) < 4; i++)
    std::this_thread::sleep_for(50ms);
  auto warning = WaitLineWithAll({"\"msg\":\"opcua connect failed; retrying\"", "edgeApp.opcua.plant.refused"}, 1s);
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("\"interval_ms\":250"), std::string::npos) << *warning;
  EXPECT_NE(warning->find("connect: open secure channel: the server refused the channel (does it trust the client "
                          "certificate?): BadSecurityChecksFailed"),
            std::string::npos)
      << *warning;
  EXPECT_GE(CountLines({"\"msg\":\"opcua connect failed; retrying\"", "edgeApp.opcua.plant.refused"}), 4u);
  EXPECT_EQ(CountLines({"\"msg\":\"opcua connect failed; retrying\"", "edgeApp.opcua.plant.x509"}), 0u);
  auto records = LogRecords("opcua connect failed");
  ASSERT_EQ(records.size(), 1u);
  const auto& attrs = records[0].edge_app_log().attrs().fields();
  EXPECT_EQ(attrs.at("endpoint").string_value(), "refused");
  EXPECT_TRUE(attrs.at("error").string_value().starts_with("connect: ")) << attrs.at("error").string_value();
  EXPECT_TRUE(Changes("refused", "ns=1;s=Counter").empty());
}

// The sessions the server has open (ServerDiagnosticsSummary's
// CurrentSessionCount), asked over a session of our own, which counts too.
std::optional<uint32_t> ServerSessions(const std::string& url) {
  opcua::ClientOptions o;
  o.endpoint_url = url;
  auto c = opcua::Client::Create(o).value();
  if (!c->Connect(base::Context::Background())) return std::nullopt;
  opcua::ReadRequest req;
  opcua::ReadValueId id;
  id.node_id = opcua::NodeId::Numeric(0, 2277);
  req.nodes_to_read.push_back(id);
  auto res = c->Read(base::Context::Background(), req);
  c->Close();
  if (!res || res->results.empty() || !res->results[0].value) return std::nullopt;
  const auto* n = std::get_if<uint32_t>(&res->results[0].value->scalar);
  if (!n) return std::nullopt;
  return *n;
}

TEST_F(OPCUAEndpointsTest, EndpointsReconnectingAtOnceThroughRestartsLeaveNoSessionsOrThreadsBehind) {
  auto server = opcua::testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const auto sessions_before = ServerSessions((*server)->Url());
  ASSERT_TRUE(sessions_before);
  // Some of the process's threads start with their first use (its timer
  // thread, for one): an endpoint that comes and goes first starts them.
  v1::ControllerConfigUpdate once;
  AddEndpoint(AddApp(once, "warmup"), "plc", (*server)->Url());
  EXPECT_NE(Push(once).find("\"failed\":0"), std::string::npos);
  ASSERT_TRUE(WaitCounterPast("plc", 0, 0, 10s));
  v1::ControllerConfigUpdate none;
  EXPECT_NE(Push(none).find("\"stopped\":1"), std::string::npos);
  ASSERT_TRUE(WaitLine("\"msg\":\"opcua endpoint actor stopped\"", 5s));
  std::this_thread::sleep_for(200ms);
  const size_t threads_before = ThreadsOf(controller_->pid());

  // Two endpoints on one server, one of them refused for its password:
  // while the server restarts both connect again at the same moments.
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant");
  AddEndpoint(a, "anon", (*server)->Url());
  auto* wrong = AddEndpoint(a, "wrongpw", (*server)->Url());
  wrong->mutable_auth()->set_mode("username");
  wrong->mutable_auth()->set_username("operator");
  wrong->mutable_auth()->set_password("wrong");
  EXPECT_NE(Push(u).find("\"failed\":0"), std::string::npos);
  ASSERT_TRUE(WaitCounterPast("anon", 0, 0, 10s));
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE((*server)->Restart());
    const size_t from = LineCount();
    ASSERT_TRUE(WaitLineWithAll({"\"msg\":\"opcua connect failed; retrying\"", "wrongpw", "BadUserAccessDenied"}, 10s, from));
    ASSERT_TRUE(WaitCounterPast("anon", LastCounter("anon"), 3, 15s));
  }
  EXPECT_TRUE(Changes("wrongpw", "ns=1;s=Counter").empty());

  EXPECT_NE(Push(none).find("\"stopped\":1"), std::string::npos);
  for (const char* name : {"anon", "wrongpw"}) {
    ASSERT_TRUE(WaitLineWithAll({"\"msg\":\"opcua endpoint actor stopped\"", std::string("edgeApp.opcua.plant.") + name}, 5s))
        << name;
  }
  EXPECT_EQ(CountLines({"\"msg\":\"opcua connect task did not exit in time\""}), 0u);
  // The loops and the clients' threads are gone, and so are the sessions.
  for (int i = 0; i < 100 && ThreadsOf(controller_->pid()) > threads_before; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ThreadsOf(controller_->pid()), threads_before);
  EXPECT_EQ(ServerSessions((*server)->Url()), sessions_before);
}

TEST_F(OPCUAEndpointsTest, StoppingTheServiceWhileEndpointsReconnectEndsCleanly) {
  // The service stops while its endpoints are in the middle of connecting
  // again: every loop must have ended before the process exits, or it works
  // on among objects the exit is destroying (the crash this guards against
  // came from OpenSSL's clean-up at exit).
  auto server = opcua::testing::TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant");
  AddEndpoint(a, "anon", (*server)->Url());
  for (int i = 0; i < 5; i++) {
    auto* e = AddEndpoint(a, fmt::format("wrongpw{}", i), (*server)->Url());
    e->mutable_auth()->set_mode("username");
    e->mutable_auth()->set_username("operator");
    e->mutable_auth()->set_password("wrong");
  }
  EXPECT_NE(Push(u).find("\"failed\":0"), std::string::npos);
  ASSERT_TRUE(WaitCounterPast("anon", 0, 0, 10s));
  ASSERT_TRUE((*server)->Restart());
  const size_t from = LineCount();
  ASSERT_TRUE(WaitLine("\"msg\":\"opcua reconnected\"", 10s, from));
  EXPECT_TRUE(Stop());  // a clean exit, under the sanitizers too
  // Sessions are not counted here: a create-session request cut short by the
  // stop may leave a session the client never learnt the token of, which the
  // server keeps until its time-out. The sessions the client knows of are
  // counted in EndpointsReconnectingAtOnceThroughRestartsLeaveNoSessionsOrThreadsBehind.
}

TEST_F(OPCUAEndpointsTest, APublishResponseLargerThanTheMailboxReachesTheHandlersWithoutDrops) {
  // 200 variables changing every 10 ms: each publish response brings about
  // 2000 changes, far more than the actor's mailbox holds.
  opcua::testing::TestServer::Options so;
  so.fast_variables = 200;
  auto server = opcua::testing::TestServer::Start(so);
  ASSERT_TRUE(server) << server.error().Text();
  v1::ControllerConfigUpdate u;
  auto* a = AddApp(u, "plant");
  (*a->mutable_handlers())["noop"] = "local _ = params.value";
  auto* e = a->add_opcua();
  e->set_name("fast");
  e->set_endpoint((*server)->Url());
  for (int i = 0; i < 200; i++) {
    auto& sub = (*e->mutable_subscriptions())[fmt::format("ns=1;s=Fast.{}", i)];
    sub.set_handler(i == 0 ? "onChange" : "noop");
    sub.set_sampling_ms(10);
  }
  EXPECT_NE(Push(u).find("\"failed\":0"), std::string::npos);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (Changes("fast", "ns=1;s=Fast.0").size() < 30 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(Changes("fast", "ns=1;s=Fast.0").size(), 30u);
  EXPECT_EQ(CountLines({"\"msg\":\"opcua mailbox full; dropping notification\""}), 0u);
}

}  // namespace
