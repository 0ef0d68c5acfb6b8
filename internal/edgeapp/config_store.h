// Per-app configuration values and the policy in force, kept so that both
// survive a restart. Two implementations: the encrypted file
// (encrypted_config_store.h), used when the service has a client key, and
// MemoryConfigStore, which forgets everything when the process ends.
//
// Every implementation is safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "internal/edgeapp/model.h"

namespace edgeapp {

class ConfigStore : public pathpolicy::PolicyStore {
 public:
  // The value, nullopt when the app or the name is unknown.
  virtual base::Result<std::optional<lua::HostValue>> Get(const std::string& edgeAppID, const std::string& name) = 0;
  // Replaces all values of the app; an empty map deletes the app's entry.
  virtual base::Status WriteEdgeApp(const std::string& edgeAppID, const ConfigMap& values) = 0;
  virtual base::Status RemoveEdgeApp(const std::string& edgeAppID) = 0;
  virtual base::Status WritePolicy(const TrellanPolicy& policy) = 0;
  // The empty policy when none was ever written (from PolicyStore).
  base::Result<TrellanPolicy> ReadPolicy() override = 0;
};

class MemoryConfigStore final : public ConfigStore {
 public:
  base::Result<std::optional<lua::HostValue>> Get(const std::string& edgeAppID, const std::string& name) override;
  base::Status WriteEdgeApp(const std::string& edgeAppID, const ConfigMap& values) override;
  base::Status RemoveEdgeApp(const std::string& edgeAppID) override;
  base::Status WritePolicy(const TrellanPolicy& policy) override;
  base::Result<TrellanPolicy> ReadPolicy() override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, ConfigMap> bundles_;  // guarded by mu_
  TrellanPolicy policy_;                      // guarded by mu_
};

// The policy's JSON form: {"allowedIoPaths": [...], "allowedExecBinaries":
// [...]}, each member left out when its list is empty.
std::string PolicyToJSON(const TrellanPolicy& p);
// The reverse; a member of the wrong type fails, unknown members are ignored.
base::Result<TrellanPolicy> PolicyFromValue(const lua::HostValue& v);

}  // namespace edgeapp
