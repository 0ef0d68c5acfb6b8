// The client registry of one connection kind: the live client of each
// connection, under (app id, connection name), through which the app's
// script functions reach it. An app's inner map exists only while it holds
// at least one entry.
//
// Thread rules: safe for concurrent use; Register and Unregister take the
// write lock, Get the read lock. Entries are copied out, so a caller keeps
// what it got while the connection goes away.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace connectors {

template <class Entry>
class ClientRegistry {
 public:
  void Register(const std::string& appID, const std::string& name, Entry entry) {
    std::unique_lock lock(mu_);
    apps_[appID][name] = std::move(entry);
  }

  void Unregister(const std::string& appID, const std::string& name) {
    UnregisterIf(appID, name, [](const Entry&) { return true; });
  }

  // Removes the entry only when keep(entry) says it is the caller's own, so
  // a connection that ends late never removes a newer one of the same name.
  template <class Pred>
  void UnregisterIf(const std::string& appID, const std::string& name, Pred own) {
    std::unique_lock lock(mu_);
    auto app = apps_.find(appID);
    if (app == apps_.end()) return;
    auto it = app->second.find(name);
    if (it == app->second.end() || !own(it->second)) return;
    app->second.erase(it);
    if (app->second.empty()) apps_.erase(app);
  }

  std::optional<Entry> Get(const std::string& appID, const std::string& name) const {
    std::shared_lock lock(mu_);
    auto app = apps_.find(appID);
    if (app == apps_.end()) return std::nullopt;
    auto it = app->second.find(name);
    if (it == app->second.end()) return std::nullopt;
    return it->second;
  }

  size_t AppCount() const {
    std::shared_lock lock(mu_);
    return apps_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, Entry>> apps_;  // guarded by mu_
};

}  // namespace connectors
