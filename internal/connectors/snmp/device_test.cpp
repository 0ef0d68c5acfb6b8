// A device's actor against a real snmpd, with a recording host in place of
// the edge-app runtime, and the poll rules against a scripted client: GET
// results matched by position, error statuses under their labels, walks.
#include "internal/connectors/snmp/device.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/snmp/snmpd_peer.h"
#include "tests/support/free_port.h"

namespace snmp {
namespace {

using namespace std::chrono_literals;
using testsupport::SnmpAgent;

// Stands in for both sides of the host: handler calls and platform log records. The device's tasks
// write while the test's thread reads, hence the mutex around both lists.
class RecordingHost final : public connectors::Invoker, public connectors::LogEmitter {
 public:
  base::Result<lua::HostValue> Invoke(const base::Context&, const std::string& app, const std::string& handler,
                                      std::string_view params, const lua::HostMap*) override {
    std::lock_guard lock(mu_);
    events_.push_back(app + "/" + handler + " " + std::string(params));
    return {};  // null
  }
  void EmitLog(const std::string&, const std::string&, const std::string& msg, const lua::HostMap& attrs) override {
    std::lock_guard lock(mu_);
    // Only the message and the device name are kept, so a test can compare whole records without
    // knowing the error text.
    records_.push_back(msg + " " + attrs.at("device").AsString());
  }
  // Returns a copy made under the lock, so the caller can index it while the device goes on
  // adding.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  bool WaitEvents(size_t n, std::chrono::milliseconds within) {
    // Looks again every 5 ms until the deadline and returns as soon as n events are there, so a
    // generous limit costs time only on failure.
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      if (events().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> records_;
};

base::Logger Quiet() { return base::Logger::ToFunction([](std::string_view) {}, base::LogLevel::kDebug); }

// One poll group covers a readable name, an instance the agent does not have, a byte string and a
// walk. The interval of 10 s is longer than the waits in these tests, so the events they look at
// come from the first poll.
connectors::SNMPDeviceSpec Device(const std::string& host) {
  connectors::SNMPDeviceSpec d;
  d.Name = "ups";
  d.Host = host;
  d.Community = SnmpAgent::kCommunity;
  d.TimeoutMs = 300;
  d.Retries = 1;
  connectors::SNMPPollGroupSpec g;
  g.Name = "fast";
  g.IntervalMs = 10000;
  g.Handler = "onPoll";
  g.OIDs = connectors::StringMap{{"name", ".1.3.6.1.2.1.1.5.0"},
                                 {"gone", ".1.3.6.1.2.1.1.5.1"},
                                 {"bytes", std::string(SnmpAgent::kBase) + ".2.0"}};
  g.WalkPrefixes = connectors::StringMap{{"num", std::string(SnmpAgent::kBase) + ".3"}};
  d.PollGroups.push_back(g);
  return d;
}

// Follows one device through its whole life: first poll, use through the registry, stop, and the
// errors for a second stop and for a spec without a name.
TEST(SNMPDeviceTest, PollsReachTheHandlerAndTheDeviceServesScriptsWhileOpen) {
  SnmpAgent agent;
  ASSERT_TRUE(agent.ready());
  dunmarrow::actor::Runtime rt;
  auto host = std::make_shared<RecordingHost>();
  auto registry = std::make_shared<SNMPClientRegistry>();
  // The same object serves as invoker and as log emitter.
  ASSERT_TRUE(StartSNMPDevice(rt, {{host, host}, registry}, "plant-a", Quiet(), Device(agent.host())));
  ASSERT_TRUE(host->WaitEvents(1, 3s));
  const std::string e = host->events()[0];
  // The event is checked in two pieces because the timestamp between them changes from run to run.
  EXPECT_TRUE(e.starts_with(R"j(plant-a/onPoll {"device":"ups","errors":{"gone":"noSuchInstance"},"group":"fast","timestamp":")j"))
      << e;
  EXPECT_NE(e.find(R"j("values":{"bytes":"0x0001","name":"test-agent"},"walks":{"num":[{"oid":".1.3.6.1.4.1.99999.3.0","value":-7}]}})j"),
            std::string::npos)
      << e;
  // The device registers before its poll threads start, so once an event has arrived the client
  // must be found.
  auto client = registry->Get("plant-a", "ups");
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->Get({".1.3.6.1.2.1.1.5.0"}));
  ASSERT_TRUE(StopSNMPDevice(rt, "plant-a", "ups"));
  // Holds only if the loop has already unregistered the client when the stop returns.
  EXPECT_FALSE(registry->Get("plant-a", "ups"));
  EXPECT_EQ(StopSNMPDevice(rt, "plant-a", "ups").error().Text(), "stop \"edgeApp.snmp.plant-a.ups\": not_found");
  // Empty deps are enough, as the name is checked before they are used.
  EXPECT_EQ(StartSNMPDevice(rt, {}, "a", Quiet(), connectors::SNMPDeviceSpec{}).error().Text(),
            "startSNMPDevice: name is required");
}

// Starts the device with nobody listening, then brings the agent up on the same port and expects
// polling to begin by itself.
TEST(SNMPDeviceTest, AV3AgentAwayAtStartIsReportedOnceAndPolledWhenBack) {
  const int port = testsupport::FreeUDPPort();
  dunmarrow::actor::Runtime rt;
  auto host = std::make_shared<RecordingHost>();
  auto spec = Device("127.0.0.1:" + std::to_string(port));
  // Upper case on purpose: the version is compared in lower case.
  spec.Version = "V3";
  spec.V3 = connectors::SNMPV3Spec{SnmpAgent::kUser, "sha2-256", SnmpAgent::kAuthPass, "aes128", SnmpAgent::kPrivPass, ""};
  spec.TimeoutMs = 100;
  // Also covers a null registry. The 200 ms delay replaces the default of 5 s so that several
  // attempts fit into the test.
  ASSERT_TRUE(StartSNMPDevice(rt, {{host, host}, nullptr, 200ms}, "app", Quiet(), spec));
  std::this_thread::sleep_for(1s);  // several failed discoveries
  EXPECT_TRUE(host->events().empty());
  // Exactly one record after repeated failures shows that only the first of the streak is
  // reported.
  EXPECT_EQ(host->records(), std::vector<std::string>{"snmp connect failed ups"});
  SnmpAgent agent(port);
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(host->WaitEvents(1, 5s));
  EXPECT_NE(host->events()[0].find(R"("name":"test-agent")"), std::string::npos) << host->events()[0];
  // Still one: the platform is not sent a record when the connection succeeds.
  EXPECT_EQ(host->records().size(), 1u);
  ASSERT_TRUE(StopSNMPDevice(rt, "app", "ups"));
}

// A client that answers GETs as told and fails walks of "bad".
struct ScriptedClient final : SNMPClient {
  base::Result<Response> answer;
  std::vector<std::string> asked;
  base::Result<Response> Get(const std::vector<std::string>& oids) override {
    // Remembered so that the test can check the order in which the labels' OIDs were requested.
    asked = oids;
    return answer;
  }
  base::Result<std::vector<VarBind>> BulkWalkAll(const std::string& prefix) override {
    if (prefix == "bad") return base::Fail("request timeout (after 3 retries)");
    return std::vector<VarBind>{{prefix + ".1", int64_t{1}}};
  }
};

TEST(PollSNMPGroup, ErrorStatusesMissingVarbindsAndFailedRequestsLandUnderTheirLabels) {
  // Label c is in both maps, so its walk error must replace what the GET left there.
  connectors::SNMPPollGroupSpec g{"g", 1000, connectors::StringMap{{"a", "1.1"}, {"b", "1.2"}, {"c", "1.3"}},
                                  connectors::StringMap{{"c", "bad"}, {"w", ".1.9"}}, "h"};
  ScriptedClient c;
  // Labels are asked in one order and matched by position, not OID.
  c.answer = Response{5, 2, {{".9.9", int64_t{10}}, {".9.8", int64_t{20}}}};
  // Two varbinds answer three labels, with status 5 about the second. a keeps 10; b first gets 20,
  // then loses it to "genErr"; c is "missing varbind" until its walk fails and overwrites that.
  auto r = PollSNMPGroup(c, g);
  EXPECT_EQ(c.asked, (std::vector<std::string>{"1.1", "1.2", "1.3"}));
  EXPECT_EQ(r.OIDValues, (lua::HostMap{{"a", int64_t{10}}}));
  EXPECT_EQ(r.Errors, (lua::HostMap{{"b", "genErr"}, {"c", "request timeout (after 3 retries)"}}));
  ASSERT_EQ(r.WalkValues.size(), 1u);
  EXPECT_EQ(r.WalkValues.at("w")[0].OID, ".1.9.1");

  c.answer = Response{1, 0, {{".9.9", int64_t{10}}}};  // tooBig, about the whole request
  r = PollSNMPGroup(c, g);
  EXPECT_TRUE(r.OIDValues.empty());
  EXPECT_EQ(r.Errors.at("a"), lua::HostValue("tooBig"));
  // b had no varbind at all, yet index 0 puts the status on every label and so replaces "missing
  // varbind".
  EXPECT_EQ(r.Errors.at("b"), lua::HostValue("tooBig"));

  // The same short answer without an error status, so the missing varbind now stays visible.
  c.answer = Response{0, 0, {{".9.9", int64_t{10}}}};
  r = PollSNMPGroup(c, g);
  EXPECT_EQ(r.Errors.at("b"), lua::HostValue("missing varbind"));

  // Here the GET itself fails, and its text must appear under the labels.
  c.answer = base::Fail("oid count (61) is greater than MaxOids (60)");
  r = PollSNMPGroup(c, g);
  EXPECT_EQ(r.Errors.at("a"), lua::HostValue("oid count (61) is greater than MaxOids (60)"));
}

TEST(SNMPClientSettings, TargetsDefaultsAndProtocols) {
  struct Case {
    std::string host;
    int64_t port;
    std::string wantHost;
    int64_t wantPort;
  };
  // The first row shows a port in the host winning over the separate one. In the last two, "99999"
  // does not fit 16 bits and "x" is no number, so the colon stays part of the host and the port
  // argument decides.
  for (const auto& c : std::vector<Case>{{"10.0.0.1:1161", 161, "10.0.0.1", 1161},
                                         {"10.0.0.1", 0, "10.0.0.1", 161},
                                         {"10.0.0.1", 2161, "10.0.0.1", 2161},
                                         {"fe80::1", 0, "fe80::1", 161},
                                         {"[fe80::1]:1161", 0, "fe80::1", 1161},
                                         {"h:99999", 0, "h:99999", 161},
                                         {"h:x", 7, "h:x", 7}}) {
    auto t = SplitSNMPHostPort(c.host, c.port);
    EXPECT_EQ(t.Host, c.wantHost) << c.host;
    EXPECT_EQ(t.Port, c.wantPort) << c.host;
  }
  // Version, time-out and retries are left unset to bring out the defaults, v2c among them.
  connectors::SNMPDeviceSpec d;
  d.Host = "agent";
  d.Community = "c";
  auto cfg = BuildSNMPClientConfig(d);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Timeout, 2000ms);
  EXPECT_EQ(cfg->Retries, 3);
  // Not set by BuildSNMPClientConfig, so this is the default of ClientConfig itself.
  EXPECT_EQ(cfg->MaxOids, 60);
  EXPECT_FALSE(cfg->V3);
  d.Version = "v3";
  d.V3 = connectors::SNMPV3Spec{"u", "sha2-256", "k", "aes128", "p", "ctx"};
  cfg = BuildSNMPClientConfig(d);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->V3);
  // The settings hold the normalized names, not the spellings given in the spec.
  EXPECT_EQ(cfg->USM.AuthProtocol, "SHA256");
  EXPECT_EQ(cfg->USM.PrivProtocol, "AES");
  EXPECT_EQ(cfg->USM.ContextName, "ctx");
  d.V3->AuthProtocol = "whirlpool";
  // The message quotes the name as it was written in the spec.
  EXPECT_EQ(BuildSNMPClientConfig(d).error().Text(), "unknown v3 auth protocol \"whirlpool\"");
}

}  // namespace
}  // namespace snmp
