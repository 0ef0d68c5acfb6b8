// Black-box test of the controller's status reports: the platform switches
// them on and the program reports its health, network and mDNS state.
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fakeplatform/fake_platform.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace v1 = tarnwick::trellan::v1;
namespace edgev1 = tarnwick::edge::v1;

v1::ControllerConfigUpdate ReportingOn() {
  v1::ControllerConfigUpdate update;
  update.mutable_reporting()->set_version(1);
  update.mutable_reporting()->set_interval_seconds(300);
  return update;
}

// The status report with that sequence number, waiting for it.
std::optional<v1::ControllerStatusReport> WaitForReport(const fakeplatform::FakePlatform& platform, uint64_t sequence) {
  std::optional<v1::ControllerStatusReport> found;
  platform.WaitFor([&](const fakeplatform::Event& e) {
    if (e.kind != fakeplatform::Event::kEnvelope || !e.envelope.has_cast()) return false;
    v1::CloudBoundCast cast;
    if (!cast.ParseFromString(e.envelope.cast().body()) || !cast.has_controller_status()) return false;
    if (cast.controller_status().sequence() != sequence) return false;
    found = cast.controller_status();
    return true;
  });
  return found;
}

// The controller against a fake platform, in a data folder of its own.
struct Controller {
  fakeplatform::FakePlatform platform;
  const std::string dir = testsupport::MakeTempDir("controller_status_");
  std::unique_ptr<testsupport::RunningProcess> process;

  explicit Controller(const std::map<std::string, std::string>& env = {}) {
    testsupport::ProcessOptions options;
    options.env = env;
    options.env["PROGRAMDATA"] = dir;
    options.env["PLATFORM_URL"] = "ws://127.0.0.1:" + std::to_string(platform.port());
    options.env["PORT"] = std::to_string(testsupport::FreeTCPPort());
    process = std::make_unique<testsupport::RunningProcess>(CONTROLLER_BIN, std::vector<std::string>{}, options);
  }
  // Stops it with SIGTERM; a clean stop exits with 0.
  testsupport::ProcessResult Stop() {
    process->Signal(SIGTERM);
    auto result = process->Wait(15s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result;
  }
  ~Controller() { fs::remove_all(dir); }
};

TEST(ControllerStatus, ReportsAtOnceWhenSwitchedOnAndAgainOnEachUpdate) {
  // The discovery name is not a DNS label.
  Controller c({{"TRELLAN_MDNS_ENABLED", "true"}, {"TRELLAN_DISCOVERY_NAME", "plant_01"}});
  auto& platform = c.platform;
  auto& controller = *c.process;

  auto warn = controller.WaitForLine("\"msg\":\"mDNS unavailable\"", 20s);
  ASSERT_TRUE(warn.has_value());
  EXPECT_NE(warn->find("\"level\":\"WARN\""), std::string::npos) << *warn;
  ASSERT_TRUE(platform.WaitForConnections(1, 20s));

  // Nothing is reported until the platform asks.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(platform.received(edgev1::EdgeEnvelope::kCast).empty());

  platform.SendConfig(ReportingOn());
  auto first = WaitForReport(platform, 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->version(), 1u);
  EXPECT_EQ(first->boot_id().size(), 36u);
  EXPECT_TRUE(first->has_observed_at());
  const auto& h = first->health();
  EXPECT_FALSE(h.version().empty());
  EXPECT_FALSE(h.outbox_enabled());
  EXPECT_TRUE(h.has_outbox_pending());
  EXPECT_EQ(h.outbox_pending(), 0u);
  EXPECT_EQ(h.reconnect_count(), 0u);
  // The local server binds a moment after the start: a report made before
  // the discovery loop has seen it says so and lists no endpoint.
  ASSERT_TRUE(first->has_network());
  if (h.collection_error() == "listener_not_bound") {
    EXPECT_EQ(first->network().endpoints_size(), 0);
  } else {
    EXPECT_EQ(h.collection_error(), "");
    EXPECT_GT(first->network().endpoints_size(), 0);
  }
  // The push carried no apps: once reconciled, none compiled.
  if (h.has_apps_compiled()) EXPECT_EQ(h.apps_compiled(), 0u);
  const auto& mdns = first->network().mdns();
  EXPECT_TRUE(mdns.enabled());
  EXPECT_EQ(mdns.state(), "unavailable");
  EXPECT_EQ(mdns.error(), "invalid_discovery_name");

  // Every update with reporting on brings a report at once; the update
  // before it is stamped.
  platform.SendConfig(ReportingOn());
  auto second = WaitForReport(platform, 2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->boot_id(), first->boot_id());
  EXPECT_TRUE(second->health().has_config_received_at());
  EXPECT_GT(second->health().config_received_at().seconds(), 1'700'000'000);

  // Once the discovery loop has seen the bound listener, a report lists it.
  bool listed = false;
  platform.WaitFor(
      [&](const fakeplatform::Event& e) {
        v1::CloudBoundCast cast;
        if (e.kind != fakeplatform::Event::kEnvelope || !e.envelope.has_cast() ||
            !cast.ParseFromString(e.envelope.cast().body()) || !cast.has_controller_status())
          return false;
        const auto& r = cast.controller_status();
        listed = r.network().endpoints_size() > 0 && r.health().collection_error().empty();
        return listed;
      },
      15s);
  EXPECT_TRUE(listed);
  c.Stop();
}

TEST(ControllerStatus, MDNSIsDisabledByDefault) {
  Controller c;
  auto& platform = c.platform;
  ASSERT_TRUE(platform.WaitForConnections(1, 20s));
  platform.SendConfig(ReportingOn());
  auto report = WaitForReport(platform, 1);
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(report->network().mdns().enabled());
  EXPECT_EQ(report->network().mdns().state(), "disabled");
  EXPECT_EQ(report->network().mdns().requested_name(), "");
  EXPECT_EQ(c.Stop().out.find("mDNS unavailable"), std::string::npos);
}

}  // namespace
