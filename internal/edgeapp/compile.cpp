// compileBundle: an app's definition into its compiled form.
#include <set>

#include "base/text.h"
#include "internal/edgeapp/exec/commands.h"
#include "internal/connectors/modbus/validate.h"
#include "internal/connectors/mqtt/validate.h"
#include "internal/connectors/opcua/validate.h"
#include "internal/edgeapp/manager.h"

namespace edgeapp {

namespace {

// Trigger kinds whose actors exist in this build; an app declaring one of
// the known kinds that is not here fails compilation naming the kind. Kinds
// that are not known at all pass, and the supervisor skips them.
const std::set<std::string, std::less<>>& BuiltTriggerKinds() {
  static const std::set<std::string, std::less<>> kinds = {};
  return kinds;
}
bool KnownTriggerKind(std::string_view k) {
  return k == "cron" || k == "tail" || k == "fileCreated" || k == "fileDeleted";
}

// The connection validators, in the order MQTT, OPC UA, SNMP, Modbus. A
// kind whose connector is not part of this build fails the app naming it.
base::Status ValidateConnections(const EdgeAppDefinition& def, const std::set<std::string>& handlers) {
  if (auto st = mqtt::ValidateMQTTBrokers(def.MQTT, handlers); !st) return st;
  if (auto st = opcuaconn::ValidateOPCUAEndpoints(def.OPCUA, handlers); !st) return st;
  if (!def.SNMP.empty()) return base::Failf("snmp device {}: snmp connections are not supported yet", base::Quote(def.SNMP[0].Name));
  return modbus::ValidateModbusPorts(def.Modbus, handlers);
}

// HTTP routes (validateHTTPRoutes and the route matcher) and commands
// (validateExecCommands) come with their own parts of the runtime.
base::Status ValidateRoutesAndCommands(const EdgeAppDefinition& def, const std::set<std::string>& handlers) {
  (void)handlers;
  if (!def.HTTP.empty()) {
    return base::Failf("http route {} {}: http routes are not supported yet", def.HTTP[0].Method, base::Quote(def.HTTP[0].Path));
  }
  return exec::ValidateExecCommands(def.Commands);
}

}  // namespace

const CompiledHandler* CompiledEdgeApp::Handler(const std::string& name) const {
  auto it = handlers.find(name);
  return it == handlers.end() ? nullptr : &it->second;
}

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

  for (const auto& [name, source] : def.Libraries) {
    if (name.empty()) return base::Fail("library has empty name");
    auto p = runner_->Compile(source, fmt::format("{}/lib/{}", def.ID, name));
    if (!p) return base::FailWrap("library " + base::Quote(name), p.error());
    app->libraries.emplace(name, std::move(*p));
  }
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
    if (KnownTriggerKind(t.Kind) && !BuiltTriggerKinds().contains(t.Kind)) {
      return base::Failf("trigger {}: {} triggers are not supported yet", base::Quote(t.Name), t.Kind);
    }
  }
  if (auto st = ValidateConnections(def, handlerNames); !st) return std::unexpected(st.error());
  if (auto st = ValidateRoutesAndCommands(def, handlerNames); !st) return std::unexpected(st.error());
  if (!def.OnMessage.empty()) {
    auto p = runner_->Compile(def.OnMessage, fmt::format("{}/onMessage", def.ID));
    if (!p) return base::FailWrap("onMessage", p.error());
    app->onMessageProto = std::move(*p);
  }
  if (dispatcher_) app->hostBindings = dispatcher_->RegisterFor(app->ID, app->Level, app->libraries);
  return CompiledApp(std::move(app));
}

}  // namespace edgeapp
