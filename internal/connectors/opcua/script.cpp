/*
 * Gives an app's Lua scripts two functions on its OPC UA endpoints: one writes a node's value, the
 * other calls a method and returns its outputs. Both take the same path: find the connected client
 * in the registry, parse the node ids, convert the Lua values, then make one request under a time
 * limit. What can be refused locally is refused before the server is asked, as a soft error with a
 * message.
 */
#include "internal/connectors/opcua/script.h"

#include "internal/connectors/common/delivery.h"
#include "internal/connectors/opcua/values.h"
#include "internal/opcua/nodeid.h"
#include "internal/opcua/status.h"
#include "lua/embed/host_call.h"

namespace opcuaconn {

using lua::HostValue;
using Unit = std::monostate;

namespace {

// Limit for one request. It is set on top of the run's own context, so whichever ends first ends
// the request.
constexpr std::chrono::seconds kCallLimit{5};

base::Error SoftText(std::string text) { return lua::MakeSoftError(std::move(text)); }

// Asked anew on every call, so a script gets the client registered at that moment, also after a
// reconnect has replaced it. A missing entry and a null one give the same message. The returned
// pointer keeps the client object alive during the request.
base::Result<std::shared_ptr<OPCUAClient>> Find(const std::shared_ptr<OPCUAClientRegistry>& reg,
                                                const std::string& appID, const std::string& endpoint) {
  if (!reg) return std::unexpected(SoftText("opcua registry not configured"));
  auto e = reg->Get(appID, endpoint);
  if (!e || !*e) return std::unexpected(SoftText("unknown opcua endpoint: " + endpoint));
  return *e;
}

}  // namespace

// The closures outlive this function and therefore capture registry and appID by value. A script
// passes only an endpoint name; the app id is fixed here, so the name is looked up among that
// app's endpoints.
std::vector<lua::Binding> OPCUABindings(std::shared_ptr<OPCUAClientRegistry> registry, std::string appID) {
  using lua::Scalar;
  std::vector<lua::Binding> out;
  out.push_back(lua::Async(lua::Function3With<std::string, std::string, HostValue, Unit>(
      "trellan.opcua.write", Scalar<std::string>(), Scalar<std::string>(), lua::Dynamic(), lua::Nil(),
      [registry, appID](const base::Context& ctx, std::string endpoint, std::string nodeID,
                        HostValue value) -> base::Result<Unit> {
        if (endpoint.empty()) return std::unexpected(SoftText("endpoint name is required"));
        if (nodeID.empty()) return std::unexpected(SoftText("node id is required"));
        auto client = Find(registry, appID, endpoint);
        if (!client) return std::unexpected(client.error());
        auto node = opcua::ParseNodeId(nodeID);
        if (!node) return std::unexpected(connectors::Soft(node.error()));
        // The variant's type follows from the Lua value alone; the type of the node on the server
        // is not consulted.
        auto variant = LuaToVariant(value);
        if (!variant) return std::unexpected(connectors::Soft(variant.error()));
        opcua::WriteRequest req;
        opcua::WriteValue wv;
        wv.node_id = std::move(*node);
        wv.attribute_id = opcua::kAttributeValue;
        wv.value.value = std::move(*variant);
        req.nodes_to_write.push_back(std::move(wv));
        auto [wctx, cancel] = base::WithTimeout(ctx, kCallLimit);
        auto resp = (*client)->Write(wctx, req);
        cancel();
        if (!resp) return std::unexpected(connectors::Soft(resp.error()));
        // One value was sent, so its status is results[0]; an empty list has to be ruled out
        // before that index is used.
        if (resp->results.empty()) return std::unexpected(SoftText("opcua write returned no results"));
        // The request may succeed while the write is refused: 0 is Good, and another code is
        // answered by its name.
        if (resp->results[0].code != 0) return std::unexpected(SoftText(opcua::StatusName(resp->results[0].code)));
        return Unit{};
      })));
  out.push_back(lua::Async(lua::VariadicFunction3With<std::string, std::string, std::string, HostValue, std::vector<HostValue>>(
      "trellan.opcua.call", Scalar<std::string>(), Scalar<std::string>(), Scalar<std::string>(), lua::Dynamic(),
      lua::Array(lua::Dynamic()),
      [registry, appID](const base::Context& ctx, std::string endpoint, std::string objectID, std::string methodID,
                        std::vector<HostValue> args) -> base::Result<std::vector<HostValue>> {
        if (endpoint.empty()) return std::unexpected(SoftText("endpoint name is required"));
        auto client = Find(registry, appID, endpoint);
        if (!client) return std::unexpected(client.error());
        opcua::CallMethodRequest req;
        auto object = opcua::ParseNodeId(objectID);
        if (!object) return std::unexpected(SoftText("object id: " + object.error().Text()));
        auto method = opcua::ParseNodeId(methodID);
        if (!method) return std::unexpected(SoftText("method id: " + method.error().Text()));
        req.object_id = std::move(*object);
        req.method_id = std::move(*method);
        // Arguments are counted from 1 in the message, as Lua does: a bad second one reads
        // "argument 2: ...". The first bad argument ends the call before anything is sent.
        for (size_t i = 0; i < args.size(); ++i) {
          auto v = LuaToVariant(args[i]);
          if (!v) return std::unexpected(SoftText(fmt::format("argument {}: {}", i + 1, v.error().Text())));
          req.input_arguments.push_back(std::move(*v));
        }
        auto [cctx, cancel] = base::WithTimeout(ctx, kCallLimit);
        auto res = (*client)->Call(cctx, req);
        cancel();
        if (!res) return std::unexpected(connectors::Soft(res.error()));
        // res holds an error when the request itself failed; this is the status of the method once
        // the server has answered.
        if (res->status.code != 0) return std::unexpected(SoftText(opcua::StatusName(res->status.code)));
        std::vector<HostValue> outputs;
        for (const auto& o : res->output_arguments) {
          auto h = NormalizeVariant(o);
          // One output that cannot be converted fails the whole call, with a wrapped error instead
          // of SoftText. The method has already been run by the server at this point.
          if (!h) return std::unexpected(base::Error::Wrap("trellan.opcua.call output", h.error()));
          outputs.push_back(std::move(*h));
        }
        return outputs;
      })));
  return out;
}

}  // namespace opcuaconn
