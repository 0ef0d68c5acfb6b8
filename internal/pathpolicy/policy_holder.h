// The policy in force for the whole service: which folders scripts and file
// calls may touch, and which programs edge-app commands may run.
//
// One PolicyHolder per process, made by the composition root before anything
// that reads it. Until a policy is loaded or pushed it holds the empty
// policy, which allows nothing.
//
// Thread rules: every method may be called from any thread at once. Readers
// take a shared lock only for the copy; Replace takes the exclusive lock, so
// a reader never sees a half-replaced policy. Lists are copied in and out: a
// caller that keeps or changes a returned list does not affect the holder,
// and changing a list after passing it to Replace does not either.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/pathpolicy/allowlist.h"

namespace pathpolicy {

// The policy the platform pushes. An empty policy allows nothing.
struct TrellanPolicy {
  std::vector<std::string> AllowedIOPaths;       // folders for file access
  std::vector<std::string> AllowedExecBinaries;  // program paths edge apps may run
  bool operator==(const TrellanPolicy&) const = default;
};

// What LoadPolicyFromStore needs of the configuration store. The store
// answers the empty policy when it holds none, and an error when what it
// holds cannot be read.
class PolicyStore {
 public:
  virtual ~PolicyStore() = default;
  virtual base::Result<TrellanPolicy> ReadPolicy() = 0;
};

class PolicyHolder final : public PolicyResolver {
 public:
  PolicyHolder() = default;

  void Replace(const TrellanPolicy& policy);
  TrellanPolicy Snapshot() const;
  std::vector<std::string> AllowedIOPaths() const override;

 private:
  mutable std::shared_mutex mu_;
  TrellanPolicy p_;  // guarded by mu_
};

// Puts the stored policy in force. A null holder or store does nothing. A
// read error is returned as it is and the holder keeps what it holds; the
// caller logs it and goes on default-deny.
base::Status LoadPolicyFromStore(PolicyHolder* holder, PolicyStore* store);

}  // namespace pathpolicy
