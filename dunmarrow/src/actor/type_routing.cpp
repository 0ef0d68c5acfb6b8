/*
 * Keeps per-actor rules that map a message type and version to a handler key, and decides which
 * rule applies to a message. Registration takes the lock exclusively and lookups share it, while
 * an atomic flag spares lookups the lock until a rule exists.
 */
#include "dunmarrow/src/actor/type_routing.h"

#include <mutex>

namespace dunmarrow::actor {

void TypeRoutingRegistry::RegisterExact(const std::string& actor_id, const std::string& type_name,
                                        const std::string& schema_version, const std::string& handler_key) {
  if (type_name.empty()) return;
  // Resolve applies the same default, so a rule registered with "" matches messages marked either
  // "" or "v1".
  std::string version = schema_version.empty() ? "v1" : schema_version;
  std::unique_lock lock(mu_);
  Routes& r = by_actor_[actor_id];
  r.exact[{type_name, version}] = handler_key.empty() ? "default" : handler_key;
  r.versions[type_name].insert(version);
  // Set while the lock is still held, so a reader that sees true waits for the lock and then finds
  // the rule.
  any_.store(true);
}

void TypeRoutingRegistry::RegisterFallback(const std::string& actor_id, const std::string& handler_key) {
  std::unique_lock lock(mu_);
  by_actor_[actor_id].fallback = handler_key.empty() ? "default" : handler_key;
  any_.store(true);
}

// With only ("T", "v1") and a fallback registered, ("T", "") is exact, ("T", "v2") a version
// mismatch and ("U", "v1") goes to the fallback.
std::pair<const char*, std::string> TypeRoutingRegistry::Resolve(const std::string& actor_id,
                                                                 std::string_view type_name_view,
                                                                 std::string_view schema_version) const {
  if (!any_.load(std::memory_order_acquire)) return {kNoRules, {}};
  std::shared_lock lock(mu_);
  auto it = by_actor_.find(actor_id);
  if (it == by_actor_.end() || (it->second.exact.empty() && !it->second.fallback)) return {kNoRules, {}};
  const Routes& r = it->second;
  const std::string type_name(type_name_view);
  const std::string version = schema_version.empty() ? "v1" : std::string(schema_version);
  if (auto e = r.exact.find({type_name, version}); e != r.exact.end()) return {kExact, e->second};
  // A known type in an unregistered version is refused even with a fallback.
  if (r.versions.contains(type_name)) return {kVersionMismatch, {}};
  if (r.fallback) return {kFallback, *r.fallback};
  return {kUnsupportedType, {}};
}

}  // namespace dunmarrow::actor
