// The edge apps' health as the status report reads it: how many apps run,
// which failed in the last reconciliation, which failed to start a trigger
// or connection, and when the last reconciliation ran. Lists are bounded so
// a report never grows with the number or the length of the app ids.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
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

// The facts behind a snapshot, kept by the edge-app Manager. Not
// thread-safe: the Manager calls the writers under its write lock and
// Snapshot under its read lock, so a snapshot always shows the state
// between two reconciliations.
class HealthFacts {
 public:
  // After a reconciliation: the ids that failed in it and the ids held
  // after it. Flags of apps no longer held go; a held app keeps its flag
  // until its next start is recorded.
  void Reconciled(std::vector<std::string> failed_ids, const std::set<std::string>& held_ids,
                  std::chrono::system_clock::time_point at);
  // After an app's triggers and connections were started.
  void RecordTriggerStart(const std::string& app_id, bool failed);
  edgeapp::HealthSnapshot Snapshot(uint32_t compiled_count) const;

 private:
  std::vector<std::string> failed_ids_;
  std::optional<std::chrono::system_clock::time_point> last_reconciled_at_;
  std::set<std::string> trigger_start_failed_;
};

}  // namespace edgeapp
