// The link's WebSocket URL: derived from the platform's base URL, and taken
// apart for the dial.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace transport {

// The platform's base URL, "http(s)://host:port", with an IPv6 literal host
// in brackets.
std::string PlatformBaseURL(bool tls, const std::string& host, int64_t port);

// http becomes ws, https becomes wss; ws and wss stay. The path (default
// "/edge/v1") is appended to the base's own path; the fragment is dropped.
base::Result<std::string> RewriteToWSScheme(const std::string& base_url, const std::string& ws_path);

struct WSEndpoint {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};

// Splits a ws:// or wss:// URL. Other schemes are dialled without TLS, on
// port 80 unless the URL names one.
base::Result<WSEndpoint> ParseWSURL(const std::string& url);

}  // namespace transport
