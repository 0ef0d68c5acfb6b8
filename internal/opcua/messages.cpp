/*
 * Turns the structs of messages.h into OPC UA binary fields and back. The wire carries no field
 * names or tags, so the order of the Writer and Reader calls is the format itself: a swapped,
 * missing or extra call shifts what follows. Slots the client does not use are written as null or
 * read and dropped, which keeps both ends in step. The decoders report no errors themselves;
 * ServiceOn, for one, asks the Reader with Check once the header is read.
 */
#include "internal/opcua/messages.h"

namespace opcua {

void EncodeRequestHeader(Writer& w, const RequestHeader& h) {
  w.NodeId(h.auth_token);
  w.DateTime(h.timestamp);
  w.UInt32(h.request_handle);
  w.UInt32(0);  // no diagnostics asked for
  // The audit entry id, sent as null; without this slot the server would take the timeout hint for
  // it.
  w.NullString();
  w.UInt32(h.timeout_hint_ms);
  w.ExtensionObject({});
}

// Diagnostics, the string table and the additional header are read only to move past them.
// ServiceOn hands on r.Rest() soon after this call, so the reader must stand exactly on the first
// field of the response.
ResponseHeader DecodeResponseHeader(Reader& r) {
  ResponseHeader h;
  h.timestamp = r.DateTime();
  h.request_handle = r.UInt32();
  h.service_result = r.UInt32();
  (void)r.DiagnosticInfo();
  (void)r.Array<std::string>([](Reader& r) { return r.String(); });
  (void)r.ExtensionObject();
  return h;
}

void EncodeApplicationDescription(Writer& w, const ApplicationDescription& a) {
  w.String(a.application_uri);
  w.String(a.product_uri);
  w.LocalizedText(a.application_name);
  w.UInt32(a.application_type);
  // The gateway server and discovery profile URIs go out as null whatever the struct holds.
  w.NullString();
  w.NullString();
  w.Array(a.discovery_urls, [](Writer& w, const std::string& s) { w.String(s); });
}

ApplicationDescription DecodeApplicationDescription(Reader& r) {
  ApplicationDescription a;
  a.application_uri = r.String();
  a.product_uri = r.String();
  a.application_name = r.LocalizedText();
  a.application_type = r.UInt32();
  a.gateway_server_uri = r.String();
  a.discovery_profile_uri = r.String();
  a.discovery_urls = r.Array<std::string>([](Reader& r) { return r.String(); });
  return a;
}

EndpointDescription DecodeEndpointDescription(Reader& r) {
  EndpointDescription e;
  e.endpoint_url = r.String();
  e.server = DecodeApplicationDescription(r);
  e.server_certificate = r.Bytes();
  e.security_mode = r.UInt32();
  e.security_policy_uri = r.String();
  e.user_identity_tokens = r.Array<UserTokenPolicy>([](Reader& r) {
    UserTokenPolicy p;
    p.policy_id = r.String();
    // The number is not range-checked: a 7 from the server stays 7, which no enumerator names.
    p.token_type = static_cast<UserTokenType>(r.UInt32());
    p.issued_token_type = r.String();
    p.issuer_endpoint_url = r.String();
    p.security_policy_uri = r.String();
    return p;
  });
  e.transport_profile_uri = r.String();
  e.security_level = r.Byte();
  return e;
}

void EncodeSignatureData(Writer& w, const SignatureData& s) {
  if (s.algorithm.empty()) w.NullString();
  else w.String(s.algorithm);
  w.Bytes(s.signature);
}

void EncodeReadValueId(Writer& w, const ReadValueId& v) {
  w.NodeId(v.node_id);
  w.UInt32(v.attribute_id);
  if (v.index_range.empty()) w.NullString();
  else w.String(v.index_range);
  w.QualifiedName(v.data_encoding);
}

// Starts like a ReadValueId, but the value follows the index range directly, with no data encoding
// in between, so EncodeReadValueId cannot be reused here.
void EncodeWriteValue(Writer& w, const WriteValue& v) {
  w.NodeId(v.node_id);
  w.UInt32(v.attribute_id);
  if (v.index_range.empty()) w.NullString();
  else w.String(v.index_range);
  w.DataValue(v.value);
}

void EncodeCallMethodRequest(Writer& w, const CallMethodRequest& c) {
  w.NodeId(c.object_id);
  w.NodeId(c.method_id);
  w.Array(c.input_arguments, [](Writer& w, const Variant& v) { w.Variant(v); });
}

// The diagnostics array lies between the argument results and the output arguments, so it has to
// be decoded even though it is dropped.
CallMethodResult DecodeCallMethodResult(Reader& r) {
  CallMethodResult c;
  c.status = r.StatusCode();
  c.input_argument_results = r.Array<StatusCode>([](Reader& r) { return r.StatusCode(); });
  (void)r.Array<DiagnosticInfo>([](Reader& r) { return r.DiagnosticInfo(); });
  c.output_arguments = r.Array<Variant>([](Reader& r) { return r.Variant(); });
  return c;
}

void EncodeMonitoredItemCreateRequest(Writer& w, const MonitoredItemCreateRequest& m) {
  EncodeReadValueId(w, m.item);
  w.UInt32(static_cast<uint32_t>(m.mode));
  w.UInt32(m.client_handle);
  w.Double(m.sampling_interval_ms);
  w.ExtensionObject({});  // no filter
  w.UInt32(m.queue_size);
  w.Boolean(m.discard_oldest);
}

// The filter result at the end is read and dropped, so that in an array the next result starts at
// the right byte.
MonitoredItemCreateResult DecodeMonitoredItemCreateResult(Reader& r) {
  MonitoredItemCreateResult m;
  m.status = r.StatusCode();
  m.monitored_item_id = r.UInt32();
  m.revised_sampling_interval_ms = r.Double();
  m.revised_queue_size = r.UInt32();
  (void)r.ExtensionObject();
  return m;
}

}  // namespace opcua
