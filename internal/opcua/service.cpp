/*
 * Runs one service call from start to end: it frames the request, sends it over the secure
 * channel, checks the response header and returns the undecoded remainder. The caller writes its
 * own fields through the callback and decodes the returned bytes.
 */
#include "internal/opcua/service.h"

#include "internal/opcua/messages.h"
#include "internal/opcua/status.h"

namespace opcua {

base::Result<std::string> ServiceOn(const base::Context& ctx, SecureChannel& ch, const NodeId& token,
                                           uint32_t handle, uint32_t request_type, uint32_t response_type,
                                           const std::function<void(Writer&)>& fields,
                                           std::chrono::milliseconds timeout) {
  Writer w;
  w.NodeId(NodeId::Numeric(0, request_type));
  RequestHeader h;
  h.auth_token = token;
  h.timestamp = DateTime::Now();
  h.request_handle = handle;
  // Capped so that a long timeout does not wrap: 4294967296 ms would become 0, which means no
  // timeout.
  h.timeout_hint_ms = static_cast<uint32_t>(std::min<int64_t>(timeout.count(), 0xFFFFFFFF));
  EncodeRequestHeader(w, h);
  fields(w);
  auto body = ch.Request(ctx, w.Take(), timeout);
  if (!body) return std::unexpected(body.error());
  Reader r(*body);
  NodeId type = r.NodeId();
  ResponseHeader rh = DecodeResponseHeader(r);
  if (auto st = r.Check("response header"); !st) return std::unexpected(st.error());
  // Comes before the type check, since a fault has another type id and would otherwise hide its
  // status code.
  if (type.numeric == id::kServiceFault || IsBad(rh.service_result))
    return std::unexpected(StatusError("service fault", rh.service_result));
  if (type.numeric != response_type)
    return base::Failf("unexpected response type {} (want {})", type.numeric, response_type);
  return std::string(r.Rest());
}

}  // namespace opcua
