/*
 * Assembles the health picture on each call from a steady start time, an optional uptime callback
 * and a read of the outbox.
 */
#include "internal/status/service_health.h"

namespace status {

ServiceHealthReader::ServiceHealthReader(std::string version, std::chrono::steady_clock::time_point started,
                                         std::shared_ptr<outbox::Outbox> outbox, bool outbox_enabled,
                                         ConnectionUptime connection_uptime)
    : version_(std::move(version)),
      started_(started),
      outbox_(std::move(outbox)),
      outbox_enabled_(outbox_enabled),
      connection_uptime_(std::move(connection_uptime)) {}

ServiceHealthResult ServiceHealthReader::Snapshot(const base::Context& ctx) const {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  ServiceHealthResult out;
  out.health.version = version_;
  out.health.uptime_seconds = duration_cast<seconds>(std::chrono::steady_clock::now() - started_).count();
  out.health.outbox_enabled = outbox_enabled_;
  // Two cases leave the uptime unset: no callback was given, or the callback has no uptime to
  // report.
  if (connection_uptime_) {
    if (auto up = connection_uptime_()) out.health.connection_uptime_seconds = duration_cast<seconds>(*up).count();
  }
  auto snap = outbox_->HealthSnapshot(ctx);
  if (!snap) {
    // The outbox is read last, so version and uptimes are already filled here. The counts keep
    // their default 0, so a reader must look at error before believing them.
    out.error = snap.error();
    return out;
  }
  out.health.outbox_pending = snap->Pending;
  out.health.outbox_dead_letter = snap->DeadLetter;
  out.health.oldest_pending_age_seconds = snap->OldestPendingAgeSec;
  return out;
}

}  // namespace status
