// compileBundle: an app's definition into its compiled form.
#include <set>

#include "base/text.h"
#include "internal/edgeapp/exec/commands.h"
#include "internal/connectors/modbus/validate.h"
#include "internal/connectors/mqtt/validate.h"
#include "internal/connectors/opcua/validate.h"
#include "internal/connectors/snmp/validate.h"
#include "internal/edgeapp/manager.h"

namespace edgeapp {

namespace {

// The connection validators, in the order MQTT, OPC UA, SNMP, Modbus.
base::Status ValidateConnections(const EdgeAppDefinition& def, const std::set<std::string>& handlers) {
  // The first failing validator ends the chain, so a definition with faults in both its MQTT and
  // its Modbus parts reports the MQTT one alone.
  if (auto st = mqtt::ValidateMQTTBrokers(def.MQTT, handlers); !st) return st;
  if (auto st = opcuaconn::ValidateOPCUAEndpoints(def.OPCUA, handlers); !st) return st;
  if (auto st = snmp::ValidateSNMPDevices(def.SNMP, handlers); !st) return st;
  return modbus::ValidateModbusPorts(def.Modbus, handlers);
}

// Commands (validateExecCommands) come with their own part of the runtime.
base::Status ValidateCommands(const EdgeAppDefinition& def) {
  return exec::ValidateExecCommands(def.Commands);
}

}  // namespace

// Returns null for an unknown name. Otherwise the pointer leads into the handlers map of this
// object, so it must not be used after the app is destroyed.
const CompiledHandler* CompiledEdgeApp::Handler(const std::string& name) const {
  auto it = handlers.find(name);
  return it == handlers.end() ? nullptr : &it->second;
}

// Fills a fresh object and returns at the first failure, so the caller gets either a complete app
// or an error, not a half-built one. The definition itself is left unchanged.
base::Result<CompiledApp> Manager::Compile(const EdgeAppDefinition& def) const {
  auto level = ParseLogLevel(def.LogLevel);
  if (!level) return std::unexpected(level.error());
  auto app = std::make_shared<CompiledEdgeApp>();
  app->ID = def.ID;
  app->Version = def.Version;
  app->Level = *level;
  app->Triggers = def.Triggers;
  app->MQTT = def.MQTT;
  app->OPCUA = def.OPCUA;
  app->SNMP = def.SNMP;
  app->Modbus = def.Modbus;
  app->HTTP = def.HTTP;
  app->Commands = def.Commands;

  // The second argument names the compiled chunk: library "util" of app "a1" becomes
  // "a1/lib/util", while a handler "tick" becomes "a1/tick".
  for (const auto& [name, source] : def.Libraries) {
    if (name.empty()) return base::Fail("library has empty name");
    auto p = runner_->Compile(source, fmt::format("{}/lib/{}", def.ID, name));
    if (!p) return base::FailWrap("library " + base::Quote(name), p.error());
    app->libraries.emplace(name, std::move(*p));
  }
  // Must be complete before the trigger, connection and route checks below, since they test
  // handler references against this set.
  std::set<std::string> handlerNames;
  for (const auto& [name, source] : def.Handlers) {
    auto p = runner_->Compile(source, fmt::format("{}/{}", def.ID, name));
    if (!p) return base::FailWrap("handler " + base::Quote(name), p.error());
    app->handlers.emplace(name, CompiledHandler{name, std::move(*p)});
    handlerNames.insert(name);
  }
  for (const auto& t : def.Triggers) {
    if (!handlerNames.contains(t.Handler)) {
      return base::Failf("trigger {} references unknown handler {}", base::Quote(t.Name), base::Quote(t.Handler));
    }
  }
  if (auto st = ValidateConnections(def, handlerNames); !st) return std::unexpected(st.error());
  if (auto st = ValidateHTTPRoutes(def.HTTP, handlerNames); !st) return std::unexpected(st.error());
  // Built from the app's own copy of the routes, not from def, which belongs to the caller, and
  // after the routes have passed validation.
  app->httpMatcher = HTTPMatcher::New(app->HTTP);
  if (auto st = ValidateCommands(def); !st) return std::unexpected(st.error());
  // An empty OnMessage is allowed and leaves onMessageProto at its default.
  if (!def.OnMessage.empty()) {
    auto p = runner_->Compile(def.OnMessage, fmt::format("{}/onMessage", def.ID));
    if (!p) return base::FailWrap("onMessage", p.error());
    app->onMessageProto = std::move(*p);
  }
  std::vector<lua::Binding> host;
  // Reads the ID, level and compiled libraries out of app, so those must be filled in first.
  // Without a dispatcher the list stays empty, but Prepare still runs and hostBindings is still
  // set.
  if (dispatcher_) host = dispatcher_->RegisterFor(app->ID, app->Level, app->libraries);
  app->hostBindings = runner_->Prepare(std::move(host));
  return CompiledApp(std::move(app));
}

}  // namespace edgeapp
