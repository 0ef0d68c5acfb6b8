// The connection specs an edge app declares: Modbus ports, MQTT brokers,
// OPC UA endpoints and SNMP devices, as plain values. They are made from the
// pushed configuration without any judgement (specs_from_proto.h); each
// connector validates its own kind and applies its defaults when it starts.
//
// A zero field means "absent on the wire": the consumer's default applies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace connectors {

using StringMap = std::map<std::string, std::string>;

// ---- Modbus ----
struct ModbusReadSpec {
  std::string Label;
  std::string Function;
  int64_t Address = 0;
  int64_t Quantity = 0;
  std::string Type;
  std::string ByteOrder;
  std::string WordOrder;
  double Scale = 0;  // 0 means 1
  bool operator==(const ModbusReadSpec&) const = default;
};

struct ModbusPollGroupSpec {
  std::string Name;
  int64_t IntervalMs = 0;
  std::vector<ModbusReadSpec> Reads;
  std::string Handler;
  bool operator==(const ModbusPollGroupSpec&) const = default;
};

struct ModbusSlaveSpec {
  std::string Name;
  int64_t UnitID = 0;
  std::vector<ModbusPollGroupSpec> PollGroups;
  bool operator==(const ModbusSlaveSpec&) const = default;
};

struct ModbusPortSpec {
  std::string Name;
  std::string Transport;  // "tcp", "rtu" or "rtuovertcp"
  std::string Host;
  int64_t Port = 0;
  std::string SerialPath;
  int64_t BaudRate = 0;
  std::string Parity;
  int64_t StopBits = 0;
  int64_t DataBits = 0;
  int64_t TimeoutMs = 0;  // the wire has no such field: always 0 from a push
  std::vector<ModbusSlaveSpec> Slaves;
  bool operator==(const ModbusPortSpec&) const = default;
};

// ---- MQTT ----
struct MQTTTLSSpec {
  std::string CACertPEM;
  std::string ClientCertPEM;
  std::string ClientKeyPEM;
  bool InsecureSkipVerify = false;
  bool operator==(const MQTTTLSSpec&) const = default;
};

struct MQTTWillSpec {
  std::string Topic;
  std::string Payload;
  int64_t QoS = 0;
  bool Retain = false;
  bool operator==(const MQTTWillSpec&) const = default;
};

struct MQTTBrokerSpec {
  std::string Name;
  std::string URL;
  std::string ClientID;
  std::string Username;
  std::string Password;
  int64_t KeepaliveSeconds = 0;
  int64_t QoS = 0;
  std::optional<MQTTTLSSpec> TLS;
  std::optional<MQTTWillSpec> Will;
  // topic filter -> handler name; absent when the wire map is empty.
  std::optional<StringMap> Subscriptions;
  bool operator==(const MQTTBrokerSpec&) const = default;
};

// ---- OPC UA ----
struct OPCUAAuthSpec {
  std::string Mode;
  std::string Username;
  std::string Password;
  bool operator==(const OPCUAAuthSpec&) const = default;
};

struct OPCUASecuritySpec {
  std::string Policy;
  std::string Mode;
  std::string ClientCertPEM;
  std::string ClientKeyPEM;
  bool operator==(const OPCUASecuritySpec&) const = default;
};

struct OPCUASubscriptionSpec {
  std::string Handler;
  int64_t SamplingMS = 0;
  uint32_t QueueSize = 0;
  bool operator==(const OPCUASubscriptionSpec&) const = default;
};

struct OPCUAEndpointSpec {
  std::string Name;
  std::string Endpoint;
  std::optional<OPCUAAuthSpec> Auth;
  std::optional<OPCUASecuritySpec> Security;
  int64_t ReconnectIntervalMS = 0;
  // node id -> subscription; always present, empty when the wire has none.
  std::map<std::string, OPCUASubscriptionSpec> Subscriptions;
  bool operator==(const OPCUAEndpointSpec&) const = default;
};

// ---- SNMP ----
struct SNMPV3Spec {
  std::string User;
  std::string AuthProtocol;
  std::string AuthKey;
  std::string PrivProtocol;
  std::string PrivKey;
  std::string ContextName;
  bool operator==(const SNMPV3Spec&) const = default;
};

struct SNMPPollGroupSpec {
  std::string Name;
  int64_t IntervalMs = 0;
  std::optional<StringMap> OIDs;          // absent when the wire map is empty
  std::optional<StringMap> WalkPrefixes;  // likewise
  std::string Handler;
  bool operator==(const SNMPPollGroupSpec&) const = default;
};

struct SNMPDeviceSpec {
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string Version;
  std::string Community;
  std::optional<SNMPV3Spec> V3;
  int64_t TimeoutMs = 0;
  int64_t Retries = 0;
  std::vector<SNMPPollGroupSpec> PollGroups;
  bool operator==(const SNMPDeviceSpec&) const = default;
};

}  // namespace connectors
