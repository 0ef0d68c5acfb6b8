/*
 * Builds status reports from two paths that meet in a pair of fields guarded by mu_. The discovery
 * loop builds a new network message each round and swaps it in together with an error word.
 * Collect picks up that pair and joins it with service health, app state and the configuration
 * time. Trouble travels inside the report as short fixed words, while the detail of a rejected
 * mDNS name goes to the log.
 */
#include "internal/status/trellan_status.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "internal/discovery/responder.h"

namespace status {
namespace {

void SetTime(google::protobuf::Timestamp* ts, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // Division truncates towards zero, but a protobuf Timestamp needs nanos from 0 to 999999999. For
  // -1 ns the split gives 0 s and -1 ns, which becomes -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  ts->set_seconds(secs);
  ts->set_nanos(static_cast<int32_t>(nanos));
}

// A plain cast would turn -1 into 18446744073709551615, so negative readings are reported as 0.
uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

std::string WithoutInvalidUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    // A negative result marks an undecodable sequence, which is skipped by len without a
    // replacement character.
    if (base::DecodeUTF8(s, i, len) >= 0) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string NewBootID() {
  boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace

TrellanStatus::TrellanStatus() : boot_id_(NewBootID()) {}

void TrellanStatus::ConfigReceived(std::chrono::system_clock::time_point at) {
  received_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

v1::ControllerStatusReport TrellanStatus::Collect(const base::Context& ctx, const HealthReader& health,
                                                  const edgeapp::HealthSource* apps, uint64_t reconnect_count) {
  v1::ControllerStatusReport report;
  v1::ControllerHealthStatus& h = *report.mutable_health();

  const ServiceHealthResult service = health.Snapshot(ctx);
  h.set_version(service.health.version);
  h.set_uptime_seconds(NonNegative(service.health.uptime_seconds));
  h.set_reconnect_count(reconnect_count);
  h.set_outbox_enabled(service.health.outbox_enabled);
  if (service.health.connection_uptime_seconds) {
    h.set_connection_uptime_seconds(NonNegative(*service.health.connection_uptime_seconds));
  }
  // On an error the outbox fields stay unset instead of 0, so the receiver can tell an unread
  // outbox from an empty one.
  if (service.error) {
    h.set_collection_error("outbox_unavailable");
  } else {
    h.set_outbox_pending(NonNegative(service.health.outbox_pending));
    h.set_outbox_dead_letter(NonNegative(service.health.outbox_dead_letter));
    if (service.health.oldest_pending_age_seconds) {
      h.set_oldest_pending_age_seconds(NonNegative(*service.health.oldest_pending_age_seconds));
    }
  }

  if (apps != nullptr) {
    const edgeapp::HealthSnapshot snap = apps->HealthSnapshot();
    // Without a finished reconciliation no app field is set. After one, apps_failed is set even
    // when it is 0.
    if (snap.LastReconciledAt) {
      const uint32_t failed = snap.FailedCount + snap.TriggerStartFailedCount;
      h.set_apps_compiled(snap.CompiledCount);
      h.set_apps_failed(failed);
      SetTime(h.mutable_apps_reconciled_at(), *snap.LastReconciledAt);
      for (const auto* ids : {&snap.FailedIDs, &snap.TriggerStartFailedIDs}) {
        for (const std::string& id : *ids) {
          // The cap covers both lists together, and reconcile failures go first, so trigger-start
          // ids are the first to drop out. The count above is not capped: 40 and 1 failures give
          // 41 with at most 32 ids.
          if (h.failed_app_ids_size() < 32) h.add_failed_app_ids(id);
        }
      }
      if (failed != 0) h.set_config_error("edge_app_reconcile_or_start_failed");
    }
  }

  // Loaded once, so the value tested is the value reported even if ConfigReceived runs in between.
  if (const int64_t received = received_ns_.load(); received != 0) {
    SetTime(h.mutable_config_received_at(),
            std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(received))));
  }

  std::shared_ptr<const v1::ControllerNetworkStatus> network;
  {
    // Pointer and error word are read under one lock so that both come from the same round. The
    // message itself is copied further down without the lock, which works because a stored message
    // is not changed again.
    std::shared_lock lock(mu_);
    network = network_;
    if (!network_error_.empty()) {
      // An outbox error may already be there; both are kept, as in
      // "outbox_unavailable;listener_not_bound".
      h.set_collection_error(h.collection_error().empty() ? network_error_
                                                          : h.collection_error() + ";" + network_error_);
    }
  }

  report.set_version(1);
  report.set_boot_id(boot_id_);
  // fetch_add gives the old value, so the first report is number 1 and parallel calls cannot share
  // a number.
  report.set_sequence(sequence_.fetch_add(1) + 1);
  SetTime(report.mutable_observed_at(), std::chrono::system_clock::now());
  if (network) *report.mutable_network() = *network;
  return report;
}

void TrellanStatus::RunDiscovery(const base::Context& ctx, DiscoveryHooks hooks, const base::Logger& log,
                                 const config::DiscoveryConfig& cfg) {
  if (!hooks.inventory) {
    hooks.inventory = [](const discovery::ListenerAddress& addr, const std::string& preferred) {
      return discovery::Inventory(addr, preferred, {}, false);
    };
  }
  discovery::MDNSStatus mdns{"disabled", "", "", ""};
  std::unique_ptr<discovery::Responder> responder;
  if (cfg.MDNSEnabled) {
    auto made = discovery::Responder::New(cfg.Name);
    if (!made) {
      // A bad name does not end the loop: there is no responder, and each round reports this same
      // status.
      mdns = {"unavailable", "", "", "invalid_discovery_name"};
      log.Warn("mDNS unavailable", {{"error", made.error()}});
    } else {
      responder = std::move(*made);
      mdns = responder->Status();
    }
  }

  for (;;) {
    auto network = std::make_shared<v1::ControllerNetworkStatus>();
    std::string word = "listener_not_bound";
    if (auto addr = hooks.listening_address ? hooks.listening_address() : std::nullopt) {
      const discovery::InventoryResult inv = hooks.inventory(*addr, cfg.PreferredIP);
      network->set_preferred_url(inv.preferred_url);
      network->set_preferred_reason(inv.preferred_reason);
      word = inv.error ? "network_inventory_unavailable" : "";
      bool kept_preferred = false;
      for (const discovery::Endpoint& e : inv.endpoints) {
        // Tested before adding, so exactly 64 endpoints pass without the word and the 65th sets
        // it, replacing any inventory error.
        if (static_cast<size_t>(network->endpoints_size()) == kMaxReportedEndpoints) {
          word = "network_inventory_truncated";
          break;
        }
        auto* out = network->add_endpoints();
        out->set_address(e.IP);
        out->set_family(e.Family);
        out->set_interface_name(e.Interface);
        out->set_scope(e.Scope);
        out->set_scheme("http");
        out->set_port(static_cast<uint32_t>(e.Port));
        out->set_url(e.URL);
        if (e.URL == inv.preferred_url) kept_preferred = true;
      }
      // A preferred URL that was cut from the list is withdrawn, so that a truncated report does
      // not point to an endpoint it lacks.
      if (inv.endpoints.size() > kMaxReportedEndpoints && !kept_preferred) {
        network->clear_preferred_url();
        network->set_preferred_reason("inventory truncated");
      }
      if (responder) {
        std::vector<discovery::Endpoint> announced;
        // Filters the full inventory, not the capped list in the report; an empty interface list
        // lets every endpoint through.
        for (const discovery::Endpoint& e : inv.endpoints) {
          if (cfg.Interfaces.empty() ||
              std::find(cfg.Interfaces.begin(), cfg.Interfaces.end(), e.Interface) != cfg.Interfaces.end()) {
            announced.push_back(e);
          }
        }
        (void)responder->Update(announced);  // its failures show in its status
        mdns = responder->Status();
      }
    }
    v1::ControllerMDNSStatus& m = *network->mutable_mdns();
    m.set_enabled(cfg.MDNSEnabled);
    m.set_requested_name(mdns.RequestedName);
    m.set_effective_name(mdns.EffectiveName);
    m.set_state(mdns.State);
    std::string mdns_error = WithoutInvalidUTF8(mdns.Error);
    if (mdns_error.size() > 256) mdns_error = "mdns_unavailable";
    m.set_error(mdns_error);

    bool changed = false;
    {
      std::unique_lock lock(mu_);
      // Compared before the swap. The missing network_ makes the first round count as a change,
      // even when nothing is bound.
      changed = !network_ || word != network_error_ ||
                !google::protobuf::util::MessageDifferencer::Equals(*network, *network_);
      network_ = network;
      network_error_ = word;
    }
    if (changed) {
      if (!word.empty() || !mdns_error.empty()) {
        log.Warn("discovery status changed",
                 {{"network_status", word}, {"mdns_state", m.state()}, {"mdns_error", mdns_error}});
      } else {
        log.Info("discovery status changed", {{"preferred_url", network->preferred_url()},
                                              {"mdns_state", m.state()},
                                              {"mdns_name", m.effective_name()}});
      }
      // Called after mu_ is released, so the callback may call Collect, which takes the same
      // mutex.
      if (on_change_) on_change_();
    }
    // Waiting at the end gives the first round no delay, and a cancelled context cuts the wait
    // short.
    if (ctx.WaitFor(hooks.interval)) break;
  }
  if (responder) responder->Close();
}

}  // namespace status
