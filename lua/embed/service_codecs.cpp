/*
 * Describes, key by key, how three C++ structs map to script records. Each function builds a
 * Record codec from Field entries that tie a key to a struct member and to the codec of its value.
 * Optional marks the keys that may be absent; a plain codec makes its key required on read.
 */
#include "lua/embed/service_codecs.h"

#include "lua/embed/record.h"

namespace lua {

Codec<HttpOptions> HttpOptionsCodec() {
  using O = HttpOptions;
  return Record<O>({
      Field("method", Optional(Scalar<std::string>()), &O::Method),
      Field("body", Optional(Scalar<std::string>()), &O::Body),
      Field("headers", Optional(StringMap(Scalar<std::string>())), &O::Headers),
      Field("timeout", Optional(Scalar<double>()), &O::Timeout),
  });
}

Codec<HttpResponse> HttpResponseCodec() {
  using R = HttpResponse;
  return Record<R>({
      Field("statusCode", Scalar<int64_t>(), &R::StatusCode),
      Field("body", Scalar<std::string>(), &R::Body),
      Field("headers", StringMap(Scalar<std::string>()), &R::Headers),
  });
}

Codec<MiddlewareEnvelope> MiddlewareEnvelopeCodec() {
  using M = MiddlewareEnvelope;
  // One codec value serves several fields, which works because codecs are immutable.
  auto text = Optional(Scalar<std::string>());
  auto strings = Optional(StringMap(Scalar<std::string>()));
  return Record<M>({
      Field("action", Scalar<std::string>(), &M::Action),
      Field("status", Optional(Scalar<int64_t>()), &M::Status),
      Field("body", text, &M::Body),
      Field("headers", strings, &M::Headers),
      Field("context_method", text, &M::ContextMethod),
      Field("context_path", text, &M::ContextPath),
      Field("context_body", text, &M::ContextBody),
      Field("context_headers", strings, &M::ContextHeaders),
      Field("context_query", strings, &M::ContextQuery),
  });
}

}  // namespace lua
