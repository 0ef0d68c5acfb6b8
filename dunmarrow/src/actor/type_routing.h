// Type routing: which message types (and schema versions) an actor accepts.
// The send path asks Resolve before the mailbox and refuses the others.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace dunmarrow::actor {

class TypeRoutingRegistry {
 public:
  // Decisions of Resolve.
  static constexpr const char* kExact = "exact";
  static constexpr const char* kFallback = "fallback";
  static constexpr const char* kVersionMismatch = "version_mismatch";
  static constexpr const char* kUnsupportedType = "unsupported_type";
  static constexpr const char* kNoRules = "no_rules";

  // An empty type name registers nothing; an empty version means "v1" and
  // an empty handler key "default".
  void RegisterExact(const std::string& actor_id, const std::string& type_name, const std::string& schema_version,
                     const std::string& handler_key);
  void RegisterFallback(const std::string& actor_id, const std::string& handler_key);
  // (decision, handler key).
  std::pair<const char*, std::string> Resolve(const std::string& actor_id, std::string_view type_name,
                                              std::string_view schema_version) const;
  // False until a first rule exists: every Resolve answers kNoRules then.
  bool Any() const { return any_.load(std::memory_order_acquire); }

 private:
  struct Routes {
    std::map<std::pair<std::string, std::string>, std::string> exact;  // (type, version) -> key
    std::unordered_map<std::string, std::set<std::string>> versions;
    std::optional<std::string> fallback;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Routes> by_actor_;
  std::atomic<bool> any_{false};  // lets Resolve skip the lock until a rule exists
};

}  // namespace dunmarrow::actor
