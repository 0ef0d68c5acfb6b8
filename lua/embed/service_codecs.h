// The record codecs of the service's own script functions: the options and
// the result of http.request, and the `middleware` global of request
// middleware scripts. Codecs are immutable; build them once and share them.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "lua/embed/codec.h"

namespace lua {

// Options of http.request; every field optional (absent or nil is unset).
struct HttpOptions {
  std::optional<std::string> Method;
  std::optional<std::string> Body;
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<double> Timeout;  // seconds; an integer is taken as a float
};

// Result of http.request; all three keys are always written.
struct HttpResponse {
  int64_t StatusCode = 0;
  std::string Body;
  std::map<std::string, std::string> Headers;  // canonical name -> first value
};

// The `middleware` global: "action" is required on read and always
// written; every other key is optional and written only when set.
struct MiddlewareEnvelope {
  std::string Action;
  std::optional<int64_t> Status;
  std::optional<std::string> Body;
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<std::string> ContextMethod;
  std::optional<std::string> ContextPath;
  std::optional<std::string> ContextBody;
  std::optional<std::map<std::string, std::string>> ContextHeaders;
  std::optional<std::map<std::string, std::string>> ContextQuery;
};

Codec<HttpOptions> HttpOptionsCodec();
Codec<HttpResponse> HttpResponseCodec();
Codec<MiddlewareEnvelope> MiddlewareEnvelopeCodec();

}  // namespace lua
