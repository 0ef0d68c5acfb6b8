// The responder against real mDNS peers: python3-zeroconf and dig in a
// second network namespace, joined to the responder's by a veth pair.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/discovery/responder.h"
#include "tests/support/netns.h"

namespace discovery {
namespace {

using namespace std::chrono_literals;
using testsupport::NetnsPair;
using testsupport::RunningProcess;

constexpr const char* kIP = "/usr/sbin/ip";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kService = "_amblen-trellan._tcp.local.";

// Shares one pair of namespaces across the suite, since building it per test would be needless
// work. The tests therefore use different labels, which keeps records cached by peers from one
// test out of the next.
class ResponderPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw pointer takes ownership and TearDownTestSuite deletes it. A null result makes SetUp
    // skip each test and show the reason kept in why_.
    pair_ = NetnsPair::Create("mdns", why_).release();
  }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }
  void SetUp() override {
    if (pair_ == nullptr) GTEST_SKIP() << "network namespaces unavailable: " << why_;
    if (access(kPython, X_OK) != 0 || access("/usr/bin/dig", X_OK) != 0) {
      GTEST_SKIP() << "needs /usr/bin/python3 with python3-zeroconf and dig (scripts/install-deps)";
    }
  }

  // Builds a private IPv4 endpoint on port 8080. The scope matters: Update ignores endpoints
  // marked "loopback".
  static Endpoint On(const std::string& iface, const std::string& ip) {
    return Endpoint{ip, iface, "ipv4", "private", "http://" + ip + ":8080", 8080};
  }

  // A responder whose sockets live in namespace ns.
  static std::unique_ptr<Responder> StartIn(const std::string& ns, const std::string& label, const Endpoint& e) {
    std::unique_ptr<Responder> r = *Responder::New(label);
    // Update has to run inside the namespace because it opens the sockets, and a Linux socket
    // stays in the namespace where it was created. Status and Close can then be called from
    // outside.
    NetnsPair::RunIn(ns, [&] { EXPECT_TRUE(r->Update({e})); });
    return r;
  }

  // Checks every 20 ms and once more after the deadline. Reaching "advertising" takes up to about
  // 1 s, at most 255 ms of random delay plus 750 ms of probing, so the default of 5 s leaves ample
  // room.
  static bool WaitForState(const Responder& r, const std::string& state, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (r.Status().State == state) return true;
      std::this_thread::sleep_for(20ms);
    }
    return r.Status().State == state;
  }

  std::unique_ptr<RunningProcess> PeerInB(std::vector<std::string> args) {
    // The script path goes in front, so {"watch", ...} runs as python3 PEER_SCRIPT watch ...
    // inside namespace b.
    args.insert(args.begin(), {std::string(PEER_SCRIPT)});
    return std::make_unique<RunningProcess>(kIP, NetnsPair::Exec(pair_->b, kPython, args));
  }

  static inline NetnsPair* pair_ = nullptr;
  static inline std::string why_;
};

// Follows one responder through its whole life: advertising, being discovered, answering one-shot
// queries and saying goodbye. The label is given as "Plant-01" to show that the name goes out in
// lower case.
TEST_F(ResponderPeers, ZeroconfResolvesAndBrowsesDigGetsAOneShotAnswerAndGoodbyesAreSeen) {
  auto responder = StartIn(pair_->a, "Plant-01", On("vA", pair_->a_ip));
  ASSERT_TRUE(WaitForState(*responder, "advertising")) << responder->Status().State << " " << responder->Status().Error;
  EXPECT_EQ(responder->Status().EffectiveName, "plant-01.trellan.local");

  auto watch = PeerInB({"watch", pair_->b_ip, kService});
  ASSERT_TRUE(watch->WaitForLine("added plant-01._amblen-trellan._tcp.local.", 10s));
  auto info = watch->WaitForLine("info ", 10s);
  ASSERT_TRUE(info);
  // Compares the whole line, so an extra address, a different port or another TXT property also
  // fails the test.
  EXPECT_EQ(*info,
            "info {\"addresses\": [\"" + pair_->a_ip +
                "\"], \"port\": 8080, \"properties\": {\"path\": \"/\", \"scheme\": \"http\", \"txtvers\": \"1\"}, "
                "\"server\": \"plant-01.trellan.local.\"}");

  // One-shot (legacy) queries, answered at once by unicast with the query's
  // id and question and TTL 10: one to the group from an ephemeral port, and
  // dig's to our address (dig 9.18 connects its socket to the server it
  // asks, so it cannot take a reply to a query sent to the group).
  auto oneshot = testsupport::RunProcess(
      kIP, NetnsPair::Exec(pair_->b, kPython, {PEER_SCRIPT, "oneshot", pair_->b_ip, "plant-01.trellan.local"}));
  // The answer strings end in type, class and TTL: "12 1 10" is a PTR record of class IN with 10
  // seconds to live. The others are TXT (16), SRV (33) and A (1). Class 1 also shows that the
  // cache-flush bit is clear, as it should be for a querier that is not an mDNS peer. The source
  // port must be 5353.
  EXPECT_EQ(oneshot.out,
            "reply {\"answers\": [\"_amblen-trellan._tcp.local. 12 1 10\", \"plant-01._amblen-trellan._tcp.local. 16 1 "
            "10\", \"plant-01._amblen-trellan._tcp.local. 33 1 10\", \"plant-01.trellan.local. 1 1 10\"], \"id\": 16962, "
            "\"questions\": [\"plant-01.trellan.local.\"], \"source\": [\"" +
                pair_->a_ip + "\", 5353]}\n")
      << oneshot.err;
  auto dig = testsupport::RunProcess(
      kIP, NetnsPair::Exec(pair_->b, "/usr/bin/dig",
                           {"-p", "5353", "@" + pair_->a_ip, "plant-01.trellan.local", "A", "+time=2", "+tries=2"}));
  // The flags must be exactly qr and aa, so a recursion flag copied from the query would fail
  // here. The question asks for the address alone, yet the reply carries all 4 records.
  EXPECT_NE(dig.out.find("flags: qr aa; QUERY: 1, ANSWER: 4"), std::string::npos) << dig.out;
  EXPECT_NE(dig.out.find("plant-01.trellan.local.\t10\tIN\tA\t" + pair_->a_ip), std::string::npos) << dig.out;

  // Close joins the link threads, so the goodbye has been sent by the time it returns. The watcher
  // must then report the instance as removed.
  responder->Close();
  EXPECT_EQ(responder->Status().State, "stopped");
  EXPECT_TRUE(watch->WaitForLine("removed plant-01._amblen-trellan._tcp.local.", 10s));
}

// Two endpoints on one interface give two links, one per family, that share a single set of
// records. "advertising" is reached only when both links are ready, so the queries below find both
// sockets answering.
TEST_F(ResponderPeers, AnInterfaceWithBothFamiliesAnnouncesOnBothGroups) {
  std::unique_ptr<Responder> r = *Responder::New("plant-05");
  // An IPv6 literal in a URL needs square brackets, so that its colons are not read as the port
  // separator.
  const Endpoint v6{pair_->a_ip6, "vA", "ipv6", "private", "http://[" + pair_->a_ip6 + "]:8080", 8080};
  NetnsPair::RunIn(pair_->a, [&] { EXPECT_TRUE(r->Update({On("vA", pair_->a_ip), v6})); });
  ASSERT_TRUE(WaitForState(*r, "advertising")) << r->Status().Error;
  // Both families must return this same list, which includes the A (1) and AAAA (28) records
  // whichever way the query travelled.
  const std::string answers =
      "\"_amblen-trellan._tcp.local. 12 1 10\", \"plant-05._amblen-trellan._tcp.local. 16 1 10\", "
      "\"plant-05._amblen-trellan._tcp.local. 33 1 10\", \"plant-05.trellan.local. 1 1 10\", "
      "\"plant-05.trellan.local. 28 1 10\"";
  auto over_v4 = testsupport::RunProcess(
      kIP, NetnsPair::Exec(pair_->b, kPython, {PEER_SCRIPT, "oneshot", pair_->b_ip, "plant-05.trellan.local"}));
  EXPECT_NE(over_v4.out.find(answers), std::string::npos) << over_v4.out << over_v4.err;
  // Names the interface vB instead of an address, since link-local multicast needs an interface to
  // go out on.
  auto over_v6 = testsupport::RunProcess(
      kIP, NetnsPair::Exec(pair_->b, kPython, {PEER_SCRIPT, "oneshot6", "vB", "plant-05.trellan.local"}));
  EXPECT_NE(over_v6.out.find(answers), std::string::npos) << over_v6.out << over_v6.err;
}

// Checks that unreadable packets neither end the link nor change the reported state.
TEST_F(ResponderPeers, MalformedPacketsAreDropped) {
  auto responder = StartIn(pair_->a, "plant-04", On("vA", pair_->a_ip));
  ASSERT_TRUE(WaitForState(*responder, "advertising"));
  auto garbage = testsupport::RunProcess(kIP, NetnsPair::Exec(pair_->b, kPython, {PEER_SCRIPT, "garbage", pair_->b_ip}));
  ASSERT_EQ(garbage.out, "sent\n") << garbage.err;
  // The link may not have read the packets yet when this runs. The one-shot query that follows is
  // the stronger check, because it needs a thread that is still receiving and replying.
  EXPECT_EQ(responder->Status().State, "advertising");
  auto oneshot = testsupport::RunProcess(
      kIP, NetnsPair::Exec(pair_->b, kPython, {PEER_SCRIPT, "oneshot", pair_->b_ip, "plant-04.trellan.local"}));
  EXPECT_NE(oneshot.out.find("\"plant-04.trellan.local. 1 1 10\""), std::string::npos) << oneshot.out << oneshot.err;
}

// The first responder already owns the name when the second starts probing for it. The first
// answers the probe with a fresh announcement, and the second takes that response as a conflict
// and gives up.
TEST_F(ResponderPeers, ASecondResponderForTheSameNameEndsInConflict) {
  auto first = StartIn(pair_->a, "plant-02", On("vA", pair_->a_ip));
  // This wait fixes the outcome. If both were still probing, the tie-break on their records would
  // decide instead, and either side could lose.
  ASSERT_TRUE(WaitForState(*first, "advertising"));
  auto second = StartIn(pair_->b, "plant-02", On("vB", pair_->b_ip));
  ASSERT_TRUE(WaitForState(*second, "conflict")) << second->Status().State;
  EXPECT_EQ(second->Status().Error, "mDNS name conflicts with another responder");
  // fail clears the effective name, so a responder that lost does not go on showing a name it no
  // longer holds.
  EXPECT_EQ(second->Status().EffectiveName, "");
  EXPECT_EQ(first->Status().State, "advertising");  // it defended its names

  // The same endpoints again change nothing: a lost name stays lost.
  NetnsPair::RunIn(pair_->b, [&] { EXPECT_TRUE(second->Update({On("vB", pair_->b_ip)})); });
  // Update returned success without restarting anything, because the endpoints match the last ones
  // and only "unavailable" allows a retry with the same list.
  EXPECT_EQ(second->Status().State, "conflict");
}

// Here the responder is already advertising and loses its name to a peer that announces it anyway.
// A conflicting probe is met with a defence, but a conflicting response ends the responder in
// "conflict".
TEST_F(ResponderPeers, AnotherHostAnnouncingOurHostNameEndsInConflict) {
  auto responder = StartIn(pair_->a, "plant-03", On("vA", pair_->a_ip));
  ASSERT_TRUE(WaitForState(*responder, "advertising"));
  // The instance name differs from ours, so the clash comes from the host name alone, which the
  // peer claims with its own address.
  auto claim = PeerInB({"claim", pair_->b_ip, kService, std::string("impostor.") + kService, "plant-03.trellan.local.",
                        pair_->b_ip, "9090"});
  ASSERT_TRUE(claim->WaitForLine("registered", 10s));
  // Allows 10 s rather than the default 5, as the outcome depends on when the peer's announcement
  // arrives.
  ASSERT_TRUE(WaitForState(*responder, "conflict", 10s)) << responder->Status().State;
  EXPECT_EQ(responder->Status().Error, "mDNS name conflicts with another responder");
}

}  // namespace
}  // namespace discovery
