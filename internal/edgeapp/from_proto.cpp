/*
 * Turns a protobuf configuration push into the plain edge-app model, field by field.
 * FromProtoConfigUpdate walks the apps in wire order, EdgeAppFromProto fills one definition with
 * the small converters here and those of the connectors, and the policy comes last. Optional wire
 * fields are copied only when present, so an absent one keeps the model's default. Route auth is
 * the one place where the content of a value decides what is copied.
 */
#include "internal/edgeapp/from_proto.h"

#include "internal/connectors/common/specs_from_proto.h"
#include "internal/edgeapp/structpb.h"

namespace edgeapp {

namespace {

StringMap CopyStringMap(const google::protobuf::Map<std::string, std::string>& m) {
  return StringMap(m.begin(), m.end());
}

std::vector<std::string> CopyList(const google::protobuf::RepeatedPtrField<std::string>& l) {
  return std::vector<std::string>(l.begin(), l.end());
}

TriggerSpec TriggerFromProto(const v1::ControllerConfigTrigger& t) {
  TriggerSpec s;
  s.Kind = t.kind();
  s.Name = t.name();
  s.Handler = t.handler();
  if (t.has_schedule()) s.Schedule = t.schedule();
  if (t.has_path()) s.Path = t.path();
  if (t.has_pattern()) s.Pattern = t.pattern();
  return s;
}

// working_directory and max_stdout_bytes are not carried: the model has no
// working folder, and a zero cap means the runner's default.
ExecCommandSpec ExecCommandFromProto(const v1::ControllerConfigExecCommand& c) {
  ExecCommandSpec s;
  s.Name = c.name();
  s.Path = c.path();
  s.Args = CopyList(c.args());
  s.Outputs = CopyList(c.output_files());
  s.Env = CopyStringMap(c.env());
  if (c.has_timeout_ms()) s.TimeoutMs = c.timeout_ms();
  return s;
}

}  // namespace

// Auth keeps three states apart: no auth message leaves the model's default mode, an empty or
// "none" mode becomes "none", and another mode is kept as text.
HTTPRouteSpec HTTPRouteFromProto(const v1::ControllerConfigHTTPRoute& r) {
  HTTPRouteSpec s;
  s.Method = r.method();
  s.Path = r.path();
  s.Handler = r.handler();
  if (r.has_max_body_bytes()) s.MaxBodyBytes = r.max_body_bytes();
  if (r.has_timeout_ms()) s.TimeoutMs = r.timeout_ms();
  if (r.has_auth()) {
    const std::string& mode = r.auth().mode();
    if (mode.empty() || mode == "none") {
      s.Auth.Mode = "none";
    } else if (mode == "basic") {
      s.Auth.Mode = mode;
      // Only the list that belongs to the mode is copied; bearer tokens sent along with "basic"
      // are dropped.
      s.Auth.Credentials = CopyList(r.auth().basic_credentials());
    } else if (mode == "bearer") {
      s.Auth.Mode = mode;
      s.Auth.Credentials = CopyList(r.auth().bearer_tokens());
    } else {
      // The match is exact, so "Basic" lands here: the mode is passed on unchanged but without
      // credentials.
      s.Auth.Mode = mode;
    }
  }
  return s;
}

EdgeAppDefinition EdgeAppFromProto(const v1::ControllerConfigEdgeApp& a) {
  EdgeAppDefinition d;
  d.ID = a.id();
  d.Version = a.version();
  if (a.has_log_level()) d.LogLevel = a.log_level();
  if (a.has_on_message()) d.OnMessage = a.on_message();
  // Config stays unset when the push has none, which differs from a present but empty one.
  if (a.has_config()) d.Config = FromProtoStruct(a.config());
  d.Handlers = CopyStringMap(a.handlers());
  d.Libraries = CopyStringMap(a.libraries());
  for (const auto& t : a.triggers()) d.Triggers.push_back(TriggerFromProto(t));
  for (const auto& b : a.mqtt()) d.MQTT.push_back(connectors::MQTTBrokerFromProto(b));
  for (const auto& e : a.opcua()) d.OPCUA.push_back(connectors::OPCUAEndpointFromProto(e));
  for (const auto& s : a.snmp()) d.SNMP.push_back(connectors::SNMPDeviceFromProto(s));
  for (const auto& m : a.modbus()) d.Modbus.push_back(connectors::ModbusPortFromProto(m));
  for (const auto& c : a.commands()) d.Commands.push_back(ExecCommandFromProto(c));
  for (const auto& r : a.http()) d.HTTP.push_back(HTTPRouteFromProto(r));
  return d;
}

ConfigUpdate FromProtoConfigUpdate(const v1::ControllerConfigUpdate* update) {
  ConfigUpdate out;
  if (update == nullptr) return out;
  out.Apps.reserve(update->edge_apps_size());
  for (const auto& a : update->edge_apps()) out.Apps.push_back(EdgeAppFromProto(a));
  // Presence matters: a policy with empty lists is passed on as one that allows nothing, while an
  // absent policy leaves Policy unset.
  if (update->has_policy()) {
    TrellanPolicy p;
    p.AllowedIOPaths = CopyList(update->policy().allowed_io_paths());
    p.AllowedExecBinaries = CopyList(update->policy().allowed_exec_binaries());
    out.Policy = std::move(p);
  }
  return out;
}

}  // namespace edgeapp
