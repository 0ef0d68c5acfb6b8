/*
 * Takes the link's address from settings to dial in three steps: a base URL is built from host and
 * port, rewritten to a WebSocket URL with the link's path, and split into what the dial needs. The
 * functions share no state and pass plain strings along. The rewrite and the split report bad
 * input as an error that quotes it.
 */
#include "internal/transport/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"

namespace transport {

std::string PlatformBaseURL(bool tls, const std::string& host, int64_t port) {
  // A colon marks an IPv6 literal: "::1" becomes "[::1]", while a host already in brackets stays
  // as it is.
  const bool ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return fmt::format("{}://{}{}{}:{}", tls ? "https" : "http", ipv6 ? "[" : "", host, ipv6 ? "]" : "", port);
}

base::Result<std::string> RewriteToWSScheme(const std::string& base_url, const std::string& ws_path) {
  if (base_url.empty()) return base::Fail("base URL is empty");
  // A reference may lack a scheme, so "host/path" parses here and is refused below as an
  // unsupported scheme.
  auto parsed = boost::urls::parse_uri_reference(base_url);
  if (!parsed) return base::Failf("parse {}: {}", base::Quote(base_url), parsed.error().message());
  boost::urls::url u = *parsed;

  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http") {
    scheme = "ws";
  } else if (scheme == "https") {
    scheme = "wss";
  } else if (scheme != "ws" && scheme != "wss") {
    return base::Failf("unsupported scheme {} (want http/https/ws/wss)", base::Quote(scheme));
  }
  u.set_scheme(scheme);
  if (!u.has_authority() || u.host().empty()) return base::Failf("url {} is missing host", base::Quote(base_url));

  std::string path = ws_path.empty() ? "/edge/v1" : ws_path;
  if (path.front() != '/') path.insert(path.begin(), '/');
  // Trailing slashes go so that the joint has just one: "/base/" and "/edge/v1" give
  // "/base/edge/v1".
  std::string own(u.path());
  while (!own.empty() && own.back() == '/') own.pop_back();
  u.set_path(own + path);
  u.remove_fragment();
  return std::string(u.buffer());
}

base::Result<WSEndpoint> ParseWSURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Failf("parse {}: {}", base::Quote(url), parsed.error().message());
  WSEndpoint ep;
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ep.tls = scheme == "wss" || scheme == "https";
  ep.host = std::string(parsed->host_address());
  if (ep.host.empty()) return base::Failf("url {} is missing host", base::Quote(url));
  if (parsed->has_port()) {
    ep.port = parsed->port_number();
  } else {
    ep.port = ep.tls ? 443 : 80;
  }
  // Kept percent-encoded, because the target goes into the HTTP request line, where a decoded
  // space would end it.
  ep.target = std::string(parsed->encoded_path());
  if (ep.target.empty()) ep.target = "/";
  if (parsed->has_query()) ep.target += "?" + std::string(parsed->encoded_query());
  return ep;
}

}  // namespace transport
