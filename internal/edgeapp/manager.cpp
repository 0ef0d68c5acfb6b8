/*
 * Keeps the compiled apps by id and serves lookups and runs from that table. Reconcile builds the
 * next table beside the current one, compares the two to sort apps into its result lists, and
 * swaps them at the end. Get hands out a shared pointer, and the command, route and invocation
 * methods work on that pointer after the lock is released. Reconcile also leaves the failed ids
 * and the time of the push for the health methods, while RecordTriggerStart adds start failures in
 * between.
 */
#include "internal/edgeapp/manager.h"

#include <mutex>

#include "internal/edgeapp/config_refs.h"
#include "internal/edgeapp/json.h"
#include "lua/embed/codec.h"

namespace edgeapp {

Manager::Manager(std::shared_ptr<ScriptRunner> runner, std::shared_ptr<Dispatcher> dispatcher, base::Logger logger)
    : runner_(std::move(runner)), dispatcher_(std::move(dispatcher)), logger_(std::move(logger)) {}

// Takes no lock, so a call made while Reconcile runs would race with its reads of configStore_.
Manager& Manager::WithConfigStore(std::shared_ptr<ConfigStore> store) {
  configStore_ = std::move(store);
  return *this;
}

Manager& Manager::WithMQTTRegistry(std::shared_ptr<mqtt::MQTTClientRegistry> registry) {
  mqttRegistry_ = std::move(registry);
  return *this;
}

Manager& Manager::WithModbusRegistry(std::shared_ptr<modbus::ModbusClientRegistry> registry) {
  modbusRegistry_ = std::move(registry);
  return *this;
}

Manager& Manager::WithOPCUARegistry(std::shared_ptr<opcuaconn::OPCUAClientRegistry> registry) {
  opcuaRegistry_ = std::move(registry);
  return *this;
}

Manager& Manager::WithSNMPRegistry(std::shared_ptr<snmp::SNMPClientRegistry> registry) {
  snmpRegistry_ = std::move(registry);
  return *this;
}

ReconcileResult Manager::Reconcile(std::vector<EdgeAppDefinition> desiredList) {
  std::unique_lock lock(mu_);
  // Keyed by id, so each app is handled once and the result lists come out in id order.
  std::map<std::string, EdgeAppDefinition> desired;
  for (auto& def : desiredList) {
    if (def.ID.empty()) {
      logger_.Warn("bundle reconcile: skipping bundle with empty id");
      continue;
    }
    desired.insert_or_assign(def.ID, std::move(def));  // the later of two wins
  }

  ReconcileResult result;
  std::map<std::string, CompiledApp> next;
  for (auto& [id, def] : desired) {
    auto running = bundles_.find(id);
    // Only the version text decides: new source or config under an unchanged version is ignored.
    // The kept app appears in no result list, and its stored values are not written again.
    if (running != bundles_.end() && running->second->Version == def.Version) {
      next.emplace(id, running->second);
      continue;
    }
    // Runs ahead of Compile, so an app with an unresolvable reference fails before it is compiled
    // or its values are stored.
    if (auto st = ResolveConfigRefsInBundle(def); !st) {
      logger_.Error("bundle config ref resolution failed", {{"bundle", id}, {"error", st.error()}});
      result.Failed.push_back(id);
      continue;
    }
    auto compiled = Compile(def);
    if (!compiled) {
      logger_.Error("bundle compile failed", {{"bundle", id}, {"version", def.Version}, {"error", compiled.error()}});
      result.Failed.push_back(id);
      continue;
    }
    // Values are written only once the app has compiled, so a broken version leaves the earlier
    // values in place. A failed write fails the app too, although it compiled.
    if (configStore_) {
      if (auto st = configStore_->WriteEdgeApp(id, def.Config.value_or(ConfigMap{})); !st) {
        logger_.Error("bundle config write failed", {{"bundle", id}, {"error", st.error()}});
        result.Failed.push_back(id);
        continue;
      }
    }
    // running still refers to the old table. An app that failed on the last push has no entry
    // there, so its recovery counts as Started, not Restarted.
    next.emplace(id, *compiled);
    (running != bundles_.end() ? result.Restarted : result.Started).push_back(*compiled);
  }
  // A failed removal is only logged; the app still leaves the table.
  auto removeValues = [&](const std::string& id) {
    if (!configStore_) return;
    if (auto st = configStore_->RemoveEdgeApp(id); !st) {
      logger_.Warn("bundle config remove failed", {{"bundle", id}, {"error", st.error()}});
    }
  };
  // An app that was running but failed in this push is still desired, so its id is reported in
  // Failed and not in Stopped, and its values stay.
  for (const auto& [id, app] : bundles_) {
    if (desired.contains(id)) continue;
    result.Stopped.push_back(id);
    removeValues(id);
  }
  // An app that failed last time holds no running entry, but its stored
  // values were kept for its next attempt: they go when it leaves the set.
  for (const auto& id : failedIDs_) {
    // Ids in bundles_ were dealt with by the loop above, which is why the old table must still be
    // in place here.
    if (!desired.contains(id) && !bundles_.contains(id)) removeValues(id);
  }
  // Swapped in only after both loops have read the old table. A replaced app lives on until the
  // last invocation holding its pointer ends.
  bundles_ = std::move(next);
  lastReconciledAt_ = std::chrono::system_clock::now();
  failedIDs_ = result.Failed;
  // Flags go for apps that left or failed; a kept or restarted app holds its flag until
  // RecordTriggerStart clears it.
  std::erase_if(triggerStartFailed_, [&](const auto& kv) { return !bundles_.contains(kv.first); });
  logger_.Info("bundles reconciled", {{"started", result.Started.size()},
                                      {"restarted", result.Restarted.size()},
                                      {"stopped", result.Stopped.size()},
                                      {"failed", result.Failed.size()},
                                      {"total", bundles_.size()}});
  return result;
}

CompiledApp Manager::Get(const std::string& edgeAppID) const {
  std::shared_lock lock(mu_);
  auto it = bundles_.find(edgeAppID);
  return it == bundles_.end() ? nullptr : it->second;
}

std::optional<ExecCommandSpec> Manager::LookupCommand(const std::string& edgeAppID, const std::string& name) const {
  CompiledApp app = Get(edgeAppID);
  if (!app) return std::nullopt;
  for (const auto& c : app->Commands) {
    // Returned as a copy, since app may be the last owner of the compiled app when this method
    // returns.
    if (c.Name == name) return c;
  }
  return std::nullopt;
}

void Manager::RecordTriggerStart(const std::string& edgeAppID, bool failed) {
  std::unique_lock lock(mu_);
  if (failed) {
    triggerStartFailed_[edgeAppID] = true;
  } else {
    triggerStartFailed_.erase(edgeAppID);
  }
}

Manager::Health Manager::HealthFacts() const {
  // One lock covers all the facts, so the count, the failed ids and the time belong to the same
  // reconciliation.
  std::shared_lock lock(mu_);
  Health h;
  h.compiled = bundles_.size();
  h.failedIDs = failedIDs_;
  h.lastReconciledAt = lastReconciledAt_;
  for (const auto& [id, flag] : triggerStartFailed_) {
    if (flag) h.triggerStartFailedIDs.push_back(id);
  }
  return h;
}

edgeapp::HealthSnapshot Manager::HealthSnapshot() const {
  const Health h = HealthFacts();
  return BoundedSnapshot(h.compiled, h.failedIDs, h.lastReconciledAt, h.triggerStartFailedIDs);
}

lua::HostMap ParamsToMap(std::string_view paramsJSON) {
  if (paramsJSON.empty()) return {};
  auto v = DecodeJSON(paramsJSON);
  // JSON null is handled apart so that it gives no entries instead of a "_raw" entry. A decoding
  // error is not reported: "{" ends up as _raw = "{".
  if (v && v->IsNull()) return {};
  if (v && v->IsMap()) return v->AsMap();
  return lua::HostMap{{"_raw", lua::HostValue(std::string(paramsJSON))}};
}


MatchResult Manager::MatchHTTPRoute(const std::string& edgeAppID, std::string_view method,
                                   std::string_view path) const {
  CompiledApp app = Get(edgeAppID);
  if (!app || !app->httpMatcher) return MatchResult{};
  return app->httpMatcher->Match(method, path);
}

base::Result<lua::HostValue> Manager::Invoke(const base::Context& ctx, const std::string& edgeAppID,
                                             const std::string& handler, std::string_view paramsJSON,
                                             const lua::HostMap* extraGlobals) {
  CompiledApp app = Get(edgeAppID);
  if (!app) return base::Failf("bundle not found: {}", edgeAppID);
  const CompiledHandler* h = app->Handler(handler);
  if (!h) return base::Failf("handler not found: {}/{}", edgeAppID, handler);
  // The order sets who wins: the empty "exports" is a default that extraGlobals may replace, while
  // "params" is assigned last, so an extra global of that name never hides the request's own
  // parameters.
  lua::HostMap globals{{"exports", lua::HostValue(lua::HostMap{})}};
  if (extraGlobals) {
    for (const auto& [k, v] : *extraGlobals) globals.insert_or_assign(k, v);
  }
  globals.insert_or_assign("params", lua::HostValue(ParamsToMap(paramsJSON)));
  // The local app pointer keeps the program and bindings alive for the whole run, even if a push
  // replaces the app meanwhile.
  return runner_->Run(ctx, h->proto, app->hostBindings, std::move(globals));
}

base::Result<lua::HostValue> Manager::InvokeMessage(const base::Context& ctx, const std::string& edgeAppID,
                                                    const std::string& function, std::string_view paramsJSON) {
  CompiledApp app = Get(edgeAppID);
  if (!app) return base::Failf("bundle not found: {}", edgeAppID);
  if (!app->onMessageProto) return base::Failf("bundle has no message handler: {}", edgeAppID);
  // Built once and used twice: as the global the script sees while it loads, and as the argument
  // of the called function.
  lua::HostValue params(ParamsToMap(paramsJSON));
  // One environment for the call: the app's prepared host functions, then
  // "params" beside the "exports" table, built together.
  lua::HostMap globals{{"params", params}};
  return runner_->CallExport(ctx, app->onMessageProto, app->hostBindings, std::move(globals), "exports", function,
                             params);
}

}  // namespace edgeapp
