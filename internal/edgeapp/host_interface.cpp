/*
 * Builds the trellan functions that an edge app's scripts call and carries the calls out.
 * RegisterFor makes the bindings for one app id; publish and graphql check their arguments,
 * convert script values to protobuf, wrap them in an envelope and enqueue the serialized bytes.
 * The trellan.log functions and EmitLog share one path, LogRecord. The state and config stores,
 * the SQL dispatcher and the connection registries decide at registration whether their functions
 * exist, so they must be set before RegisterFor; publisher, policy holder and command lookup are
 * checked when a function is called.
 */
#include "internal/edgeapp/host_interface.h"

#include <chrono>

#include "internal/edgeapp/exec/run.h"
#include "internal/connectors/common/delivery.h"
#include "internal/connectors/modbus/script.h"
#include "internal/connectors/snmp/script.h"
#include "internal/connectors/mqtt/script.h"
#include "internal/connectors/opcua/script.h"
#include "internal/edgeapp/json.h"
#include "internal/edgeapp/sql_query.h"
#include "internal/edgeapp/structpb.h"
#include "internal/edgeapp/time_text.h"
#include "internal/scripting/normalize.h"
#include "internal/scripting/pool.h"
#include "lua/core/script_error.h"
#include "lua/embed/adapters.h"
#include "lua/embed/edge_codecs.h"
#include "lua/embed/modules.h"
#include "tarnwick/trellan/v1/wire.pb.h"

namespace edgeapp {

namespace v1 = tarnwick::trellan::v1;
using lua::HostValue;
using OptAttrs = std::optional<std::map<std::string, HostValue>>;

namespace {

// Takes any script value as it came, functions included, so that a value
// the wire cannot carry fails in the conversion (softly) rather than in the
// argument adapter.
lua::Codec<HostValue> AnyValue() {
  lua::Codec<HostValue> c = lua::Dynamic();
  c.read = [](lua::Traversal&, const HostValue& v) -> base::Result<HostValue> { return v; };
  return c;
}

std::string Now() { return FormatRFC3339Nano(std::chrono::system_clock::now()); }

// For calls made with no app id, which would otherwise be sent or stored under an empty one.
base::Error Outside(const char* fn) { return lua::MakeSoftError(fmt::format("{} called outside a bundle handler", fn)); }

// An unknown level gives no local level, so LogRecord skips the local line but may still forward
// the record.
std::optional<base::LogLevel> LocalLevel(std::string_view level) {
  if (level == "debug") return base::LogLevel::kDebug;
  if (level == "info") return base::LogLevel::kInfo;
  if (level == "warning") return base::LogLevel::kWarn;
  if (level == "error") return base::LogLevel::kError;
  return std::nullopt;
}

// Scalars keep their type in the log line. The rest, null included, becomes JSON text, or debug
// text when it cannot be encoded.
base::LogValue ToLogValue(const HostValue& v) {
  using T = HostValue::Type;
  switch (v.type()) {
    case T::Boolean: return base::LogValue(v.AsBoolean());
    case T::Integer: return base::LogValue(v.AsInteger());
    case T::Float: return base::LogValue(v.AsFloat());
    case T::String: return base::LogValue(v.AsString());
    default: {
      auto text = EncodeJSON(v);
      return base::LogValue(text ? *text : lua::DebugText(v));
    }
  }
}

// Turns protobuf's false return into an error that names the message type, for both CloudBoundCall
// and CloudBoundCast.
template <class Envelope>
base::Result<std::string> Serialize(const Envelope& msg) {
  std::string out;
  if (!msg.SerializeToString(&out)) return base::Fail("proto: failed to serialize " + msg.GetTypeName());
  return out;
}

}  // namespace

base::Error Soft(const base::Error& err) { return connectors::Soft(err); }

// The result is a Struct, so a value that is not a map is wrapped under "value": 5 becomes
// {"value": 5}. Text that holds JSON is decoded first: the text {"a":1} becomes a map and the text
// null becomes no Struct, while hello stays text and is wrapped. Null gives an empty optional, and
// a value that cannot be converted gives the conversion's error.
base::Result<std::optional<google::protobuf::Struct>> LuaValueToStruct(const HostValue& value) {
  HostValue v = value;
  if (v.IsString() && !v.AsString().empty()) {
    // A look at the first character spares ordinary text a decoding attempt. Leading white space
    // is not skipped, so text that starts with it is taken as it stands.
    char c = v.AsString()[0];
    if (c == '"' || c == '-' || c == '[' || c == 'f' || c == 'n' || c == 't' || c == '{' || (c >= '0' && c <= '9')) {
      // Text that only starts like JSON, such as nope, fails to decode and is kept unchanged.
      if (auto decoded = DecodeJSON(v.AsString())) v = std::move(*decoded);
    }
  }
  if (v.IsNull()) return std::nullopt;
  if (v.IsMap()) {
    auto s = ToProtoStruct(v.AsMap());
    if (!s) return std::unexpected(s.error());
    return std::optional(std::move(*s));
  }
  auto inner = ToProtoValue(v);
  if (!inner) return std::unexpected(inner.error());
  google::protobuf::Struct s;
  (*s.mutable_fields())["value"] = std::move(*inner);
  return std::optional(std::move(s));
}

// Publisher, store and config store may be null. Without a publisher, publish and graphql fail
// softly and log records stay local; without a store or config store, the functions that need it
// are not registered.
Dispatcher::Dispatcher(std::shared_ptr<Publisher> publisher, std::shared_ptr<StateStore> store, base::Logger logger,
                       std::shared_ptr<ConfigStore> configStore)
    : publisher_(std::move(publisher)),
      store_(std::move(store)),
      logger_(std::move(logger)),
      configStore_(std::move(configStore)) {}

Dispatcher& Dispatcher::WithCommandLookup(CommandLookupFunc lookup) {
  commandLookup_ = std::move(lookup);
  return *this;
}

// RegisterFor looks at the registry once, while building the list; setting it afterwards adds
// nothing to bindings already handed out. The same goes for the SQL dispatcher and the other
// registries below.
Dispatcher& Dispatcher::WithMQTTRegistry(std::shared_ptr<mqtt::MQTTClientRegistry> registry) {
  mqttRegistry_ = std::move(registry);
  return *this;
}

// A snapshot is taken at each trellan.exec.run, so a policy replaced in the holder counts from the
// next call without registering again.
Dispatcher& Dispatcher::WithPolicyHolder(std::shared_ptr<pathpolicy::PolicyHolder> holder) {
  policyHolder_ = std::move(holder);
  return *this;
}

Dispatcher& Dispatcher::WithSQL(std::shared_ptr<SQLDispatcher> sql) {
  sql_ = std::move(sql);
  return *this;
}

Dispatcher& Dispatcher::WithModbusRegistry(std::shared_ptr<modbus::ModbusClientRegistry> registry) {
  modbusRegistry_ = std::move(registry);
  return *this;
}

Dispatcher& Dispatcher::WithOPCUARegistry(std::shared_ptr<opcuaconn::OPCUAClientRegistry> registry) {
  opcuaRegistry_ = std::move(registry);
  return *this;
}

Dispatcher& Dispatcher::WithSNMPRegistry(std::shared_ptr<snmp::SNMPClientRegistry> registry) {
  snmpRegistry_ = std::move(registry);
  return *this;
}

// Serves two independent outputs: the local log, governed by the logger's own level, and the
// publisher, governed by the app's threshold. It returns nothing and reports its failures through
// logger_, so a failed forward does not reach the caller.
void Dispatcher::LogRecord(const base::Context& ctx, const std::string& edgeAppID, const std::string& threshold,
                           const std::string& level, const std::string& message, const lua::HostMap& attrs) const {
  if (auto local = LocalLevel(level); local && logger_.Enabled(*local)) {
    base::LogAttrs line{{"source", "bundle"}, {"bundle", edgeAppID}};
    for (const auto& [k, v] : attrs) line.push_back({k, ToLogValue(v)});
    logger_.Log(*local, message, line);
  }
  // "off" silences forwarding, not the local line already written above.
  if (threshold == "off") return;
  // A line below the threshold costs no conversion or serialisation.
  if (!publisher_ || !Forwards(threshold, level)) return;
  v1::CloudBoundCall call;
  auto* env = call.mutable_edge_app_log();
  env->set_edge_app_id(edgeAppID);
  env->set_level(level);
  env->set_message(message);
  env->set_emitted_at(Now());
  // Without attributes the field stays unset. If they cannot be converted, the whole record is
  // given up rather than sent without them.
  if (!attrs.empty()) {
    auto s = ToProtoStruct(attrs);
    if (!s) {
      logger_.Warn("trellan.log attrs marshal failed", {{"bundle", edgeAppID}, {"error", s.error()}});
      return;
    }
    *env->mutable_attrs() = std::move(*s);
  }
  auto bytes = Serialize(call);
  if (!bytes) {
    logger_.Warn("trellan.log envelope marshal failed", {{"bundle", edgeAppID}, {"error", bytes.error()}});
    return;
  }
  if (auto st = publisher_->EnqueueWithPriority(ctx, kKindLog, *bytes, 1); !st) {
    logger_.Warn("trellan.log enqueue failed", {{"bundle", edgeAppID}, {"error", st.error()}});
  }
}

// Passes the line's own level as the threshold, so the app's configured one is not consulted, and
// uses a background context, so the end of a caller's context cannot cut the enqueue short.
void Dispatcher::EmitLog(const std::string& edgeAppID, const std::string& level, const std::string& message,
                         const lua::HostMap& attrs) {
  LogRecord(base::Context::Background(), edgeAppID, level, level, message, attrs);
}

// The functions keep a bare pointer to this dispatcher, which therefore has to outlive them; the
// id, the log level and the map of libraries are copied in. An empty id is accepted here: publish,
// graphql and the state functions then refuse when they are called.
std::vector<lua::Binding> Dispatcher::RegisterFor(const std::string& edgeAppID, const LogLevel& logLevel,
                                                  const std::map<std::string, lua::ProgramPtr>& libraries) const {
  using lua::Nil;
  using lua::Scalar;
  using Unit = std::monostate;
  std::vector<lua::Binding> out;
  const Dispatcher* self = this;
  const std::string id = edgeAppID;

  // 1. trellan.publish (topic, payload)
  out.push_back(lua::Async(lua::Function2With<std::string, HostValue, Unit>(
      "trellan.publish", Scalar<std::string>(), AnyValue(), Nil(),
      [self, id](const base::Context& ctx, std::string topic, HostValue payload) -> base::Result<Unit> {
        // The checks run from the script's own mistake to the host's set-up, so an empty topic is
        // reported even when there is no publisher.
        if (topic.empty()) return std::unexpected(lua::MakeSoftError("topic is required"));
        if (id.empty()) return std::unexpected(Outside("trellan.publish"));
        if (!self->publisher_) return std::unexpected(lua::MakeSoftError("publisher not configured"));
        auto s = LuaValueToStruct(payload);
        if (!s) return std::unexpected(Soft(s.error()));
        v1::CloudBoundCall call;
        auto* env = call.mutable_edge_app_event();
        env->set_edge_app_id(id);
        env->set_topic(topic);
        // A null payload, or the text null, leaves the field unset instead of sending an empty
        // Struct.
        if (*s) *env->mutable_payload() = std::move(**s);
        env->set_emitted_at(Now());
        auto bytes = Serialize(call);
        if (!bytes) return std::unexpected(Soft(bytes.error()));
        if (auto st = self->publisher_->EnqueueWithPriority(ctx, kKindEvent, *bytes, 1); !st) {
          return std::unexpected(Soft(st.error()));
        }
        return Unit{};
      })));

  // 2. trellan.graphql (operation, variables)
  out.push_back(lua::Async(lua::Function2With<std::string, OptAttrs, Unit>(
      "trellan.graphql", Scalar<std::string>(), lua::Optional(lua::StringMap(AnyValue())), Nil(),
      [self, id](const base::Context& ctx, std::string operation, OptAttrs variables) -> base::Result<Unit> {
        if (operation.empty()) return std::unexpected(lua::MakeSoftError("operation is required"));
        if (id.empty()) return std::unexpected(Outside("trellan.graphql"));
        if (!self->publisher_) return std::unexpected(lua::MakeSoftError("publisher not configured"));
        v1::CloudBoundCast cast;
        auto* env = cast.mutable_edge_app_graphql();
        env->set_edge_app_id(id);
        env->set_operation(operation);
        // Variables are already a map, so they skip LuaValueToStruct and its JSON decoding. When
        // they are left out the field stays unset; a given but empty map sends an empty Struct.
        if (variables) {
          auto s = ToProtoStruct(lua::HostMap(variables->begin(), variables->end()));
          if (!s) return std::unexpected(Soft(s.error()));
          *env->mutable_variables() = std::move(*s);
        }
        env->set_emitted_at(Now());
        auto bytes = Serialize(cast);
        if (!bytes) return std::unexpected(Soft(bytes.error()));
        if (auto st = self->publisher_->EnqueueWithPriority(ctx, kKindGraphQL, *bytes, 1); !st) {
          return std::unexpected(Soft(st.error()));
        }
        return Unit{};
      })));

  // 3. trellan.exec.run (name, options): a declared command, allowed by the
  // policy in force when the call starts.
  out.push_back(lua::Function2With<std::string, std::optional<lua::ExecLuaOptions>, lua::ExecResult>(
      "trellan.exec.run", Scalar<std::string>(), lua::Optional(lua::ExecOptionsCodec()), lua::ExecResultCodec(),
      [self, id](const base::Context& ctx, std::string name,
                 std::optional<lua::ExecLuaOptions> opts) -> base::Result<lua::ExecResult> {
        // Refusals are returned as a result with its error set, so the script can look at them
        // instead of meeting a raised error.
        lua::ExecResult refused;
        if (!self->policyHolder_ || !self->commandLookup_) {
          refused.error = "exec dispatcher not configured";
          return refused;
        }
        auto cmd = self->commandLookup_(id, name);
        if (!cmd) {
          refused.error = "unknown command: " + name;
          return refused;
        }
        exec::RunSettings settings;
        // An output file larger than a script may hold is skipped unread.
        settings.maxOutputFileBytes = static_cast<size_t>(scripting::kRunStringBytes);
        auto res = exec::RunExec(ctx, self->policyHolder_->Snapshot(), *cmd, exec::ParseExecOpts(opts), settings);
        // RunExec reports the end of the context inside its result. Here it is raised instead and
        // the result dropped; a time-out of the command alone still returns normally.
        if (auto err = ctx.Err()) return std::unexpected(*err);
        return res;
      }));

  // 4. trellan.loadLib (name): the app's compiled library of exactly that name.
  out.push_back(lua::ProgramLoader(
      "trellan.loadLib", [libraries](const base::Context&, std::string_view name) -> base::Result<lua::ProgramPtr> {
        // The match is by whole name, case included. The map was copied at registration, so later
        // changes to the caller's map do not show.
        if (auto it = libraries.find(std::string(name)); it != libraries.end()) return it->second;
        lua::ScriptError se;
        se.Kind = "moduleNotFound";
        se.Message = fmt::format("library not found: {}", name);
        // A script error of its own (not the loader's module-not-found
        // sentinel, which would read "module not found").
        return std::unexpected(se.ToError());
      }));

  // 5-8. trellan.log.debug/info/warning/error (message, attrs)
  for (const char* level : {"debug", "info", "warning", "error"}) {
    out.push_back(lua::Function2With<std::string, OptAttrs, Unit>(
        std::string("trellan.log.") + level, Scalar<std::string>(), lua::Optional(lua::StringMap(AnyValue())), Nil(),
        [self, id, logLevel, lvl = std::string(level)](const base::Context& ctx, std::string message,
                                                      OptAttrs attrs) -> base::Result<Unit> {
          lua::HostMap a;
          if (attrs) a.insert(attrs->begin(), attrs->end());
          // The outcome is success whatever LogRecord meets, so a record that cannot be forwarded
          // does not stop the script.
          self->LogRecord(ctx, id, logLevel, lvl, message, a);
          return Unit{};
        }));
  }

  // 9-11. trellan.state.get/set/delete
  if (store_) {
    using OptText = std::optional<std::string>;
    out.push_back(lua::FunctionResultsWith<std::string, OptText, OptText>(
        "trellan.state.get", Scalar<std::string>(), lua::Optional(Scalar<std::string>()),
        lua::Optional(Scalar<std::string>()),
        [self, id](const base::Context& ctx, std::string key) -> base::Result<std::pair<OptText, OptText>> {
          // Unlike set and delete, get reports its problems as a second result beside nil.
          if (id.empty()) return std::pair<OptText, OptText>{std::nullopt, "trellan.state.get called outside a bundle handler"};
          auto v = self->store_->Get(ctx, id, key);
          if (!v) {
            // An ended context is raised as an error; another store failure is turned into text
            // for the script to handle.
            if (auto err = ctx.Err()) return std::unexpected(*err);
            return std::pair<OptText, OptText>{std::nullopt, v.error().Text()};
          }
          return std::pair<OptText, OptText>{std::move(*v), std::nullopt};
        }));
    out.push_back(lua::Async(lua::Function2With<std::string, std::string, Unit>(
        "trellan.state.set", Scalar<std::string>(), Scalar<std::string>(), Nil(),
        [self, id](const base::Context& ctx, std::string key, std::string value) -> base::Result<Unit> {
          if (id.empty()) return std::unexpected(Outside("trellan.state.set"));
          if (auto st = self->store_->Set(ctx, id, key, value); !st) return std::unexpected(Soft(st.error()));
          return Unit{};
        })));
    out.push_back(lua::Async(lua::FunctionWith<std::string, Unit>(
        "trellan.state.delete", Scalar<std::string>(), Nil(),
        [self, id](const base::Context& ctx, std::string key) -> base::Result<Unit> {
          if (id.empty()) return std::unexpected(Outside("trellan.state.delete"));
          if (auto st = self->store_->Delete(ctx, id, key); !st) return std::unexpected(Soft(st.error()));
          return Unit{};
        })));
  }

  // 12-18. The field connections' functions, each kind's when its client
  // registry is set: trellan.mqtt.publish, trellan.opcua.write,
  // trellan.opcua.call, trellan.snmp.get, trellan.snmp.walk, then
  // trellan.modbus.read and trellan.modbus.write.
  if (mqttRegistry_) {
    for (auto& b : mqtt::MQTTBindings(mqttRegistry_, id)) out.push_back(std::move(b));
  }
  if (opcuaRegistry_) {
    for (auto& b : opcuaconn::OPCUABindings(opcuaRegistry_, id)) out.push_back(std::move(b));
  }
  if (snmpRegistry_) {
    for (auto& b : snmp::SNMPBindings(snmpRegistry_, id)) out.push_back(std::move(b));
  }
  if (modbusRegistry_) {
    for (auto& b : modbus::ModbusBindings(modbusRegistry_, id)) out.push_back(std::move(b));
  }

  // 19. trellan.sql.query (options)
  if (sql_) out.push_back(sql_->QueryFn(id));

  // 20. trellan.config.get (name, default)
  if (configStore_) {
    out.push_back(lua::Function2With<std::string, HostValue, HostValue>(
        "trellan.config.get", Scalar<std::string>(), lua::Dynamic(), lua::Dynamic(),
        [self, id](const base::Context&, std::string name, HostValue def) -> base::Result<HostValue> {
          // A failing lookup and a missing name both give the script its default. The failure is
          // also logged, since the script cannot tell the two apart.
          auto v = self->configStore_->Get(id, name);
          if (!v) {
            self->logger_.Warn("trellan.config.get failed", {{"bundle", id}, {"name", name}, {"error", v.error()}});
            return def;
          }
          if (!*v) return def;
          // Stored values are JSON-like already; normalizing keeps the
          // script-facing limits (depth, count, UTF-8) the same as for any
          // other host value.
          auto n = scripting::NormalizeValue(**v);
          // A stored value beyond the limits raises the error and does not fall back to the
          // default.
          if (!n) return std::unexpected(n.error());
          return std::move(*n);
        }));
  }
  return out;
}

}  // namespace edgeapp
