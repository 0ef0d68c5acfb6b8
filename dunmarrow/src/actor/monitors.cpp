// Monitors: one-shot notices to a watcher when a target stops for good.
#include <algorithm>

#include "dunmarrow/src/actor/runtime_impl.h"

namespace dunmarrow::actor {

// The entry is stored by target for NotifyMonitors and by ref id for RemoveMonitor, and both maps
// must change under the same lock to stay in step. Monitoring the same target twice gives two
// refs, and so two notices.
MonitorRef Runtime::Monitor(const PID& watcher, const PID& target) {
  MonitorRef ref{impl_->monitor_seq.fetch_add(1) + 1};
  std::lock_guard lock(impl_->monitor_mu);
  MonitorEntry e{ref, watcher, target};
  impl_->monitors_by_target[target.ActorID].push_back(e);
  impl_->monitors_by_ref[ref.id] = std::move(e);
  return ref;
}

void Runtime::Demonitor(const MonitorRef& ref) { impl_->RemoveMonitor(ref.id); }

bool Runtime::Impl::RemoveMonitor(uint64_t id) {
  std::lock_guard lock(monitor_mu);
  auto it = monitors_by_ref.find(id);
  if (it == monitors_by_ref.end()) return false;
  // Copied out because erasing the entry destroys the string that it refers to.
  const std::string target = it->second.target.ActorID;
  monitors_by_ref.erase(it);
  auto list = monitors_by_target.find(target);
  if (list != monitors_by_target.end()) {
    std::erase_if(list->second, [&](const MonitorEntry& e) { return e.ref.id == id; });
    if (list->second.empty()) monitors_by_target.erase(list);
  }
  return true;
}

// Taking the whole list and its refs out under the lock makes each monitor fire at most once.
// Sending waits until the lock is released, since monitor_mu is not recursive and a send that came
// back to it would deadlock.
void Runtime::Impl::NotifyMonitors(const std::string& target_actor_id, const std::string& reason) {
  std::vector<MonitorEntry> drained;
  {
    std::lock_guard lock(monitor_mu);
    auto it = monitors_by_target.find(target_actor_id);
    if (it == monitors_by_target.end()) return;
    drained = std::move(it->second);
    monitors_by_target.erase(it);
    for (const auto& e : drained) monitors_by_ref.erase(e.ref.id);
  }
  for (const auto& e : drained) {
    SendPIDWithSender(base::Context::Background(), "", DownMessage{e.ref, e.target, reason}, e.watcher);
  }
}

}  // namespace dunmarrow::actor
