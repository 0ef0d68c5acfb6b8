// Black-box test of the controller's discovery: run in a network namespace
// of its own, it reports its listening endpoints and mDNS state to the
// platform, and python3-zeroconf in a second namespace, joined by a veth
// pair, resolves and browses it and sees its goodbye.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/fakeplatform/fake_platform.h"
#include "tests/fakeplatform/status_reports.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace v1 = tarnwick::trellan::v1;
using testsupport::NetnsPair;

constexpr const char* kIP = "/usr/sbin/ip";
constexpr const char* kPython = "/usr/bin/python3";

// The controller in namespace A with mDNS on, a fake platform beside it,
// and reports switched on.
class ControllerMDNS : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = NetnsPair::Create("ctl", why);
    if (!pair_) GTEST_SKIP() << "network namespaces unavailable: " << why;
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3 with python3-zeroconf";

    // The platform listens inside the controller's namespace.
    NetnsPair::RunIn(pair_->a, [&] { platform_ = std::make_unique<fakeplatform::FakePlatform>(); });
    testsupport::ProcessOptions options;
    options.env["PROGRAMDATA"] = dir_;
    options.env["PLATFORM_URL"] = "ws://127.0.0.1:" + std::to_string(platform_->port());
    options.env["HOST"] = "0.0.0.0";
    options.env["PORT"] = "18090";
    options.env["TRELLAN_MDNS_ENABLED"] = "true";
    options.env["TRELLAN_DISCOVERY_NAME"] = "Plant-01";
    // "ip netns exec" enters the namespace and execs the program: the pid
    // is the controller's.
    controller_ =
        std::make_unique<testsupport::RunningProcess>(kIP, NetnsPair::Exec(pair_->a, CONTROLLER_BIN, {}), options);
    ASSERT_TRUE(platform_->WaitForConnections(1, 20s));
    v1::ControllerConfigUpdate reporting;
    reporting.mutable_reporting()->set_version(1);
    reporting.mutable_reporting()->set_interval_seconds(300);
    platform_->SendConfig(reporting);
  }
  void TearDown() override {
    controller_.reset();
    platform_.reset();
    fs::remove_all(dir_);
  }
  std::unique_ptr<testsupport::RunningProcess> PeerInB(std::vector<std::string> args) {
    args.insert(args.begin(), PEER_SCRIPT);
    return std::make_unique<testsupport::RunningProcess>(kIP, NetnsPair::Exec(pair_->b, kPython, args));
  }
  testsupport::ProcessResult Stop() {
    controller_->Signal(SIGTERM);
    auto result = controller_->Wait(15s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result;
  }

  std::unique_ptr<NetnsPair> pair_;
  std::unique_ptr<fakeplatform::FakePlatform> platform_;
  const std::string dir_ = testsupport::MakeTempDir("controller_mdns_");
  std::unique_ptr<testsupport::RunningProcess> controller_;
};

TEST_F(ControllerMDNS, AnnouncesTheListenerAndReportsEveryChange) {
  auto first = fakeplatform::WaitForStatusReport(*platform_, [](const auto& r) { return r.sequence() == 1; });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->version(), 1u);
  // The first discovery round may have run before the server bound its
  // port; the round that finds it is a change, reported at once. The veth
  // address ranks before loopback; with no default route the first
  // endpoint is preferred.
  first = fakeplatform::WaitForStatusReport(*platform_, [](const auto& r) { return r.network().endpoints_size() > 0; });
  ASSERT_TRUE(first.has_value());
  const auto& net = first->network();
  ASSERT_GE(net.endpoints_size(), 2);
  EXPECT_EQ(net.endpoints(0).address(), pair_->a_ip);
  EXPECT_EQ(net.endpoints(0).interface_name(), "vA");
  EXPECT_EQ(net.endpoints(0).family(), "ipv4");
  EXPECT_EQ(net.endpoints(0).scope(), "private");
  EXPECT_EQ(net.endpoints(0).scheme(), "http");
  EXPECT_EQ(net.endpoints(0).port(), 18090u);
  EXPECT_EQ(net.endpoints(0).url(), "http://" + pair_->a_ip + ":18090");
  EXPECT_EQ(net.endpoints(net.endpoints_size() - 1).scope(), "loopback");
  EXPECT_EQ(net.preferred_url(), "http://" + pair_->a_ip + ":18090");
  EXPECT_EQ(net.preferred_reason(), "deterministic interface fallback");
  EXPECT_EQ(first->health().collection_error(), "");
  EXPECT_TRUE(net.mdns().enabled());
  EXPECT_EQ(net.mdns().requested_name(), "plant-01.trellan.local");

  // Claiming the name is a change of status, reported at once.
  auto advertising = fakeplatform::WaitForStatusReport(
      *platform_, [](const auto& r) { return r.network().mdns().state() == "advertising"; });
  ASSERT_TRUE(advertising.has_value());
  EXPECT_GT(advertising->sequence(), 1u);
  EXPECT_EQ(advertising->network().mdns().effective_name(), "plant-01.trellan.local");

  auto watch = PeerInB({"watch", pair_->b_ip, "_amblen-trellan._tcp.local."});
  ASSERT_TRUE(watch->WaitForLine("added plant-01._amblen-trellan._tcp.local.", 10s));
  auto info = watch->WaitForLine("info ", 10s);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, "info {\"addresses\": [\"" + pair_->a_ip +
                       "\"], \"port\": 18090, \"properties\": {\"path\": \"/\", \"scheme\": \"http\", \"txtvers\": "
                       "\"1\"}, \"server\": \"plant-01.trellan.local.\"}");

  Stop();
  EXPECT_TRUE(watch->WaitForLine("removed plant-01._amblen-trellan._tcp.local.", 10s));
}

TEST_F(ControllerMDNS, AnotherResponderForTheNameIsReportedAsConflict) {
  ASSERT_TRUE(fakeplatform::WaitForStatusReport(
      *platform_, [](const auto& r) { return r.network().mdns().state() == "advertising"; }));
  auto claim = PeerInB({"claim", pair_->b_ip, "_amblen-trellan._tcp.local.", "other._amblen-trellan._tcp.local.",
                        "plant-01.trellan.local.", pair_->b_ip, "9090"});
  ASSERT_TRUE(claim->WaitForLine("registered", 10s));
  auto conflict = fakeplatform::WaitForStatusReport(
      *platform_, [](const auto& r) { return r.network().mdns().state() == "conflict"; });
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->network().mdns().error(), "mDNS name conflicts with another responder");
  EXPECT_EQ(conflict->network().mdns().effective_name(), "");
  auto result = Stop();
  EXPECT_NE(result.out.find("\"msg\":\"discovery status changed\",\"network_status\":\"\",\"mdns_state\":\"conflict\""),
            std::string::npos)
      << result.out;
}

}  // namespace
