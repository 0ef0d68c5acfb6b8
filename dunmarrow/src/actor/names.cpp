// The named registry: names bound to PIDs, dropped when their actor stops.
#include "base/text.h"
#include "dunmarrow/src/actor/runtime_impl.h"

namespace dunmarrow::actor {

namespace {

using Steady = std::chrono::steady_clock;

// The first character must be a letter or digit, so "a-b" passes and "-ab" does not.
bool IsNameChar(char c, bool first) {
  bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '.' || c == '_' || c == '-'));
}

}  // namespace

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$, checked by hand: the whole text must
// match, so a trailing line break makes a name invalid.
base::Status ValidateRegistryName(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 128;
  for (size_t i = 0; ok && i < name.size(); ++i) ok = IsNameChar(name[i], i == 0);
  if (ok) return {};
  return std::unexpected(
      base::Error::WrapText(ErrRegistryNameInvalid().Text() + ": " + base::Quote(name), ErrRegistryNameInvalid()));
}

// The actor must exist and a PID must be settled before the name is checked. A failure in those
// first steps returns at once, without a metric or a registry event, while later failures and
// success report both.
base::Result<RegistryRegisterAck> Runtime::RegisterName(const std::string& actor_id, const std::string& name,
                                                        const std::string& ns_in) {
  const RegistryRegisterAck rejected{"register_rejected_duplicate", name, {}};
  if (!impl_->Lookup(actor_id)) return std::unexpected(ErrActorNotFound());
  const std::string ns = ns_in.empty() ? "default" : ns_in;
  PID pid;
  // The actor's current PID is reused only if it is in the requested namespace. With ns_in empty,
  // an actor whose current PID is in "default" keeps it, while asking for another namespace issues
  // a new PID.
  if (auto current = PIDForActor(actor_id); current && current->Namespace == ns) {
    pid = *current;
  } else {
    auto issued = IssuePID(ns, actor_id);
    if (!issued) return std::unexpected(issued.error());
    pid = *issued;
  }
  base::Status ok = ValidateRegistryName(name);
  if (ok) {
    // The duplicate check and the insert share one exclusive lock, so two callers cannot both
    // claim a name. An actor that registers a name it already holds is also refused.
    std::unique_lock lock(impl_->names_mu);
    if (impl_->names_by_name.contains(name)) {
      ok = std::unexpected(ErrRegistryDuplicateName());
    } else {
      // Both maps change together: UnregisterName relies on the actor's set mirroring the names
      // bound to it.
      impl_->names_by_name[name] = RegistryEntry{name, actor_id, pid, impl_->now()};
      impl_->names_by_actor[actor_id].insert(name);
    }
  }
  if (!ok) {
    impl_->metrics->ObserveRegistryOperation("register_rejected_duplicate");
    impl_->EmitRegistry("registry_register", name, actor_id, "register_rejected_duplicate", pid, ok.error().Text());
    return std::unexpected(ok.error());
  }
  impl_->metrics->ObserveRegistryOperation("register_success");
  impl_->EmitRegistry("registry_register", name, actor_id, "register_success", pid, "");
  // The cluster hook is optional and runs after names_mu is released. Its result is dropped, so
  // the local binding stands whatever it returns.
  if (impl_->cluster_register) (void)impl_->cluster_register(name, pid);
  return RegistryRegisterAck{"register_success", name, pid};
}

// Local names win: the cluster is asked only after a local miss. The entry is copied out under the
// shared lock, so it stays usable if the name is unregistered meanwhile.
RegistryLookupAck Runtime::LookupName(const std::string& name) {
  auto start = Steady::now();
  std::optional<RegistryEntry> entry;
  {
    std::shared_lock lock(impl_->names_mu);
    if (auto it = impl_->names_by_name.find(name); it != impl_->names_by_name.end()) entry = it->second;
  }
  // The measured time covers waiting for the lock and the local search, but not the cluster lookup
  // below.
  impl_->metrics->ObserveRegistryLookupLatency(name, Steady::now() - start);
  if (entry) {
    impl_->metrics->ObserveRegistryOperation("lookup_hit");
    impl_->EmitRegistry("registry_lookup", name, entry->actor_id, "lookup_hit", entry->pid, "");
    return {"lookup_hit", entry->name, entry->pid};
  }
  if (impl_->cluster_lookup) {
    // A cluster hit is not stored locally, so the next lookup of the name asks the cluster again.
    if (auto pid = impl_->cluster_lookup(name)) {
      impl_->metrics->ObserveRegistryOperation("lookup_hit");
      impl_->EmitRegistry("registry_lookup", name, pid->ActorID, "lookup_hit", *pid, "cluster");
      return {"lookup_hit", name, *pid};
    }
  }
  impl_->metrics->ObserveRegistryOperation("lookup_not_found");
  impl_->EmitRegistry("registry_lookup", name, "", "lookup_not_found", {}, ErrRegistryNameNotFound().Text());
  return {"lookup_not_found", name, {}};
}

// Only a locally held name can be removed. One that LookupName finds through the cluster alone
// yields "lookup_not_found" here, and the cluster hook is not called.
RegistryLookupAck Runtime::UnregisterName(const std::string& name) {
  std::optional<RegistryEntry> removed;
  {
    std::unique_lock lock(impl_->names_mu);
    if (auto it = impl_->names_by_name.find(name); it != impl_->names_by_name.end()) {
      // Moved out before the erase, because its actor_id is still needed to find the actor's set
      // and its PID for the reply.
      removed = std::move(it->second);
      impl_->names_by_name.erase(it);
      auto set = impl_->names_by_actor.find(removed->actor_id);
      if (set != impl_->names_by_actor.end()) {
        set->second.erase(name);
        if (set->second.empty()) impl_->names_by_actor.erase(set);
      }
    }
  }
  if (!removed) {
    impl_->metrics->ObserveRegistryOperation("lookup_not_found");
    impl_->EmitRegistry("registry_unregister", name, "", "lookup_not_found", {}, ErrRegistryNameNotFound().Text());
    return {"lookup_not_found", name, {}};
  }
  impl_->metrics->ObserveRegistryOperation("unregister_success");
  impl_->EmitRegistry("registry_unregister", name, removed->actor_id, "unregister_success", removed->pid, "");
  if (impl_->cluster_unregister) (void)impl_->cluster_unregister(name);
  return {"unregister_success", name, removed->pid};
}

}  // namespace dunmarrow::actor
