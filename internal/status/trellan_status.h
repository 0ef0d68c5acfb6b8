// TrellanStatus: the source of the status reports the link sends when the
// platform asks for them. It keeps what reports need beyond the moment (a
// boot id, a sequence counter, the time of the last configuration update
// and the network status that the discovery loop rebuilds every 5 s) and
// builds each report with Collect from that and a fresh health picture.
//
// Thread rules: Collect runs on the link's report task, RunDiscovery on a
// task of its own (one loop at a time), ConfigReceived on a link task; all
// may run at once. SetOnChange goes before RunDiscovery starts. The change
// callback is called outside every lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "internal/config/config.h"
#include "internal/discovery/inventory.h"
#include "internal/edgeapp/health.h"
#include "internal/status/health_reader.h"
#include "tarnwick/trellan/v1/status.pb.h"

namespace status {

namespace v1 = tarnwick::trellan::v1;

inline constexpr size_t kMaxReportedEndpoints = 64;

// What the discovery loop reads of the world; tests replace the parts.
struct DiscoveryHooks {
  // The HTTP server's bound address, or none before it has bound.
  std::function<std::optional<discovery::ListenerAddress>()> listening_address;
  // The inventory for that address and the preferred IP (default: the
  // machine's, unfiltered, both families).
  std::function<discovery::InventoryResult(const discovery::ListenerAddress&, const std::string& preferred_ip)>
      inventory;
  std::chrono::milliseconds interval{5000};
};

class TrellanStatus {
 public:
  // With a fresh random boot id.
  TrellanStatus();

  const std::string& BootID() const { return boot_id_; }
  void SetOnChange(std::function<void()> on_change) { on_change_ = std::move(on_change); }
  // Stamps the time of an accepted configuration update.
  void ConfigReceived(std::chrono::system_clock::time_point at);

  // One report, numbered by the next sequence number. Never fails: parts
  // that cannot be read are marked in the report. apps may be null (no
  // edge-app runtime).
  v1::ControllerStatusReport Collect(const base::Context& ctx, const HealthReader& health,
                                     const edgeapp::HealthSource* apps, uint64_t reconnect_count);

  // The discovery loop: a round at once and then every interval, until ctx
  // ends; the mDNS responder it runs is closed before it returns.
  void RunDiscovery(const base::Context& ctx, DiscoveryHooks hooks, const base::Logger& log,
                    const config::DiscoveryConfig& cfg);

 private:
  const std::string boot_id_;
  std::function<void()> on_change_;   // set before the discovery loop starts
  std::atomic<uint64_t> sequence_{0};
  std::atomic<int64_t> received_ns_{0};  // 0: no update yet

  mutable std::shared_mutex mu_;
  std::shared_ptr<const v1::ControllerNetworkStatus> network_;  // guarded by mu_; never changed once stored
  std::string network_error_;                                    // guarded by mu_
};

}  // namespace status
