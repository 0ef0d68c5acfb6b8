#include "internal/edgeapp/health.h"

#include <algorithm>

#include "base/text.h"

namespace edgeapp {
namespace {

constexpr size_t kMaxIDs = 32;
constexpr size_t kMaxIDBytes = 128;

std::string ValidPrefix(const std::string& id) {
  std::string out;
  for (size_t i = 0; i < id.size();) {
    size_t len = 1;
    if (base::DecodeUTF8(id, i, len) >= 0) {
      if (out.size() + len > kMaxIDBytes) break;
      out.append(id, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::vector<std::string> BoundedHealthIDs(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  if (ids.size() > kMaxIDs) ids.resize(kMaxIDs);
  for (std::string& id : ids) id = ValidPrefix(id);
  return ids;
}

void HealthFacts::Reconciled(std::vector<std::string> failed_ids, const std::set<std::string>& held_ids,
                             std::chrono::system_clock::time_point at) {
  failed_ids_ = std::move(failed_ids);
  last_reconciled_at_ = at;
  std::erase_if(trigger_start_failed_, [&](const std::string& id) { return !held_ids.contains(id); });
}

void HealthFacts::RecordTriggerStart(const std::string& app_id, bool failed) {
  if (failed) {
    trigger_start_failed_.insert(app_id);
  } else {
    trigger_start_failed_.erase(app_id);
  }
}

HealthSnapshot HealthFacts::Snapshot(uint32_t compiled_count) const {
  HealthSnapshot s;
  s.CompiledCount = compiled_count;
  s.FailedCount = static_cast<uint32_t>(failed_ids_.size());
  s.FailedIDs = BoundedHealthIDs(failed_ids_);
  s.LastReconciledAt = last_reconciled_at_;
  s.TriggerStartFailedCount = static_cast<uint32_t>(trigger_start_failed_.size());
  s.TriggerStartFailedIDs =
      BoundedHealthIDs(std::vector<std::string>(trigger_start_failed_.begin(), trigger_start_failed_.end()));
  return s;
}

}  // namespace edgeapp
