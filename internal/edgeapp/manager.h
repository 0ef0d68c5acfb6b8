// The registry of the compiled edge apps of the process. Every push carries
// the complete desired set; Reconcile compiles what is new or changed, keeps
// what is unchanged, drops what is gone or broken, stores each compiled
// app's configuration values and says which apps started, restarted,
// stopped or failed, so the supervisor can stop and start their triggers
// and connections. Invoke and InvokeMessage run one handler or exported
// function of an app on a fresh engine.
//
// Thread rules: Reconcile runs only on the supervisor's task and holds the
// write lock while it compiles; lookups and invocations take the read lock
// only to read the app map and then use the immutable compiled app without
// a lock, so a running invocation never blocks a reconciliation and
// completes with the version it started with. Setters are called only at
// start-up, before any of this.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "internal/connectors/common/invoker.h"
#include "internal/connectors/modbus/locked_client.h"
#include "internal/connectors/snmp/locked_client.h"
#include "internal/connectors/mqtt/broker.h"
#include "internal/connectors/opcua/endpoint.h"
#include "internal/edgeapp/config_store.h"
#include "internal/edgeapp/health.h"
#include "internal/edgeapp/host_interface.h"
#include "internal/edgeapp/log_level.h"
#include "internal/edgeapp/model.h"
#include "internal/edgeapp/routes/route_spec.h"
#include "internal/edgeapp/script_runner.h"

namespace edgeapp {

struct CompiledHandler {
  std::string name;
  lua::ProgramPtr proto;
};

// An edge app after compilation: immutable once built, shared by every
// invocation that looks it up.
struct CompiledEdgeApp {
  std::string ID;
  std::string Version;
  LogLevel Level;
  std::vector<TriggerSpec> Triggers;
  std::vector<connectors::MQTTBrokerSpec> MQTT;
  std::vector<connectors::OPCUAEndpointSpec> OPCUA;
  std::vector<connectors::SNMPDeviceSpec> SNMP;
  std::vector<connectors::ModbusPortSpec> Modbus;
  std::vector<HTTPRouteSpec> HTTP;
  std::vector<ExecCommandSpec> Commands;
  std::map<std::string, lua::ProgramPtr> libraries;
  std::map<std::string, CompiledHandler> handlers;
  lua::ProgramPtr onMessageProto;  // null without a message script
  // The app's trellan host interface, built once at compilation and filed
  // by the runner with its shared bindings: the bindings hold nothing of a
  // run (only the app's id, level, libraries and the process-wide
  // Dispatcher), so every run shares them.
  PreparedBindingsPtr hostBindings;
  std::shared_ptr<const HTTPMatcher> httpMatcher;  // null without routes

  const CompiledHandler* Handler(const std::string& name) const;
};
using CompiledApp = std::shared_ptr<const CompiledEdgeApp>;

struct ReconcileResult {
  std::vector<CompiledApp> Started;
  std::vector<CompiledApp> Restarted;
  std::vector<std::string> Stopped;
  std::vector<std::string> Failed;
};

class Manager final : public connectors::Invoker, public HealthSource {
 public:
  // dispatcher may be null: runs then get no trellan functions.
  Manager(std::shared_ptr<ScriptRunner> runner, std::shared_ptr<Dispatcher> dispatcher, base::Logger logger);

  Manager& WithConfigStore(std::shared_ptr<ConfigStore> store);
  const std::shared_ptr<ConfigStore>& configStore() const { return configStore_; }
  // The field connections' client registries, shared with the Dispatcher;
  // null when unset.
  Manager& WithMQTTRegistry(std::shared_ptr<mqtt::MQTTClientRegistry> registry);
  const std::shared_ptr<mqtt::MQTTClientRegistry>& MQTTRegistry() const { return mqttRegistry_; }
  Manager& WithModbusRegistry(std::shared_ptr<modbus::ModbusClientRegistry> registry);
  const std::shared_ptr<modbus::ModbusClientRegistry>& ModbusRegistry() const { return modbusRegistry_; }
  Manager& WithOPCUARegistry(std::shared_ptr<opcuaconn::OPCUAClientRegistry> registry);
  const std::shared_ptr<opcuaconn::OPCUAClientRegistry>& OPCUARegistry() const { return opcuaRegistry_; }
  Manager& WithSNMPRegistry(std::shared_ptr<snmp::SNMPClientRegistry> registry);
  const std::shared_ptr<snmp::SNMPClientRegistry>& SNMPRegistry() const { return snmpRegistry_; }
  const std::shared_ptr<Dispatcher>& dispatcher() const { return dispatcher_; }
  const base::Logger& logger() const { return logger_; }

  ReconcileResult Reconcile(std::vector<EdgeAppDefinition> desired);

  CompiledApp Get(const std::string& edgeAppID) const;
  // The first command of that name in the app's declared order.
  std::optional<ExecCommandSpec> LookupCommand(const std::string& edgeAppID, const std::string& name) const;

  // The route of a request: kNotFound when the app is unknown or has no routes.
  MatchResult MatchHTTPRoute(const std::string& edgeAppID, std::string_view method, std::string_view path) const;

  // Runs one handler: "bundle not found: %s", "handler not found: %s/%s",
  // else the script runner's outcome unchanged. Logs nothing.
  base::Result<lua::HostValue> Invoke(const base::Context& ctx, const std::string& edgeAppID,
                                      const std::string& handler, std::string_view paramsJSON,
                                      const lua::HostMap* extraGlobals = nullptr) override;
  // Runs one exported function of the app's message script: "bundle not
  // found: %s", "bundle has no message handler: %s".
  base::Result<lua::HostValue> InvokeMessage(const base::Context& ctx, const std::string& edgeAppID,
                                             const std::string& function, std::string_view paramsJSON);

  // Marks (or clears) the app as having failed to start some trigger or
  // connection; called by the supervisor after each app's starts.
  void RecordTriggerStart(const std::string& edgeAppID, bool failed);

  // The facts of the last reconciliation, for the health view.
  struct Health {
    size_t compiled = 0;
    std::vector<std::string> failedIDs;
    std::chrono::system_clock::time_point lastReconciledAt{};
    std::vector<std::string> triggerStartFailedIDs;
  };
  Health HealthFacts() const;
  // The same, bounded for the status report.
  edgeapp::HealthSnapshot HealthSnapshot() const override;

  // compileBundle: exposed for tests; the first error ends compilation.
  base::Result<CompiledApp> Compile(const EdgeAppDefinition& def) const;

 private:

  std::shared_ptr<ScriptRunner> runner_;
  std::shared_ptr<Dispatcher> dispatcher_;
  base::Logger logger_;
  std::shared_ptr<ConfigStore> configStore_;
  std::shared_ptr<modbus::ModbusClientRegistry> modbusRegistry_;
  std::shared_ptr<mqtt::MQTTClientRegistry> mqttRegistry_;
  std::shared_ptr<opcuaconn::OPCUAClientRegistry> opcuaRegistry_;
  std::shared_ptr<snmp::SNMPClientRegistry> snmpRegistry_;

  mutable std::shared_mutex mu_;
  std::map<std::string, CompiledApp> bundles_;                  // guarded by mu_
  std::chrono::system_clock::time_point lastReconciledAt_{};   // guarded by mu_
  std::vector<std::string> failedIDs_;                          // guarded by mu_
  std::map<std::string, bool> triggerStartFailed_;              // guarded by mu_
};

// Parameters as the "params" table: empty text gives no entries; a JSON
// object its members (tolerant rules, numbers as floats); anything else the
// single entry "_raw" holding the whole text.
lua::HostMap ParamsToMap(std::string_view paramsJSON);

}  // namespace edgeapp
