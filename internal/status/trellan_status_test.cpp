/*
 * Exercises report building and the discovery loop without a real service or network. The report
 * tests call Collect directly with fakes whose fields they edit between calls. The loop tests run
 * RunDiscovery on a thread with a 20 ms interval, change what its hooks return, and poll reports
 * until the change shows. Shared test state sits behind the fixture's own mutex, because hooks and
 * logger run on the loop's thread.
 */
#include "internal/status/trellan_status.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include <mutex>
#include <thread>

namespace status {
namespace {

using namespace std::chrono_literals;

// Returns whatever result holds, so a test can set combinations such as an error next to filled
// counts.
struct FakeHealth : HealthReader {
  ServiceHealthResult result;
  ServiceHealthResult Snapshot(const base::Context&) const override { return result; }
};

struct FakeApps : edgeapp::HealthSource {
  edgeapp::HealthSnapshot snap;
  edgeapp::HealthSnapshot HealthSnapshot() const override { return snap; }
};

FakeHealth Healthy() {
  FakeHealth h;
  // Filled by position in the field order of ServiceHealth: uptime 42 s, connected for 7 s, outbox
  // on, 3 pending, 1 dead letter, no oldest age. Reordering those fields changes what the tests
  // feed in.
  h.result.health = {"2.2.0", 42, 7, true, 3, 1, std::nullopt};
  return h;
}

TEST(StatusReport, CarriesTheServiceHealthAndCountsItsReports) {
  TrellanStatus status;
  FakeHealth health = Healthy();
  auto first = status.Collect(base::Context::Background(), health, nullptr, 4);
  EXPECT_EQ(first.version(), 1u);
  EXPECT_EQ(first.sequence(), 1u);
  EXPECT_EQ(first.boot_id().size(), 36u);
  // A UUID's text is 32 hex digits and 4 hyphens, 36 characters. Index 14 opens the third group (8
  // + 1 + 4 + 1), where the version digit stands.
  EXPECT_EQ(first.boot_id()[14], '4');  // version 4
  EXPECT_FALSE(first.has_network());   // before the first discovery round
  const auto& h = first.health();
  EXPECT_EQ(h.version(), "2.2.0");
  EXPECT_EQ(h.uptime_seconds(), 42u);
  EXPECT_EQ(h.connection_uptime_seconds(), 7u);
  EXPECT_EQ(h.reconnect_count(), 4u);
  EXPECT_TRUE(h.outbox_enabled());
  // Presence is checked apart from the value, because an unset field also reads as 0.
  EXPECT_TRUE(h.has_outbox_pending());
  EXPECT_EQ(h.outbox_pending(), 3u);
  EXPECT_EQ(h.outbox_dead_letter(), 1u);
  EXPECT_FALSE(h.has_oldest_pending_age_seconds());
  EXPECT_FALSE(h.has_apps_compiled());
  EXPECT_FALSE(h.has_config_received_at());
  EXPECT_EQ(h.collection_error(), "");

  // Without change, the next report differs only in its sequence and time.
  auto second = status.Collect(base::Context::Background(), health, nullptr, 4);
  EXPECT_EQ(second.sequence(), 2u);
  // Levels the two fields that must differ, so that the comparison covers all the others, boot id
  // included.
  second.set_sequence(1);
  *second.mutable_observed_at() = first.observed_at();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(first, second));

  // Negative readings must arrive as 0 and still count as present: the oldest age of -1 is set,
  // not dropped.
  health.result.health.uptime_seconds = -5;
  health.result.health.oldest_pending_age_seconds = -1;
  health.result.health.connection_uptime_seconds.reset();
  auto third = status.Collect(base::Context::Background(), health, nullptr, 0);
  EXPECT_EQ(third.health().uptime_seconds(), 0u);
  EXPECT_TRUE(third.health().has_oldest_pending_age_seconds());
  EXPECT_EQ(third.health().oldest_pending_age_seconds(), 0u);
  // Here 0 is the default of an unset field, since the optional was emptied above; nothing was
  // clamped.
  EXPECT_EQ(third.health().connection_uptime_seconds(), 0u);

  // The counts in result stay filled, so the checks below show that Collect withholds them because
  // of the error alone.
  health.result.error = base::Error("database is locked");
  auto broken = status.Collect(base::Context::Background(), health, nullptr, 0);
  EXPECT_EQ(broken.health().collection_error(), "outbox_unavailable");
  EXPECT_FALSE(broken.health().has_outbox_pending());
  EXPECT_FALSE(broken.health().has_outbox_dead_letter());
  EXPECT_FALSE(broken.health().has_oldest_pending_age_seconds());
}

TEST(StatusReport, ParallelReportsGetDistinctSequences) {
  TrellanStatus status;
  FakeHealth health = Healthy();
  std::mutex mu;
  std::set<uint64_t> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Collect runs outside the lock, so that calls can overlap; mu protects just the set.
        auto r = status.Collect(base::Context::Background(), health, nullptr, 0);
        std::lock_guard lock(mu);
        seen.insert(r.sequence());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 200u);
  // 4 threads of 50 reports make 200 distinct numbers. With 200 also the largest, and numbering
  // from 1, the sequence has no gaps.
  EXPECT_EQ(*seen.rbegin(), 200u);
}

TEST(StatusReport, CarriesTheAppsAfterAReconciliationAndTheConfigTime) {
  TrellanStatus status;
  FakeHealth health = Healthy();
  FakeApps apps;
  // LastReconciledAt is still empty, so passing an app source is not enough to fill the app
  // fields.
  EXPECT_FALSE(status.Collect(base::Context::Background(), health, &apps, 0).health().has_apps_failed());

  // The 5 ms beyond the whole second must come back as 5000000 nanos.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + 5ms);
  apps.snap.CompiledCount = 3;
  apps.snap.LastReconciledAt = at;
  auto clean = status.Collect(base::Context::Background(), health, &apps, 0).health();
  EXPECT_EQ(clean.apps_compiled(), 3u);
  EXPECT_TRUE(clean.has_apps_failed());
  EXPECT_EQ(clean.apps_failed(), 0u);
  EXPECT_EQ(clean.config_error(), "");
  EXPECT_EQ(clean.apps_reconciled_at().seconds(), 1'700'000'000);
  EXPECT_EQ(clean.apps_reconciled_at().nanos(), 5'000'000);

  // The count and the id list are separate inputs: 40 failures with 32 ids already fill the list,
  // so the trigger failure shows in the total of 41 but not by name.
  apps.snap.FailedCount = 40;
  for (int i = 0; i < 32; ++i) apps.snap.FailedIDs.push_back(fmt::format("f{:02}", i));
  apps.snap.TriggerStartFailedCount = 1;
  apps.snap.TriggerStartFailedIDs = {"t"};
  status.ConfigReceived(at);
  auto failed = status.Collect(base::Context::Background(), health, &apps, 0).health();
  EXPECT_EQ(failed.apps_failed(), 41u);
  ASSERT_EQ(failed.failed_app_ids_size(), 32);  // the trigger id falls off the end
  EXPECT_EQ(failed.failed_app_ids(31), "f31");
  EXPECT_EQ(failed.config_error(), "edge_app_reconcile_or_start_failed");
  EXPECT_EQ(failed.config_received_at().seconds(), 1'700'000'000);
  // Collect fills the received time and leaves the applied time unset.
  EXPECT_FALSE(failed.has_config_applied_at());

  apps.snap.FailedIDs.resize(2);
  auto few = status.Collect(base::Context::Background(), health, &apps, 0).health();
  ASSERT_EQ(few.failed_app_ids_size(), 3);
  // With two ids left there is room again, and the trigger id follows them at index 2.
  EXPECT_EQ(few.failed_app_ids(2), "t");
}

// Runs the discovery loop until stopped, with a fast interval.
struct Loop {
  TrellanStatus status;
  // Guards addr, inv and lines, which the loop's thread uses through the hooks and the logger.
  // Tests may fill addr and inv without it before Start, as no thread exists yet.
  std::mutex mu;
  std::optional<discovery::ListenerAddress> addr;
  discovery::InventoryResult inv;
  std::vector<std::string> lines;
  std::atomic<int> changes{0};
  // The context and the function that cancels it.
  std::pair<base::Context, std::function<void()>> ctx = base::WithCancel(base::Context::Background());
  std::thread task;

  void Start(config::DiscoveryConfig cfg) {
    // Must come before the thread starts, because the loop reads the callback without a lock.
    status.SetOnChange([this] { ++changes; });
    DiscoveryHooks hooks;
    hooks.listening_address = [this] {
      std::lock_guard lock(mu);
      return addr;
    };
    hooks.inventory = [this](const discovery::ListenerAddress&, const std::string&) {
      std::lock_guard lock(mu);
      return inv;
    };
    hooks.interval = 20ms;
    auto log = base::Logger::ToFunction(
        [this](std::string_view line) {
          // The hooks release mu when they return, so the logger can lock it on the same thread
          // without blocking itself.
          std::lock_guard lock(mu);
          lines.emplace_back(line);
        },
        base::LogLevel::kInfo);
    // RunDiscovery takes log and cfg by reference, and Start returns while it runs; the copies in
    // the closure keep them alive.
    task = std::thread([this, hooks, log, cfg] { status.RunDiscovery(ctx.first, hooks, log, cfg); });
  }
  ~Loop() {
    // Cancel comes before join, or join would wait for a loop that has no reason to end. The
    // joinable test covers a loop never started or already joined by the test.
    ctx.second();
    if (task.joinable()) task.join();
  }
  v1::ControllerStatusReport Report() {
    return status.Collect(base::Context::Background(), Healthy(), nullptr, 0);
  }
  // The loop files its report before it tells of the change, so a test that
  // saw the report waits for the notice too.
  int WaitForChanges(int n) {
    // Gives up after 250 waits of 20 ms, about 5 s, and returns the count reached, so a missing
    // notice fails the caller's check instead of hanging.
    for (int i = 0; i < 250 && changes.load() < n; ++i) std::this_thread::sleep_for(20ms);
    return changes.load();
  }
  // Waits until a report satisfies pred.
  v1::ControllerStatusReport WaitFor(const std::function<bool(const v1::ControllerStatusReport&)>& pred) {
    for (int i = 0; i < 250; ++i) {
      auto r = Report();
      if (pred(r)) return r;
      std::this_thread::sleep_for(20ms);
    }
    // After the same limit the latest report is returned although pred did not hold, and the
    // caller's expectations show what was wrong.
    return Report();
  }
  std::string Lines() {
    std::lock_guard lock(mu);
    std::string all;
    for (auto& l : lines) all += l + "\n";
    return all;
  }
};

discovery::Endpoint E(int i) {
  std::string ip = fmt::format("10.0.{}.{}", i / 200, i % 200 + 1);
  return {ip, "eth0", "ipv4", "private", "http://" + ip + ":8080", 8080};
}

TEST(DiscoveryLoop, ReportsAnUnboundListenerThenTheEndpoints) {
  Loop loop;
  loop.Start({});
  auto unbound = loop.WaitFor([](const auto& r) { return r.has_network(); });
  EXPECT_EQ(unbound.network().endpoints_size(), 0);
  EXPECT_EQ(unbound.health().collection_error(), "listener_not_bound");
  EXPECT_EQ(unbound.network().mdns().state(), "disabled");
  EXPECT_FALSE(unbound.network().mdns().enabled());
  FakeHealth broken = Healthy();
  broken.result.error = base::Error("locked");
  EXPECT_EQ(loop.status.Collect(base::Context::Background(), broken, nullptr, 0).health().collection_error(),
            "outbox_unavailable;listener_not_bound");
  EXPECT_EQ(loop.WaitForChanges(1), 1);  // the first round, and nothing since
  // About five more rounds with the same result, none of which may raise a notice.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loop.changes.load(), 1);

  {
    // Both are set under one lock: a round that sees the address then also sees the finished
    // inventory, so no half-filled state causes an extra change.
    std::lock_guard lock(loop.mu);
    loop.addr = discovery::ListenerAddress{"0.0.0.0", "", 8080};
    loop.inv.endpoints = {E(0), E(1)};
    loop.inv.preferred_url = E(1).URL;
    loop.inv.preferred_reason = "operator override";
  }
  auto bound = loop.WaitFor([](const auto& r) { return r.network().endpoints_size() == 2; });
  EXPECT_EQ(bound.health().collection_error(), "");
  EXPECT_EQ(bound.network().preferred_url(), "http://10.0.0.2:8080");
  const auto& e = bound.network().endpoints(0);
  EXPECT_EQ(e.address(), "10.0.0.1");
  EXPECT_EQ(e.family(), "ipv4");
  EXPECT_EQ(e.interface_name(), "eth0");
  EXPECT_EQ(e.scope(), "private");
  EXPECT_EQ(e.scheme(), "http");
  EXPECT_EQ(e.port(), 8080u);
  EXPECT_EQ(e.url(), "http://10.0.0.1:8080");
  // The loop logs before it calls back, so once the second notice is counted the log line searched
  // for below is there.
  EXPECT_EQ(loop.WaitForChanges(2), 2);
  EXPECT_NE(loop.Lines().find("\"msg\":\"discovery status changed\",\"preferred_url\":\"http://10.0.0.2:8080\""),
            std::string::npos)
      << loop.Lines();

  {
    std::lock_guard lock(loop.mu);
    // The endpoints stay in place to show that an inventory error does not suppress them; the
    // report carries both.
    loop.inv.error = base::Error("preferred IP is not an eligible listening address");
    loop.inv.preferred_url.clear();
    loop.inv.preferred_reason.clear();
  }
  auto unavailable = loop.WaitFor([](const auto& r) { return !r.health().collection_error().empty(); });
  EXPECT_EQ(unavailable.health().collection_error(), "network_inventory_unavailable");
  EXPECT_EQ(unavailable.network().endpoints_size(), 2);
  EXPECT_EQ(loop.WaitForChanges(3), 3);
  // A non-empty network word selects the warning, which carries the status words instead of the
  // preferred URL.
  EXPECT_NE(loop.Lines().find("\"level\":\"WARN\",\"msg\":\"discovery status changed\",\"network_status\":"
                              "\"network_inventory_unavailable\",\"mdns_state\":\"disabled\",\"mdns_error\":\"\""),
            std::string::npos)
      << loop.Lines();
}

TEST(DiscoveryLoop, KeepsSixtyFourEndpoints) {
  for (const bool preferred_kept : {true, false}) {
    SCOPED_TRACE(preferred_kept);
    Loop loop;
    loop.addr = discovery::ListenerAddress{"0.0.0.0", "", 8080};
    for (int i = 0; i < 70; ++i) loop.inv.endpoints.push_back(E(i));
    // Of 70 endpoints, indexes 0 to 63 are kept. Number 10 survives the cut and number 66 does
    // not, which covers both outcomes for the preferred URL.
    loop.inv.preferred_url = E(preferred_kept ? 10 : 66).URL;
    loop.inv.preferred_reason = "route-selected source (default-route estimate)";
    loop.Start({});
    auto r = loop.WaitFor([](const auto& r) { return r.has_network(); });
    EXPECT_EQ(r.network().endpoints_size(), 64);
    EXPECT_EQ(r.health().collection_error(), "network_inventory_truncated");
    if (preferred_kept) {
      EXPECT_EQ(r.network().preferred_url(), E(10).URL);
      EXPECT_EQ(r.network().preferred_reason(), "route-selected source (default-route estimate)");
    } else {
      EXPECT_EQ(r.network().preferred_url(), "");
      EXPECT_EQ(r.network().preferred_reason(), "inventory truncated");
    }
  }
}

TEST(DiscoveryLoop, AnInvalidNameLeavesMDNSUnavailable) {
  // An empty name and one with an underscore both break the DNS label rule.
  for (const std::string name : {"", "plant_01"}) {
    SCOPED_TRACE(name);
    Loop loop;
    loop.Start({.PreferredIP = "", .MDNSEnabled = true, .Name = name, .Interfaces = {}});
    auto r = loop.WaitFor([](const auto& r) { return r.has_network(); });
    const auto& m = r.network().mdns();
    EXPECT_TRUE(m.enabled());
    EXPECT_EQ(m.state(), "unavailable");
    EXPECT_EQ(m.error(), "invalid_discovery_name");
    EXPECT_EQ(m.requested_name(), "");
    // This warning is written before the first round, so a report that has a network proves it is
    // already in lines.
    EXPECT_NE(loop.Lines().find("\"level\":\"WARN\",\"msg\":\"mDNS unavailable\",\"error\":\"mDNS name must be a DNS "
                                "label of 1\u201363 letters, digits or hyphens\""),
              std::string::npos)
        << loop.Lines();
  }
}

TEST(DiscoveryLoop, AResponderWithOnlyLoopbackIsUnavailableAndStopsWithTheLoop) {
  Loop loop;
  loop.addr = discovery::ListenerAddress{"127.0.0.1", "", 8080};
  loop.inv.endpoints = {{"127.0.0.1", "lo", "ipv4", "loopback", "http://127.0.0.1:8080", 8080}};
  loop.Start({.PreferredIP = "", .MDNSEnabled = true, .Name = "Plant-01", .Interfaces = {}});
  auto r = loop.WaitFor([](const auto& r) { return r.has_network(); });
  EXPECT_EQ(r.network().mdns().state(), "unavailable");
  // The responder exists this time, so the requested name is filled: lower-cased and with its
  // suffix, although nothing can be announced.
  EXPECT_EQ(r.network().mdns().requested_name(), "plant-01.trellan.local");
  EXPECT_EQ(r.network().mdns().error(), "");
  // Ends the loop by hand: join returns once RunDiscovery has closed its responder and left. The
  // destructor then cancels again and skips the join.
  loop.ctx.second();
  loop.task.join();
}

}  // namespace
}  // namespace status
