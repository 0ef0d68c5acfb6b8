/*
 * Holds configuration values and the policy in memory, and converts the policy to and from its
 * JSON form. One reader-writer lock covers both the value maps and the policy: reads share it,
 * writes take it alone. Values are copied in and out, so callers hold no references into the
 * guarded data. The JSON functions work on their arguments alone and need no lock.
 */
#include "internal/edgeapp/config_store.h"

#include <mutex>

#include "internal/edgeapp/json.h"

namespace edgeapp {

base::Result<std::optional<lua::HostValue>> MemoryConfigStore::Get(const std::string& edgeAppID,
                                                                   const std::string& name) {
  std::shared_lock lock(mu_);
  auto app = bundles_.find(edgeAppID);
  if (app == bundles_.end()) return std::nullopt;
  auto it = app->second.find(name);
  // An unknown app and an unknown name both count as a successful read without a value, not as an
  // error.
  if (it == app->second.end()) return std::nullopt;
  // The copy is made before the lock is released, so a concurrent write cannot change it halfway.
  return it->second;
}

base::Status MemoryConfigStore::WriteEdgeApp(const std::string& edgeAppID, const ConfigMap& values) {
  if (edgeAppID.empty()) return base::Fail("edgeAppID is required");
  std::unique_lock lock(mu_);
  // Values are replaced, not merged: writing {b} over {a, b} drops a. An empty map erases the
  // entry, so no app is kept with an empty one.
  if (values.empty()) {
    bundles_.erase(edgeAppID);
  } else {
    bundles_[edgeAppID] = values;
  }
  return {};
}

base::Status MemoryConfigStore::RemoveEdgeApp(const std::string& edgeAppID) {
  std::unique_lock lock(mu_);
  // Erasing an unknown app does nothing and still succeeds.
  bundles_.erase(edgeAppID);
  return {};
}

base::Status MemoryConfigStore::WritePolicy(const TrellanPolicy& policy) {
  std::unique_lock lock(mu_);
  policy_ = policy;
  return {};
}

base::Result<TrellanPolicy> MemoryConfigStore::ReadPolicy() {
  std::shared_lock lock(mu_);
  return policy_;
}

namespace {

void AppendList(std::string& out, const std::vector<std::string>& l) {
  out.push_back('[');
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out.push_back(',');
    AppendJSONText(out, l[i]);
  }
  out.push_back(']');
}

base::Result<std::vector<std::string>> ListMember(const lua::HostMap& m, const char* key) {
  std::vector<std::string> out;
  auto it = m.find(key);
  // A member that is absent or null gives an empty list. One element that is not a string fails
  // the whole list.
  if (it == m.end() || it->second.IsNull()) return out;
  if (!it->second.IsList()) {
    return base::Failf("json: cannot unmarshal {} into field {} of type []string", lua::HostTypeName(it->second), key);
  }
  for (const auto& e : it->second.AsList()) {
    if (!e.IsString()) {
      return base::Failf("json: cannot unmarshal {} into field {} of type string", lua::HostTypeName(e), key);
    }
    out.push_back(e.AsString());
  }
  return out;
}

}  // namespace

std::string PolicyToJSON(const TrellanPolicy& p) {
  std::string out = "{";
  if (!p.AllowedIOPaths.empty()) {
    out += "\"allowedIoPaths\":";
    AppendList(out, p.AllowedIOPaths);
  }
  if (!p.AllowedExecBinaries.empty()) {
    // A length above 1 means that something follows the opening brace, so a comma is due. An empty
    // policy comes out as {}.
    if (out.size() > 1) out.push_back(',');
    out += "\"allowedExecBinaries\":";
    AppendList(out, p.AllowedExecBinaries);
  }
  out.push_back('}');
  return out;
}

base::Result<TrellanPolicy> PolicyFromValue(const lua::HostValue& v) {
  TrellanPolicy p;
  // Null reads as the empty policy, while any other value that is not a map fails.
  if (v.IsNull()) return p;
  if (!v.IsMap()) return base::Failf("json: cannot unmarshal {} into a policy", lua::HostTypeName(v));
  auto io = ListMember(v.AsMap(), "allowedIoPaths");
  if (!io) return std::unexpected(io.error());
  auto ex = ListMember(v.AsMap(), "allowedExecBinaries");
  if (!ex) return std::unexpected(ex.error());
  p.AllowedIOPaths = std::move(*io);
  p.AllowedExecBinaries = std::move(*ex);
  return p;
}

}  // namespace edgeapp
