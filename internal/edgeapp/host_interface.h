// The `trellan` host interface of edge-app scripts: the Dispatcher builds,
// for every handler run of an app, the host functions that run sees
// (publishing, GraphQL, log lines, state, configuration values, libraries,
// and the functions of commands, SQL and field connections), each bound to
// the app's id and log level. It also writes log records on behalf of apps
// from host code (EmitLog).
//
// One Dispatcher per process. Its setters are called only during start-up,
// before any handler runs; afterwards it is read without locks from any
// task. The bindings RegisterFor returns hold nothing of a run: the Manager
// builds them once per compiled app and every run of that app shares them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "base/log.h"
#include "internal/connectors/common/invoker.h"
#include "internal/connectors/modbus/locked_client.h"
#include "internal/connectors/mqtt/broker.h"
#include "internal/connectors/opcua/endpoint.h"
#include "internal/connectors/snmp/locked_client.h"
#include "internal/edgeapp/config_store.h"
#include "internal/edgeapp/log_level.h"
#include "internal/edgeapp/model.h"
#include "internal/edgeapp/publisher.h"
#include "internal/edgeapp/state_store.h"
#include "lua/core/function.h"
#include "lua/frontend/program.h"

namespace edgeapp {

class SQLDispatcher;

// The command lookup that trellan.exec.run reads: the first command of that
// name in the app's declared order.
using CommandLookupFunc = std::function<std::optional<ExecCommandSpec>(const std::string& edgeAppID,
                                                                       const std::string& name)>;

class Dispatcher final : public connectors::LogEmitter {
 public:
  // Any of the three may be null: no publisher makes publish and graphql
  // fail softly; no state store or configuration store leaves their
  // functions out.
  Dispatcher(std::shared_ptr<Publisher> publisher, std::shared_ptr<StateStore> store, base::Logger logger,
             std::shared_ptr<ConfigStore> configStore);

  Dispatcher& WithCommandLookup(CommandLookupFunc lookup);
  const CommandLookupFunc& CommandLookup() const { return commandLookup_; }
  // The policy trellan.exec.run reads its allowed programs from.
  Dispatcher& WithPolicyHolder(std::shared_ptr<pathpolicy::PolicyHolder> holder);
  // Where trellan.sql.query runs; without it the function is left out.
  Dispatcher& WithSQL(std::shared_ptr<SQLDispatcher> sql);
  // The field connections' client registries: each one set adds its kind's
  // script functions to every run.
  Dispatcher& WithMQTTRegistry(std::shared_ptr<mqtt::MQTTClientRegistry> registry);
  Dispatcher& WithModbusRegistry(std::shared_ptr<modbus::ModbusClientRegistry> registry);
  Dispatcher& WithOPCUARegistry(std::shared_ptr<opcuaconn::OPCUAClientRegistry> registry);
  Dispatcher& WithSNMPRegistry(std::shared_ptr<snmp::SNMPClientRegistry> registry);

  // The whole host interface for one run of one app, in registration order.
  // A binding that cannot be built carries its own error, which surfaces
  // when the run's environment is built.
  std::vector<lua::Binding> RegisterFor(const std::string& edgeAppID, const LogLevel& logLevel,
                                        const std::map<std::string, lua::ProgramPtr>& libraries) const;

  // A log record for the app from host code, forwarded for every level
  // but "off" whatever the app's own threshold.
  void EmitLog(const std::string& edgeAppID, const std::string& level, const std::string& message,
               const lua::HostMap& attrs) override;

  // The log record of the four log functions and EmitLog: a local line,
  // then forwarding when the level passes the threshold.
  void LogRecord(const base::Context& ctx, const std::string& edgeAppID, const std::string& threshold,
                 const std::string& level, const std::string& message, const lua::HostMap& attrs) const;

  const base::Logger& logger() const { return logger_; }

 private:
  std::shared_ptr<Publisher> publisher_;
  std::shared_ptr<StateStore> store_;
  base::Logger logger_;
  std::shared_ptr<ConfigStore> configStore_;
  CommandLookupFunc commandLookup_;
  std::shared_ptr<pathpolicy::PolicyHolder> policyHolder_;
  std::shared_ptr<SQLDispatcher> sql_;
  std::shared_ptr<modbus::ModbusClientRegistry> modbusRegistry_;
  std::shared_ptr<mqtt::MQTTClientRegistry> mqttRegistry_;
  std::shared_ptr<opcuaconn::OPCUAClientRegistry> opcuaRegistry_;
  std::shared_ptr<snmp::SNMPClientRegistry> snmpRegistry_;
};

// The error mapping of the asynchronous host functions: the end of a
// context stays as it is (raised); any other error becomes a soft error
// (false and the message for the script).
base::Error Soft(const base::Error& err);

// The payload of trellan.publish as a Struct: a text that begins like JSON
// is decoded first; nil gives none; a map gives itself; anything else the
// single key "value".
base::Result<std::optional<google::protobuf::Struct>> LuaValueToStruct(const lua::HostValue& value);

}  // namespace edgeapp
