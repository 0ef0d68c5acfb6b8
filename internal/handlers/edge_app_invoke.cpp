/*
 * Turns an invoke request into a call on the edge-app runtime and its result into a response. The
 * params go from Struct to JSON text, the invoker runs the function, and the returned value goes
 * back to a Struct. Each stage that can fail adds its own prefix to the error, so the caller can
 * tell bad params from a failing function or a result that cannot be encoded.
 */
#include "internal/handlers/edge_app_invoke.h"

#include <fmt/format.h>

#include "base/text.h"
#include "internal/edgeapp/json.h"
#include "internal/edgeapp/structpb.h"

namespace handlers {

namespace pb = google::protobuf;

base::Result<std::string> StructToJSON(const pb::Struct& params) {
  return edgeapp::EncodeJSON(lua::HostValue(edgeapp::FromProtoStruct(params)));
}

base::Result<std::optional<pb::Struct>> ResultToStruct(const lua::HostValue& result) {
  if (result.IsNull()) return std::optional<pb::Struct>();
  if (result.IsMap()) {
    auto s = edgeapp::ToProtoStruct(result.AsMap());
    if (!s) return std::unexpected(s.error());
    return std::optional<pb::Struct>(std::move(*s));
  }
  // A Struct holds only named fields, so a number, string or list needs a key to travel under.
  auto v = edgeapp::ToProtoValue(result);
  if (!v) return std::unexpected(v.error());
  pb::Struct out;
  (*out.mutable_fields())["value"] = std::move(*v);
  return std::optional<pb::Struct>(std::move(out));
}

EdgeAppInvokeHandler NewEdgeAppInvokeHandler(std::shared_ptr<EdgeAppInvoker> invoker, base::Logger log) {
  // The closure shares ownership of the invoker, which therefore lives as long as any copy of the
  // handler.
  return [invoker = std::move(invoker), log = std::move(log)](
             const base::Context& ctx, const v1::EdgeAppInvokeRequest& req) -> base::Result<v1::EdgeAppInvokeResponse> {
    if (req.edge_app_id().empty()) return base::Fail("edge_app_id is required");
    if (req.function().empty()) return base::Fail("function is required");
    std::string params;
    // Absent params stay an empty text; a Struct that is present goes through the encoder even
    // when it has no fields.
    if (req.has_params()) {
      auto json = StructToJSON(req.params());
      if (!json) return base::FailWrap("invalid params", json.error());
      params = std::move(*json);
    }
    auto result = invoker->InvokeMessage(ctx, req.edge_app_id(), req.function(), params);
    if (!result) {
      return base::FailWrap(fmt::format("edgeApp {} function {}", base::Quote(req.edge_app_id()),
                                        base::Quote(req.function())),
                            result.error());
    }
    // Logged before the result is converted, so the entry appears even if encoding then fails.
    log.Debug("edgeApp invoked", {{"edge_app_id", req.edge_app_id()}, {"function", req.function()}});
    auto value = ResultToStruct(*result);
    if (!value) return base::FailWrap("encode return value", value.error());
    v1::EdgeAppInvokeResponse resp;
    // The outer test is on the optional: a null result leaves the response's value unset.
    if (*value) *resp.mutable_value() = std::move(**value);
    return resp;
  };
}

}  // namespace handlers
