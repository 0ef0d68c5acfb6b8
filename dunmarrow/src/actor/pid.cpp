/*
 * Checks PIDs, tells local from remote ones, and keeps one route entry per PID key. The key leaves
 * out the generation, so an older PID still finds the entry and is told apart by comparing
 * generations. One shared mutex guards the entries and the gateway settings, and lookups return
 * copies that stay valid after it is released.
 */
#include "dunmarrow/src/actor/pid.h"

#include <mutex>

namespace dunmarrow::actor {

namespace {
constexpr std::string_view kAskReplyNamespace = "__ask_reply";
}

base::Status PID::Validate() const {
  if (Namespace.empty()) return base::Fail("namespace required");
  if (ActorID.empty()) return base::Fail("actor_id required");
  if (Generation == 0) return base::Fail("generation must be >=1");
  return {};
}

bool PID::IsRemote(const std::string& node_id) const {
  if (Namespace.empty() || Namespace == node_id || Namespace == kAskReplyNamespace) return false;
  if (node_id.empty()) return true;
  // On node n1, "__ask_reply@n1" is local, while "__ask_reply@n2" and "default" are remote.
  return Namespace != std::string(kAskReplyNamespace) + "@" + node_id;
}

InMemoryPIDResolver::InMemoryPIDResolver(Clock now) : now_(std::move(now)) {}

std::optional<PID> InMemoryPIDResolver::BumpGeneration(const PID& pid) {
  std::unique_lock lock(mu_);
  auto it = by_key_.find(pid.Key());
  if (it == by_key_.end()) return std::nullopt;
  PIDResolverEntry& e = it->second;
  // Counter and stored PID move together: an entry at 1 becomes 2 in both.
  e.CurrentGeneration += 1;
  e.pid.Generation = e.CurrentGeneration;
  e.RouteState = kRouteReachable;
  e.UpdatedAt = now_();
  return e.pid;
}

bool InMemoryPIDResolver::GatewayAvailable() const {
  std::shared_lock lock(mu_);
  return gateway_up_;
}

std::string InMemoryPIDResolver::GatewayMode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

void InMemoryPIDResolver::Register(const PID& pid) {
  std::unique_lock lock(mu_);
  by_key_[pid.Key()] = PIDResolverEntry{pid, kRouteReachable, pid.Generation, now_()};
}

void InMemoryPIDResolver::Remove(const PID& pid) {
  std::unique_lock lock(mu_);
  by_key_.erase(pid.Key());
}

std::optional<PIDResolverEntry> InMemoryPIDResolver::Resolve(const PID& pid) const {
  std::shared_lock lock(mu_);
  auto it = by_key_.find(pid.Key());
  if (it == by_key_.end()) return std::nullopt;
  return it->second;
}

void InMemoryPIDResolver::SetGatewayAvailability(bool up) {
  std::unique_lock lock(mu_);
  gateway_up_ = up;
}

void InMemoryPIDResolver::SetGatewayMode(std::string mode) {
  std::unique_lock lock(mu_);
  mode_ = std::move(mode);
}

void InMemoryPIDResolver::SetState(const PID& pid, std::string state) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = by_key_.try_emplace(pid.Key());
  // An unknown key gets its entry from the caller's PID; a known one keeps its generation and
  // takes only the new state and time.
  if (inserted) it->second = PIDResolverEntry{pid, {}, pid.Generation, {}};
  it->second.RouteState = std::move(state);
  it->second.UpdatedAt = now_();
}

}  // namespace dunmarrow::actor
