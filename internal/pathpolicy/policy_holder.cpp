/*
 * Keeps one policy behind a shared lock, handing out copies and swapping in new ones whole, with a
 * loader that feeds it from the store.
 */
#include "internal/pathpolicy/policy_holder.h"

#include <mutex>

namespace pathpolicy {

void PolicyHolder::Replace(const TrellanPolicy& policy) {
  TrellanPolicy copy = policy;  // copied before the lock: readers wait only for the swap
  std::unique_lock lock(mu_);
  p_ = std::move(copy);
}

TrellanPolicy PolicyHolder::Snapshot() const {
  std::shared_lock lock(mu_);
  // The returned copy is built before the lock is released, so no Replace can run midway.
  return p_;
}

std::vector<std::string> PolicyHolder::AllowedIOPaths() const {
  std::shared_lock lock(mu_);
  return p_.AllowedIOPaths;
}

base::Status LoadPolicyFromStore(PolicyHolder* holder, PolicyStore* store) {
  if (holder == nullptr || store == nullptr) return {};
  auto policy = store->ReadPolicy();
  if (!policy) return std::unexpected(policy.error());
  holder->Replace(*policy);
  return {};
}

}  // namespace pathpolicy
