// The client against a real snmpd on 127.0.0.1: v2c and v3 authPriv
// (SHA-256 with AES-128, which Debian 12's snmpd offers), values of every
// kind the agent serves, the time-out after the retries, and v3 keys that
// must not be taken from an earlier session's cache.
#include "internal/connectors/snmp/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/connectors/snmp/locked_client.h"
#include "internal/connectors/snmp/values.h"
#include "tests/snmp/snmpd_peer.h"
#include "tests/support/free_port.h"

namespace snmp {
namespace {

using testsupport::SnmpAgent;
using namespace std::chrono_literals;

// One agent process serves the whole suite and each test opens clients of its own. The library's
// user list is shared by the process too, so v3 tests can meet users left by earlier ones.
class SNMPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = new SnmpAgent(); }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(agent_->ready()); }

  // A silent agent costs at most two attempts of 500 ms with these settings. MaxOids keeps its
  // default of 60, which the OID limit test counts on.
  static ClientConfig V2c() {
    ClientConfig c;
    c.Target = "127.0.0.1";
    c.Port = static_cast<uint16_t>(agent_->port());
    c.Community = SnmpAgent::kCommunity;
    c.Timeout = 500ms;
    c.Retries = 1;
    return c;
  }
  // Only the authentication pass phrase varies; a test that needs another change edits the
  // returned copy.
  static ClientConfig V3(std::string authPass = SnmpAgent::kAuthPass) {
    ClientConfig c = V2c();
    c.V3 = true;
    c.Community.clear();
    c.USM = {SnmpAgent::kUser, "SHA256", std::move(authPass), "AES", SnmpAgent::kPrivPass, ""};
    return c;
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result. After a failed Open
  // the client is still returned, with the failure recorded; null means that Build failed.
  static std::unique_ptr<Client> Open(const ClientConfig& cfg) {
    auto c = Client::Build(cfg);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return nullptr;
    auto st = (*c)->Open(base::Context::Background());
    EXPECT_TRUE(st) << st.error().Text();
    return std::move(*c);
  }

  static SnmpAgent* agent_;
};
SnmpAgent* SNMPClientTest::agent_ = nullptr;

std::string B(const char* suffix) { return std::string(SnmpAgent::kBase) + suffix; }

TEST_F(SNMPClientTest, GetDecodesEveryKindByPositionWithExceptionsInPlace) {
  auto c = Open(V2c());
  // The order matters, as the checks below go by position: eight values of the agent's own
  // subtree, then an instance that is absent from an existing object, an object that does not
  // exist, and an OID written without its leading dot.
  ASSERT_TRUE(c);
  auto r = c->Get({B(".1.0"), B(".2.0"), B(".3.0"), B(".4.0"), B(".6.0"), B(".7.0"), B(".8.0"), B(".10.0"),
                   ".1.3.6.1.2.1.1.5.1", B(".99.0"), "1.3.6.1.2.1.1.5.0"});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->VarBinds.size(), 11u);
  std::vector<lua::HostValue> got;
  for (size_t i = 0; i < 8; ++i) got.push_back(EventValue(r->VarBinds[i].Val));
  EXPECT_EQ(got, (std::vector<lua::HostValue>{"hello", "0x0001", int64_t{-7}, int64_t{5}, int64_t{1234},
                                              ".1.3.6.1.4.1.8072", int64_t{9}, "a\tb"}));
  EXPECT_EQ(std::get<Exception>(r->VarBinds[8].Val), Exception::NoSuchInstance);
  EXPECT_EQ(std::get<Exception>(r->VarBinds[9].Val), Exception::NoSuchObject);
  // Asked for without the leading dot, reported with one.
  EXPECT_EQ(r->VarBinds[10].OID, ".1.3.6.1.2.1.1.5.0");
  EXPECT_EQ(EventValue(r->VarBinds[10].Val), lua::HostValue(SnmpAgent::kSysName));

  // One more than the default limit of 60.
  std::vector<std::string> many(61, ".1.3.6.1.2.1.1.5.0");
  auto tooMany = c->Get(many);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().Text(), "oid count (61) is greater than MaxOids (60)");
  // Refused by ParseOID, so nothing is sent.
  auto bad = c->Get({"1.3.x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid oid \"1.3.x\"");
}

TEST_F(SNMPClientTest, WalksTheAgentsSubtrees) {
  auto c = Client::Build(V2c());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Open(base::Context::Background()));
  LockedSNMPClient locked(std::move(*c));
  auto sys = locked.BulkWalkAll("1.3.6.1.2.1.1");
  ASSERT_TRUE(sys) << sys.error().Text();
  // A lower bound only, since the system group's size is up to the agent; the test's own subtree
  // below has an exact count.
  ASSERT_GE(sys->size(), 6u);
  EXPECT_EQ((*sys)[0].OID, ".1.3.6.1.2.1.1.1.0");
  bool sawName = false;
  for (const auto& vb : *sys) sawName |= vb.OID == ".1.3.6.1.2.1.1.5.0";
  EXPECT_TRUE(sawName);
  auto mine = locked.BulkWalkAll(SnmpAgent::kBase);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 8u);
  // A walk that starts at a single instance returns that instance.
  auto one = locked.BulkWalkAll(".1.3.6.1.2.1.1.5.0");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(EventValue((*one)[0].Val), lua::HostValue(SnmpAgent::kSysName));
  // A subtree the agent does not have gives an empty list, not an error.
  auto none = locked.BulkWalkAll(".1.3.6.1.4.1.99998");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  locked.Close();
  EXPECT_FALSE(locked.Get({".1.3.6.1.2.1.1.5.0"}));
}

TEST_F(SNMPClientTest, AnAgentThatDoesNotAnswerTimesOutAfterItsRetries) {
  ClientConfig cfg = V2c();
  // A port nobody listens on. Opening still succeeds, because a v2c open sends nothing.
  cfg.Port = testsupport::FreeUDPPort();
  cfg.Timeout = 150ms;
  cfg.Retries = 2;
  auto c = Open(cfg);
  ASSERT_TRUE(c);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = c->Get({".1.3.6.1.2.1.1.5.0"});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "request timeout (after 2 retries)");
  // Three attempts take 450 ms in all. The bound leaves 50 ms of slack and would still catch a
  // missing retry, which would end at 300 ms.
  EXPECT_GE(took, 400ms);  // three attempts of 150 ms, none doubled
  EXPECT_LT(took, 2s);
  // A wrong community is not answered either.
  cfg = V2c();
  cfg.Community = "nope";
  cfg.Timeout = 100ms;
  auto w = Open(cfg);
  ASSERT_TRUE(w);
  auto wr = w->Get({".1.3.6.1.2.1.1.5.0"});
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().Text(), "request timeout (after 1 retries)");
}

TEST_F(SNMPClientTest, V3AuthPrivReadsAndAWrongPasswordAfterARightOneIsRefused) {
  {
    // The scope closes this session before the wrong one opens, so what could help the wrong
    // password is the cached user, not a live session.
    auto right = Open(V3());
    ASSERT_TRUE(right);
    auto r = right->Get({".1.3.6.1.2.1.1.5.0"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(EventValue(r->VarBinds[0].Val), lua::HostValue(SnmpAgent::kSysName));
  }
  auto wrong = Open(V3("not-the-password"));
  ASSERT_TRUE(wrong);  // discovery needs no keys
  auto w = wrong->Get({".1.3.6.1.2.1.1.5.0"});
  ASSERT_FALSE(w);
  // This text shows that the agent was asked with the new keys; with the cached ones the GET would
  // have succeeded.
  EXPECT_NE(w.error().Text().find("Authentication failure"), std::string::npos) << w.error().Text();
  wrong.reset();
  // And the right one works again after the wrong one.
  auto again = Open(V3());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Get({".1.3.6.1.2.1.1.5.0"}));
  // A wrong privacy pass phrase is refused too.
  ClientConfig badPriv = V3();
  // The authentication key stays right, so this exercises the privacy key alone. Only the failure
  // is checked, not its text.
  badPriv.USM.PrivKey = "other-priv-pass";
  auto bp = Open(badPriv);
  ASSERT_TRUE(bp);
  EXPECT_FALSE(bp->Get({".1.3.6.1.2.1.1.5.0"}));
}

TEST_F(SNMPClientTest, V3DiscoveryOfAnAbsentAgentFailsTheOpen) {
  ClientConfig cfg = V3();
  cfg.Port = testsupport::FreeUDPPort();
  cfg.Timeout = 100ms;
  cfg.Retries = 1;
  // Built directly, because the Open helper expects the open to succeed.
  auto c = Client::Build(cfg);
  ASSERT_TRUE(c);
  auto st = (*c)->Open(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_FALSE((*c)->IsOpen());
  EXPECT_EQ(st.error().Text(), "request timeout (after 1 retries)");
  // A stop ends the wait for an absent agent long before its time-out.
  cfg.Timeout = 2000ms;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // Uncancelled, this would take two attempts of 2000 ms, 4 s in all. The stop comes after 100 ms
  // and the probe looks for it at least every 100 ms, so the 1 s bound is generous.
  auto stopped = (*Client::Build(cfg))->Open(ctx);
  // Joined before the first ASSERT: an early return with a joinable thread would terminate the
  // process.
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ContextCanceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The .invalid domain is reserved and never resolves, so Open fails at the name look-up, before
  // any probe.
  cfg.Target = "no-such-host.invalid";
  auto unresolved = Client::Build(cfg);
  ASSERT_TRUE(unresolved);
  auto u = (*unresolved)->Open(base::Context::Background());
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().Text().find("resolve \"no-such-host.invalid\""), std::string::npos) << u.error().Text();
}

TEST(SNMPClientRestart, AV3SessionIsOpenedAgainAfterTheAgentRestarts) {
  // An agent of its own, since stopping the suite's shared one would disturb the other tests.
  SnmpAgent agent;
  ASSERT_TRUE(agent.ready());
  ClientConfig c;
  c.Target = "127.0.0.1";
  c.Port = static_cast<uint16_t>(agent.port());
  c.V3 = true;
  c.Timeout = 300ms;
  c.Retries = 1;
  c.USM = {SnmpAgent::kUser, "SHA256", SnmpAgent::kAuthPass, "AES", SnmpAgent::kPrivPass, ""};
  auto client = Client::Build(c);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Open(base::Context::Background()));
  std::vector<bool> reopens;
  // The callback records the outcome of each reopen, true for success, and the checks below read
  // that list in order.
  LockedSNMPClient locked(std::move(*client), [&](const base::Status& st) { reopens.push_back(st.has_value()); }, 0ms);
  ASSERT_TRUE(locked.Get({".1.3.6.1.2.1.1.5.0"}));
  EXPECT_TRUE(reopens.empty());  // a sound session is kept
  agent.Stop();
  EXPECT_EQ(locked.Get({".1.3.6.1.2.1.1.5.0"}).error().Text(), "request timeout (after 1 retries)");
  EXPECT_EQ(locked.Get({".1.3.6.1.2.1.1.5.0"}).error().Text(), "request timeout (after 1 retries)");
  // Two failed requests, but a single reopen attempt, which failed because the agent was still
  // down.
  EXPECT_EQ(reopens, std::vector<bool>{false});
  // The agent is back with a new boot count: the old session's engine time
  // would be refused, a fresh one reads.
  ASSERT_TRUE(agent.Start());
  auto r = locked.Get({".1.3.6.1.2.1.1.5.0"});
  ASSERT_TRUE(r) << r.error().Text();
  // The reopen that made this request work is added after the earlier failed one.
  EXPECT_EQ(reopens, (std::vector<bool>{false, true}));
}

// Build opens no session, so this needs no agent.
TEST(SNMPClientBuild, ProtocolsAndPassPhrases) {
  ClientConfig c;
  c.Target = "127.0.0.1";
  c.V3 = true;
  c.USM = {"u", "SHA512", "long-enough", "AES256C", "long-enough", "ctx"};
  EXPECT_TRUE(Client::Build(c));
  c.USM.AuthProtocol = "SHA3";
  EXPECT_EQ(Client::Build(c).error().Text(), "unknown v3 auth protocol \"SHA3\"");
  // The authentication protocol is checked first, so it has to be valid again before the privacy
  // error can show.
  c.USM.AuthProtocol = "MD5";
  c.USM.PrivProtocol = "IDEA";
  EXPECT_EQ(Client::Build(c).error().Text(), "unknown v3 priv protocol \"IDEA\"");
  c.USM.PrivProtocol = "DES";
  // Five characters, below the minimum of eight, so the key derivation fails although both
  // protocols are valid.
  c.USM.AuthKey = "short";
  EXPECT_FALSE(Client::Build(c));
}

}  // namespace
}  // namespace snmp
