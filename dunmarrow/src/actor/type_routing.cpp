#include "dunmarrow/src/actor/type_routing.h"

#include <mutex>

namespace dunmarrow::actor {

void TypeRoutingRegistry::RegisterExact(const std::string& actor_id, const std::string& type_name,
                                        const std::string& schema_version, const std::string& handler_key) {
  if (type_name.empty()) return;
  std::string version = schema_version.empty() ? "v1" : schema_version;
  std::unique_lock lock(mu_);
  Routes& r = by_actor_[actor_id];
  r.exact[{type_name, version}] = handler_key.empty() ? "default" : handler_key;
  r.versions[type_name].insert(version);
}

void TypeRoutingRegistry::RegisterFallback(const std::string& actor_id, const std::string& handler_key) {
  std::unique_lock lock(mu_);
  by_actor_[actor_id].fallback = handler_key.empty() ? "default" : handler_key;
}

std::pair<const char*, std::string> TypeRoutingRegistry::Resolve(const std::string& actor_id,
                                                                 const std::string& type_name,
                                                                 const std::string& schema_version) const {
  std::shared_lock lock(mu_);
  auto it = by_actor_.find(actor_id);
  if (it == by_actor_.end() || (it->second.exact.empty() && !it->second.fallback)) return {kNoRules, {}};
  const Routes& r = it->second;
  std::string version = schema_version.empty() ? "v1" : schema_version;
  if (auto e = r.exact.find({type_name, version}); e != r.exact.end()) return {kExact, e->second};
  // A known type in an unregistered version is refused even with a fallback.
  if (r.versions.contains(type_name)) return {kVersionMismatch, {}};
  if (r.fallback) return {kFallback, *r.fallback};
  return {kUnsupportedType, {}};
}

}  // namespace dunmarrow::actor
