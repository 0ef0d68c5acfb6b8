/*
 * Builds the two Lua bindings through which one app's scripts read SNMP devices. A call passes its
 * checks in a fixed order: argument text, lookup under the captured app ID, state of the context,
 * then the request. Refusals by these checks and by the device are made soft errors, while the
 * context's error and a value ScriptValue refuses are passed on as they are. Both lambdas hold
 * their own reference to the registry, so it lives as long as the bindings do.
 */
#include "internal/connectors/snmp/script.h"

#include "internal/connectors/common/delivery.h"
#include "internal/connectors/snmp/values.h"
#include "lua/embed/host_call.h"

namespace snmp {

using lua::HostValue;

namespace {

base::Error SoftText(std::string text) { return lua::MakeSoftError(std::move(text)); }

// The key is app ID and device name together, so another app's device gives the same text as one
// that does not exist. An empty lookup and a null client are both refused, which lets callers
// dereference the result.
base::Result<std::shared_ptr<SNMPClient>> Find(const std::shared_ptr<SNMPClientRegistry>& reg,
                                               const std::string& appID, const std::string& device) {
  if (!reg) return std::unexpected(SoftText("snmp registry not configured"));
  auto e = reg->Get(appID, device);
  if (!e || !*e) return std::unexpected(SoftText("unknown snmp device: " + device));
  return *e;
}

}  // namespace

std::vector<lua::Binding> SNMPBindings(std::shared_ptr<SNMPClientRegistry> registry, std::string appID) {
  using lua::Scalar;
  std::vector<lua::Binding> out;
  // Neither function adds a time limit: the device's time-out and retries
  // bound each request, and a request in progress runs to its end.
  out.push_back(lua::Async(lua::Function2With<std::string, std::string, HostValue>(
      "trellan.snmp.get", Scalar<std::string>(), Scalar<std::string>(), lua::Dynamic(),
      [registry, appID](const base::Context& ctx, std::string device, std::string oid) -> base::Result<HostValue> {
        if (device.empty()) return std::unexpected(SoftText("device name is required"));
        if (oid.empty()) return std::unexpected(SoftText("oid is required"));
        auto client = Find(registry, appID, device);
        if (!client) return std::unexpected(client.error());
        // Checked last before the request, and not wrapped as soft, so an ended run is not
        // mistaken for a device failure.
        if (auto err = ctx.Err()) return std::unexpected(*err);
        auto resp = (*client)->Get({oid});
        if (!resp) return std::unexpected(connectors::Soft(resp.error()));
        // Must come before VarBinds[0] is read below.
        if (resp->VarBinds.empty()) return std::unexpected(SoftText("snmp get returned no varbinds"));
        // An error status (genErr and the like) leaves a NULL in the varbind:
        // it is the answer's word, not a value.
        if (resp->ErrorStatus != 0) return std::unexpected(SoftText(ErrorStatusWord(resp->ErrorStatus)));
        const Value& v = resp->VarBinds[0].Val;
        // Caught before conversion, which would turn an exception into null and so report success.
        if (const auto* ex = std::get_if<Exception>(&v)) return std::unexpected(SoftText(std::string(ExceptionWord(*ex))));
        return ScriptValue(v);
      })));
  out.push_back(lua::Async(lua::Function2With<std::string, std::string, HostValue>(
      "trellan.snmp.walk", Scalar<std::string>(), Scalar<std::string>(), lua::Dynamic(),
      [registry, appID](const base::Context& ctx, std::string device, std::string prefix) -> base::Result<HostValue> {
        if (device.empty()) return std::unexpected(SoftText("device name is required"));
        if (prefix.empty()) return std::unexpected(SoftText("oid prefix is required"));
        auto client = Find(registry, appID, device);
        if (!client) return std::unexpected(client.error());
        if (auto err = ctx.Err()) return std::unexpected(*err);
        auto walked = (*client)->BulkWalkAll(prefix);
        if (!walked) return std::unexpected(connectors::Soft(walked.error()));
        lua::HostList list;
        list.reserve(walked->size());
        for (const auto& vb : *walked) {
          auto v = ScriptValue(vb.Val);
          // One value that cannot be converted fails the whole walk; no partial list is returned.
          if (!v) return std::unexpected(v.error());
          list.push_back(lua::HostMap{{"oid", vb.OID}, {"value", std::move(*v)}});
        }
        return HostValue(std::move(list));
      })));
  return out;
}

}  // namespace snmp
