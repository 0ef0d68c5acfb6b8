// The edge-app model the runtime works on: one pushed app with its
// triggers, commands, HTTP routes and connections, and the pushed policy.
// Plain values owned by whoever holds them; nothing shares storage with the
// wire message they were made from (from_proto.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/connectors/common/specs.h"
#include "internal/pathpolicy/policy_holder.h"
#include "lua/embed/host_value.h"

namespace edgeapp {

using StringMap = std::map<std::string, std::string>;
// An app's configuration values: null, booleans, 64-bit floats, texts,
// lists and maps of them.
using ConfigMap = lua::HostMap;

// "cron", "fileCreated", "fileDeleted", "tail"; any other text passes
// conversion and compilation and is skipped when triggers start.
using TriggerKind = std::string;

struct TriggerSpec {
  TriggerKind Kind;
  std::string Name;
  std::string Handler;
  std::string Schedule;
  std::string Path;
  std::string Pattern;
  bool operator==(const TriggerSpec&) const = default;
};

struct ExecCommandSpec {
  std::string Name;
  std::string Path;
  std::vector<std::string> Args;
  StringMap Env;
  int64_t TimeoutMs = 0;
  int64_t MaxStdoutBytes = 0;  // 0: the command runner's default cap
  int64_t MaxStderrBytes = 0;
  std::vector<std::string> Outputs;
  bool operator==(const ExecCommandSpec&) const = default;
};

struct RouteAuth {
  std::string Mode;  // "", "none", "basic", "bearer" or whatever was pushed
  std::vector<std::string> Credentials;
  bool operator==(const RouteAuth&) const = default;
};

struct HTTPRouteSpec {
  std::string Method;
  std::string Path;
  std::string Handler;
  RouteAuth Auth;
  int64_t MaxBodyBytes = 0;
  int64_t TimeoutMs = 0;
  bool operator==(const HTTPRouteSpec&) const = default;
};

// The pushed policy; the empty policy allows nothing. The path layer owns
// the type, since the policy holder below everything else holds it.
using TrellanPolicy = pathpolicy::TrellanPolicy;

struct EdgeAppDefinition {
  std::string ID;
  std::string Version;  // compared byte for byte by reconciliation
  std::string LogLevel;
  std::vector<TriggerSpec> Triggers;
  std::vector<connectors::MQTTBrokerSpec> MQTT;
  std::vector<connectors::OPCUAEndpointSpec> OPCUA;
  std::vector<connectors::SNMPDeviceSpec> SNMP;
  std::vector<connectors::ModbusPortSpec> Modbus;
  std::vector<HTTPRouteSpec> HTTP;
  std::vector<ExecCommandSpec> Commands;
  std::string OnMessage;
  std::optional<ConfigMap> Config;  // absent when the wire has none
  StringMap Handlers;
  StringMap Libraries;
};

}  // namespace edgeapp
