// The edge apps' health as the status report reads it: how many apps run,
// which failed in the last reconciliation, which failed to start a trigger
// or connection, and when the last reconciliation ran. Lists are bounded so
// a report never grows with the number or the length of the app ids.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace edgeapp {

struct HealthSnapshot {
  uint32_t CompiledCount = 0;  // apps held (running)
  uint32_t FailedCount = 0;    // ids that failed in the last reconciliation, unbounded
  std::vector<std::string> FailedIDs;
  // UTC; none before the first reconciliation.
  std::optional<std::chrono::system_clock::time_point> LastReconciledAt;
  uint32_t TriggerStartFailedCount = 0;  // unbounded
  std::vector<std::string> TriggerStartFailedIDs;
};

// What the status report needs of the edge-app runtime; the Manager meets it.
// Thread-safe: it may be called from any task.
class HealthSource {
 public:
  virtual ~HealthSource() = default;
  virtual edgeapp::HealthSnapshot HealthSnapshot() const = 0;
};

// Sorted by bytes, the first 32 kept, invalid UTF-8 removed from each, each
// cut to at most 128 bytes at a character boundary.
std::vector<std::string> BoundedHealthIDs(std::vector<std::string> ids);

// The snapshot of the facts a Manager keeps: the counts are taken before
// the lists are bounded; a zero reconciliation time means none yet.
edgeapp::HealthSnapshot BoundedSnapshot(size_t compiled_count, const std::vector<std::string>& failed_ids,
                                        std::chrono::system_clock::time_point last_reconciled_at,
                                        const std::vector<std::string>& trigger_start_failed_ids);

}  // namespace edgeapp
