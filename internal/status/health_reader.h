// What the status report needs of the service's health: the health
// endpoint's snapshot (version, uptimes, outbox counts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace status {

struct ServiceHealth {
  std::string version;
  int64_t uptime_seconds = 0;
  std::optional<int64_t> connection_uptime_seconds;  // while connected
  bool outbox_enabled = false;
  int64_t outbox_pending = 0;
  int64_t outbox_dead_letter = 0;
  std::optional<int64_t> oldest_pending_age_seconds;
};

struct ServiceHealthResult {
  ServiceHealth health;
  // Set when the outbox could not be read; the rest is still filled.
  std::optional<base::Error> error;
};

// Thread-safe: Snapshot may be called from any task.
class HealthReader {
 public:
  virtual ~HealthReader() = default;
  virtual ServiceHealthResult Snapshot(const base::Context& ctx) const = 0;
};

}  // namespace status
