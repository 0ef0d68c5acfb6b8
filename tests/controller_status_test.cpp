// Black-box test of the controller's status reports: the platform switches
// them on and the program reports its health, network and mDNS state.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "tests/fakeplatform/fake_platform.h"
#include "tests/fakeplatform/status_reports.h"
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

// The controller against a fake platform, in a data folder of its own.
struct Controller {
  fakeplatform::FakePlatform platform;
  const std::string dir = testsupport::MakeTempDir("controller_status_");
  const uint16_t port = testsupport::FreeTCPPort();
  std::unique_ptr<testsupport::RunningProcess> process;

  explicit Controller(const std::map<std::string, std::string>& env = {}) {
    testsupport::ProcessOptions options;
    options.env = env;
    options.env["PROGRAMDATA"] = dir;
    options.env["PLATFORM_URL"] = "ws://127.0.0.1:" + std::to_string(platform.port());
    options.env["HOST"] = "127.0.0.1";
    options.env["PORT"] = std::to_string(port);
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
  // A report carries the network part once the discovery loop has run.
  ASSERT_TRUE(controller.WaitForLine("\"msg\":\"discovery status changed\"", 20s));
  ASSERT_TRUE(platform.WaitForConnections(1, 20s));

  // Nothing is reported until the platform asks.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(platform.received(edgev1::EdgeEnvelope::kCast).empty());

  platform.SendConfig(ReportingOn());
  auto first = fakeplatform::WaitForStatusReport(platform, [](const auto& r) { return r.sequence() == 1; });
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
  // The push is also the edge apps' first (empty) set, which may or may
  // not be reconciled before this report.
  if (h.has_apps_compiled()) {
    EXPECT_EQ(h.apps_compiled(), 0u);
  }
  const auto& mdns = first->network().mdns();
  EXPECT_TRUE(mdns.enabled());
  EXPECT_EQ(mdns.state(), "unavailable");
  EXPECT_EQ(mdns.error(), "invalid_discovery_name");

  // Every update with reporting on brings a report at once; the update
  // before it is stamped. The discovery round that finds the listener may
  // wake a report of its own in between, made before any stamp. Reports
  // are expendable: one that meets another write on the link is skipped,
  // so on a busy machine an update may need to come again.
  std::optional<v1::ControllerStatusReport> second;
  for (int attempt = 0; attempt < 3 && !second; ++attempt) {
    platform.SendConfig(ReportingOn());
    second = fakeplatform::WaitForStatusReport(
        platform, [](const auto& r) { return r.sequence() >= 2 && r.health().has_config_received_at(); }, 8s);
  }
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->boot_id(), first->boot_id());
  EXPECT_TRUE(second->health().has_config_received_at());
  EXPECT_GT(second->health().config_received_at().seconds(), 1'700'000'000);

  // The HTTP server's address: found by the first discovery round after it
  // bound, which is a change and brings a report at once.
  auto bound =
      fakeplatform::WaitForStatusReport(platform, [](const auto& r) { return r.network().endpoints_size() > 0; });
  ASSERT_TRUE(bound.has_value());
  ASSERT_EQ(bound->network().endpoints_size(), 1);
  const auto& e = bound->network().endpoints(0);
  EXPECT_EQ(e.url(), "http://127.0.0.1:" + std::to_string(c.port));
  EXPECT_EQ(e.scope(), "loopback");
  EXPECT_EQ(e.interface_name(), "lo");
  EXPECT_EQ(bound->network().preferred_url(), e.url());
  EXPECT_EQ(bound->health().collection_error(), "");
  EXPECT_EQ(bound->network().mdns().state(), "unavailable");  // still: the name stays invalid
  c.Stop();
}

TEST(ControllerStatus, ReportsTheAppsAfterAFailedReconciliation) {
  Controller c;
  auto& platform = c.platform;
  ASSERT_TRUE(platform.WaitForConnections(1, 20s));
  v1::ControllerConfigUpdate update = ReportingOn();
  auto* good = update.add_edge_apps();
  good->set_id("good");
  good->set_version("1");
  (*good->mutable_handlers())["h"] = "return params";
  auto* bad = update.add_edge_apps();
  bad->set_id("bad");
  bad->set_version("1");
  (*bad->mutable_handlers())["h"] = "return (";
  platform.SendConfig(update);
  ASSERT_TRUE(c.process->WaitForLine("\"msg\":\"bundles reconciled\"", 10s));

  // Reports are not woken by a reconciliation: the next one (here, at the
  // next update) carries it.
  platform.SendConfig(update);
  auto report = fakeplatform::WaitForStatusReport(platform, [](const auto& r) { return r.health().has_apps_failed(); });
  ASSERT_TRUE(report.has_value());
  const auto& h = report->health();
  EXPECT_EQ(h.apps_compiled(), 1u);
  EXPECT_EQ(h.apps_failed(), 1u);
  EXPECT_EQ(std::vector<std::string>(h.failed_app_ids().begin(), h.failed_app_ids().end()),
            std::vector<std::string>{"bad"});
  EXPECT_EQ(h.config_error(), "edge_app_reconcile_or_start_failed");
  EXPECT_TRUE(h.has_apps_reconciled_at());
  EXPECT_TRUE(h.has_config_received_at());
  c.Stop();
}

TEST(ControllerStatus, ReportsOnTheInterval) {
  Controller c;
  auto& platform = c.platform;
  ASSERT_TRUE(platform.WaitForConnections(1, 20s));
  v1::ControllerConfigUpdate update = ReportingOn();
  update.mutable_reporting()->set_interval_seconds(10);  // the shortest
  platform.SendConfig(update);
  // Once the listener is in a report nothing changes any more: the next
  // report is the interval's, 10 s less or more a tenth after the last one,
  // as the controller's own times in the reports say.
  auto last =
      fakeplatform::WaitForStatusReport(platform, [](const auto& r) { return r.network().endpoints_size() > 0; });
  ASSERT_TRUE(last.has_value());
  auto observed = [](const v1::ControllerStatusReport& r) {
    return std::chrono::seconds(r.observed_at().seconds()) + std::chrono::nanoseconds(r.observed_at().nanos());
  };
  std::optional<v1::ControllerStatusReport> next;
  // The discovery round that found the listener wakes a report of its own,
  // which comes at once when the update's report already carried the
  // listener; the interval runs from the last report.
  for (int i = 0; i < 3; ++i) {
    next = fakeplatform::WaitForStatusReport(
        platform, [&](const auto& r) { return r.sequence() == last->sequence() + 1; }, 15s);
    ASSERT_TRUE(next.has_value());
    if (observed(*next) - observed(*last) >= 5s) break;
    last = next;
  }
  const auto waited = observed(*next) - observed(*last);
  EXPECT_GE(waited, 8500ms);
  EXPECT_LE(waited, 13500ms);
  c.Stop();
}

TEST(ControllerStatus, MDNSIsDisabledByDefault) {
  Controller c;
  auto& platform = c.platform;
  ASSERT_TRUE(platform.WaitForConnections(1, 20s));
  // A report carries the network part once the discovery loop has run.
  ASSERT_TRUE(c.process->WaitForLine("\"msg\":\"discovery status changed\"", 20s));
  platform.SendConfig(ReportingOn());
  auto report = fakeplatform::WaitForStatusReport(platform, [](const auto& r) { return r.sequence() == 1; });
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(report->network().mdns().enabled());
  EXPECT_EQ(report->network().mdns().state(), "disabled");
  EXPECT_EQ(report->network().mdns().requested_name(), "");
  EXPECT_EQ(c.Stop().out.find("mDNS unavailable"), std::string::npos);
}

}  // namespace
