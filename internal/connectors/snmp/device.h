// One SNMP device of an edge app as a connection actor: its loop builds the
// client, opens its session (again every 5 s while that fails, the platform
// told once per streak; a v3 session whose requests fail is opened afresh
// the same way, locked_client.h), registers it for the app's scripts, runs
// one poll task per poll group and, when the device stops, unregisters and
// closes it. Every poll becomes one event {device, group, values, walks, errors,
// timestamp} for the group's handler, called on the device's actor.
//
// Thread rules: StartSNMPDevice and StopSNMPDevice run on the supervisor's
// task; the rest runs on the device's own tasks.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "dunmarrow/src/actor/runtime.h"
#include "internal/connectors/common/delivery.h"
#include "internal/connectors/common/specs.h"
#include "internal/connectors/snmp/client.h"
#include "internal/connectors/snmp/locked_client.h"

namespace snmp {

// "edgeApp.snmp.<app id>.<device>".
std::string SNMPActorID(const std::string& appID, const std::string& device);

// Host and port: "host:port" with a 16-bit decimal port wins over port;
// otherwise host whole (an IPv6 address without brackets too) with port,
// or 161 when it is 0.
struct SNMPTarget {
  std::string Host;
  int64_t Port = 161;
};
SNMPTarget SplitSNMPHostPort(const std::string& host, int64_t port);

// Target, time-out (2000 ms when 0), retries (3 when 0), version and
// credentials; "unknown v3 auth protocol %q" and the like.
base::Result<ClientConfig> BuildSNMPClientConfig(const connectors::SNMPDeviceSpec& spec);

struct SNMPWalkPair {
  std::string OID;
  lua::HostValue Value;
};

// The message from a poll task to its device's actor.
struct SNMPPollResult {
  std::string Group;
  std::string Handler;
  lua::HostMap OIDValues;
  std::map<std::string, std::vector<SNMPWalkPair>> WalkValues;
  lua::HostMap Errors;  // label -> error text
  std::chrono::system_clock::time_point Ts;
};

// One poll of a group over client: one GET of all its OIDs (matched to the
// labels by position), then each walk.
SNMPPollResult PollSNMPGroup(SNMPClient& client, const connectors::SNMPPollGroupSpec& group);

// The handler's event for a poll of device.
lua::HostMap SNMPEvent(const std::string& device, const SNMPPollResult& r);

struct SNMPDeviceDeps {
  connectors::ConnectionHost host;
  std::shared_ptr<SNMPClientRegistry> registry;  // may be null
  std::chrono::milliseconds reopenEvery{5000};
};

// "startSNMPDevice: name is required", "create snmp device %q: %w".
base::Status StartSNMPDevice(dunmarrow::actor::Runtime& rt, SNMPDeviceDeps deps, const std::string& appID,
                             base::Logger logger, const connectors::SNMPDeviceSpec& spec);
base::Status StopSNMPDevice(dunmarrow::actor::Runtime& rt, const std::string& appID, const std::string& device);

}  // namespace snmp
