// One Modbus port of an edge app as a connection actor: its loop opens the
// client (again every 5 s while the device is away), registers it for the
// app's scripts, runs one poll task per (slave, poll group) and, when the
// port stops, unregisters and closes the client. Every poll becomes one
// event {port, slave, group, values, errors, timestamp} for the group's
// handler, called on the port's actor.
//
// Thread rules: StartModbusPort and StopModbusPort run on the supervisor's
// task; the rest runs on the port's own tasks.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "dunmarrow/src/actor/runtime.h"
#include "internal/connectors/common/delivery.h"
#include "internal/connectors/common/specs.h"
#include "internal/connectors/modbus/client.h"
#include "internal/connectors/modbus/locked_client.h"

namespace modbus {

// "edgeApp.modbus.<app id>.<port>".
std::string ModbusActorID(const std::string& appID, const std::string& port);

// tcp://host:port (502 when the port is 0; a host with a colon carries its
// own port), rtuovertcp://..., rtu://<serial path>.
base::Result<std::string> BuildModbusURL(const connectors::ModbusPortSpec& spec);
// The URL, the time-out (1000 ms when 0) and, for "rtu", the line settings.
base::Result<ClientConfig> BuildModbusClientConfig(const connectors::ModbusPortSpec& spec);

// The message from a poll task to its port's actor.
struct ModbusPollResult {
  std::string Slave;
  std::string Group;
  std::string Handler;
  lua::HostMap Values;
  lua::HostMap Errors;  // label -> error text
  std::chrono::system_clock::time_point Ts;
};

struct ModbusPortDeps {
  connectors::ConnectionHost host;
  std::shared_ptr<ModbusClientRegistry> registry;  // may be null
  std::chrono::milliseconds reopenEvery{5000};
};

// "startModbusPort: name is required", "create modbus port %q: %w".
base::Status StartModbusPort(dunmarrow::actor::Runtime& rt, ModbusPortDeps deps, const std::string& appID,
                             base::Logger logger, const connectors::ModbusPortSpec& spec);
base::Status StopModbusPort(dunmarrow::actor::Runtime& rt, const std::string& appID, const std::string& port);

}  // namespace modbus
