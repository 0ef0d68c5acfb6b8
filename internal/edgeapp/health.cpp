/*
 * Reduces the facts about running and failed apps to a snapshot of bounded size: BoundedSnapshot
 * counts the full lists, then has BoundedHealthIDs sort, cut and clean copies of them.
 */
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
      // Stop at the first character that would pass the limit, even if a shorter one follows: 127
      // bytes plus a 2-byte letter stay at 127.
      if (out.size() + len > kMaxIDBytes) break;
      out.append(id, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::vector<std::string> BoundedHealthIDs(std::vector<std::string> ids) {
  // Sorting comes before cutting, so which ids are kept does not depend on the order given.
  // Cleaning comes last and may leave the result out of order or with equal entries.
  std::sort(ids.begin(), ids.end());
  if (ids.size() > kMaxIDs) ids.resize(kMaxIDs);
  for (std::string& id : ids) id = ValidPrefix(id);
  return ids;
}

HealthSnapshot BoundedSnapshot(size_t compiled_count, const std::vector<std::string>& failed_ids,
                               std::chrono::system_clock::time_point last_reconciled_at,
                               const std::vector<std::string>& trigger_start_failed_ids) {
  HealthSnapshot s;
  s.CompiledCount = static_cast<uint32_t>(compiled_count);
  s.FailedCount = static_cast<uint32_t>(failed_ids.size());
  s.FailedIDs = BoundedHealthIDs(failed_ids);
  if (last_reconciled_at != std::chrono::system_clock::time_point{}) s.LastReconciledAt = last_reconciled_at;
  s.TriggerStartFailedCount = static_cast<uint32_t>(trigger_start_failed_ids.size());
  s.TriggerStartFailedIDs = BoundedHealthIDs(trigger_start_failed_ids);
  return s;
}

}  // namespace edgeapp
