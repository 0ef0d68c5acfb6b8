/*
 * Turns the pushed protobuf messages for Modbus, MQTT, OPC UA and SNMP into plain spec values, one
 * function per connection kind. Each reads a const message and returns a spec with its own copies,
 * so the result does not depend on the message's lifetime. Optional scalars are copied only when
 * present and otherwise keep the spec's zero or empty default. Nothing is checked or corrected
 * here, so odd values pass through to the connectors.
 */
#include "internal/connectors/common/specs_from_proto.h"

namespace connectors {

namespace {

// A protobuf map has no presence of its own, so an empty one and one never sent look alike; both
// give nullopt. The copy is an ordered map, so iteration order no longer depends on protobuf's
// hashing.
std::optional<StringMap> CopyMapOrNone(const google::protobuf::Map<std::string, std::string>& m) {
  if (m.empty()) return std::nullopt;
  return StringMap(m.begin(), m.end());
}

// Without a scale on the wire Scale stays 0, which the spec reads as 1; a scale sent explicitly as
// 0 ends up the same.
ModbusReadSpec ModbusReadFromProto(const v1::ControllerConfigModbusRead& r) {
  ModbusReadSpec s;
  s.Label = r.label();
  s.Function = r.function();
  s.Address = r.address();
  s.Quantity = r.quantity();
  s.Type = r.type();
  if (r.has_byte_order()) s.ByteOrder = r.byte_order();
  if (r.has_word_order()) s.WordOrder = r.word_order();
  if (r.has_scale()) s.Scale = r.scale();
  return s;
}

}  // namespace

// Copies the fields of every transport that are present, without looking at which one is named: a
// tcp port sent with a serial path keeps both. TimeoutMs is left at its default of 0.
ModbusPortSpec ModbusPortFromProto(const v1::ControllerConfigModbusPort& p) {
  ModbusPortSpec s;
  s.Name = p.name();
  s.Transport = p.transport();
  if (p.has_host()) s.Host = p.host();
  if (p.has_port()) s.Port = p.port();
  if (p.has_serial_path()) s.SerialPath = p.serial_path();
  if (p.has_baud_rate()) s.BaudRate = p.baud_rate();
  if (p.has_parity()) s.Parity = p.parity();
  if (p.has_stop_bits()) s.StopBits = p.stop_bits();
  if (p.has_data_bits()) s.DataBits = p.data_bits();
  // Slaves, their poll groups and the reads in them keep the order of the wire. Each level is
  // filled completely before it is moved into its parent, as the local is not to be used after the
  // move.
  for (const auto& slave : p.slaves()) {
    ModbusSlaveSpec sl;
    sl.Name = slave.name();
    sl.UnitID = slave.unit_id();
    for (const auto& g : slave.poll_groups()) {
      ModbusPollGroupSpec pg;
      pg.Name = g.name();
      pg.IntervalMs = g.interval_ms();
      pg.Handler = g.handler();
      for (const auto& r : g.reads()) pg.Reads.push_back(ModbusReadFromProto(r));
      sl.PollGroups.push_back(std::move(pg));
    }
    s.Slaves.push_back(std::move(sl));
  }
  return s;
}

MQTTBrokerSpec MQTTBrokerFromProto(const v1::ControllerConfigMQTTBroker& b) {
  MQTTBrokerSpec s;
  s.Name = b.name();
  s.URL = b.url();
  if (b.has_client_id()) s.ClientID = b.client_id();
  if (b.has_username()) s.Username = b.username();
  if (b.has_password()) s.Password = b.password();
  if (b.has_keepalive_seconds()) s.KeepaliveSeconds = b.keepalive_seconds();
  if (b.has_qos()) s.QoS = b.qos();
  // The presence of the message decides, not its content: an empty tls message still gives an
  // engaged TLS with empty texts, which differs from no TLS at all.
  if (b.has_tls()) {
    const auto& t = b.tls();
    MQTTTLSSpec tls;
    tls.CACertPEM = t.ca_cert_pem();
    if (t.has_client_cert_pem()) tls.ClientCertPEM = t.client_cert_pem();
    if (t.has_client_key_pem()) tls.ClientKeyPEM = t.client_key_pem();
    // Read without a presence check; protobuf's getter gives false when the field was not set.
    tls.InsecureSkipVerify = t.insecure_skip_verify();
    s.TLS = std::move(tls);
  }
  // As with TLS, an empty will message still yields a will, with QoS 0 and Retain false.
  if (b.has_will()) {
    const auto& w = b.will();
    MQTTWillSpec will;
    will.Topic = w.topic();
    if (w.has_payload()) will.Payload = w.payload();
    if (w.has_qos()) will.QoS = w.qos();
    if (w.has_retain()) will.Retain = w.retain();
    s.Will = std::move(will);
  }
  s.Subscriptions = CopyMapOrNone(b.subscriptions());
  return s;
}

// Auth and security are set independently of each other, each only when its message is present.
OPCUAEndpointSpec OPCUAEndpointFromProto(const v1::ControllerConfigOPCUAEndpoint& e) {
  OPCUAEndpointSpec s;
  s.Name = e.name();
  s.Endpoint = e.endpoint();
  if (e.has_auth()) {
    OPCUAAuthSpec a;
    a.Mode = e.auth().mode();
    if (e.auth().has_username()) a.Username = e.auth().username();
    if (e.auth().has_password()) a.Password = e.auth().password();
    s.Auth = std::move(a);
  }
  if (e.has_security()) {
    const auto& w = e.security();
    OPCUASecuritySpec sec;
    sec.Policy = w.policy();
    sec.Mode = w.mode();
    if (w.has_client_cert_pem()) sec.ClientCertPEM = w.client_cert_pem();
    if (w.has_client_key_pem()) sec.ClientKeyPEM = w.client_key_pem();
    s.Security = std::move(sec);
  }
  if (e.has_reconnect_interval_ms()) s.ReconnectIntervalMS = e.reconnect_interval_ms();
  // Subscriptions go straight into the map rather than through CopyMapOrNone, since their values
  // need converting and an empty map is a valid result here. Keys of a protobuf map are unique, so
  // emplace never meets an existing node.
  for (const auto& [node, sub] : e.subscriptions()) {
    OPCUASubscriptionSpec ss;
    ss.Handler = sub.handler();
    if (sub.has_sampling_ms()) ss.SamplingMS = sub.sampling_ms();
    // The queue size keeps its 32 bits, read as an unsigned number.
    if (sub.has_queue_size()) ss.QueueSize = static_cast<uint32_t>(sub.queue_size());
    s.Subscriptions.emplace(node, std::move(ss));
  }
  return s;
}

SNMPDeviceSpec SNMPDeviceFromProto(const v1::ControllerConfigSNMPDevice& d) {
  SNMPDeviceSpec s;
  s.Name = d.name();
  s.Host = d.host();
  if (d.has_port()) s.Port = d.port();
  s.Version = d.version();
  if (d.has_community()) s.Community = d.community();
  // Depends only on the v3 message being present; Version is not consulted, so a spec can carry V3
  // beside any version text.
  if (d.has_v3()) {
    const auto& w = d.v3();
    SNMPV3Spec v3;
    v3.User = w.user();
    if (w.has_auth_protocol()) v3.AuthProtocol = w.auth_protocol();
    if (w.has_auth_key()) v3.AuthKey = w.auth_key();
    if (w.has_priv_protocol()) v3.PrivProtocol = w.priv_protocol();
    if (w.has_priv_key()) v3.PrivKey = w.priv_key();
    if (w.has_context_name()) v3.ContextName = w.context_name();
    s.V3 = std::move(v3);
  }
  if (d.has_timeout_ms()) s.TimeoutMs = d.timeout_ms();
  if (d.has_retries()) s.Retries = d.retries();
  for (const auto& g : d.poll_groups()) {
    SNMPPollGroupSpec pg;
    pg.Name = g.name();
    pg.IntervalMs = g.interval_ms();
    // The two maps are judged separately: a group with OIDs but no walk prefixes gets a filled
    // OIDs and a nullopt WalkPrefixes.
    pg.OIDs = CopyMapOrNone(g.oids());
    pg.WalkPrefixes = CopyMapOrNone(g.walk_prefixes());
    pg.Handler = g.handler();
    s.PollGroups.push_back(std::move(pg));
  }
  return s;
}

}  // namespace connectors
