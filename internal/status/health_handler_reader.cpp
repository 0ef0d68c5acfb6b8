/*
 * Copies the HTTP health endpoint's snapshot field by field into the form the status report reads.
 */
#include "internal/status/health_handler_reader.h"

namespace status {

ServiceHealthResult HealthHandlerReader::Snapshot(const base::Context& ctx) const {
  auto [snap, st] = handler_->Snapshot(ctx);
  ServiceHealthResult out;
  out.health.version = snap.Version;
  out.health.uptime_seconds = snap.UptimeSeconds;
  out.health.connection_uptime_seconds = snap.Connection.UptimeSeconds;
  out.health.outbox_enabled = snap.Outbox.Enabled;
  out.health.outbox_pending = snap.Outbox.PendingCount;
  out.health.outbox_dead_letter = snap.Outbox.DeadLetterCount;
  out.health.oldest_pending_age_seconds = snap.Outbox.OldestPendingAgeSeconds;
  // The copy above does not depend on st, so a failed snapshot still hands over its filled fields
  // together with the error.
  if (!st) out.error = st.error();
  return out;
}

}  // namespace status
