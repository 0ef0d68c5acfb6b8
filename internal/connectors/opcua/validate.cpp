/*
 * Checks endpoint declarations and stops at the first broken rule, returning its message.
 * ValidateOPCUAEndpoints runs ParseOPCUAEndpoint on each entry, which splits the address with
 * ParseURL, checks the auth part, hands a security block to ValidateOPCUASecurity and ends with
 * the interval and the subscriptions. Nothing is stored or rewritten: the parsed address and node
 * ids are dropped after the check. The order of the checks decides which message a declaration
 * with several mistakes gets.
 */
#include "internal/connectors/opcua/validate.h"

#include <algorithm>

#include "base/text.h"
#include "internal/opcua/nodeid.h"

namespace opcuaconn {

using connectors::OPCUAEndpointSpec;
using connectors::OPCUASecuritySpec;
using base::Quote;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool ValidSchemeChars(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Compared in exact case, unlike the URL scheme and the auth mode, so "basic256" is refused; an
// empty text passes.
bool IsPolicy(const std::string& p) {
  return p.empty() || p == "None" || p == "Basic128Rsa15" || p == "Basic256" || p == "Basic256Sha256";
}
bool IsMode(const std::string& m) { return m.empty() || m == "None" || m == "Sign" || m == "SignAndEncrypt"; }
bool NoneOrEmpty(const std::string& s) { return s.empty() || s == "None"; }

}  // namespace

// Fails only on malformed text. An address without a scheme or authority succeeds with empty
// fields, which the caller must test: "plc:4840" gives scheme "plc" and no host, and "/ua" gives
// neither.
base::Result<ParsedURL> ParseURL(std::string_view url) {
  // The bytes are read as unsigned, since a signed char would make UTF-8 bytes from 0x80 up
  // negative and so refuse them as control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return base::Fail("invalid control character in URL");
  }
  ParsedURL out;
  const auto colon = url.find(':');
  if (colon == 0) return base::Fail("missing protocol scheme");
  if (colon == std::string_view::npos || !ValidSchemeChars(url.substr(0, colon))) return out;  // a relative reference
  out.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return out;  // opaque: no authority, so no host
  rest.remove_prefix(2);
  // The authority must be cut off before the search for '@', or one in the path would be taken for
  // the end of the user info. "//user@plc:4840/ua" is cut to "user@plc:4840", then to "plc:4840".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host holds colons of its own, so the port is looked for only after the bracket:
  // "[::1]:4840" gives host "::1" and port "4840".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Failf("invalid port {} after host", Quote(after));
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // An empty port passes too, so "h:" is host "h". The port is checked but not returned.
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return base::Failf("invalid port {} after host", Quote(":" + std::string(port)));
  }
  out.host = std::string(host);
  return out;
}

base::Status ValidateOPCUASecurity(const std::string& name, const OPCUASecuritySpec& sec) {
  if (!IsPolicy(sec.Policy)) {
    return base::Failf("opcua endpoint {}: unknown securityPolicy {} (want None, Basic128Rsa15, Basic256, Basic256Sha256)",
                       Quote(name), Quote(sec.Policy));
  }
  if (!IsMode(sec.Mode)) {
    return base::Failf("opcua endpoint {}: unknown securityMode {} (want None, Sign, SignAndEncrypt)", Quote(name),
                       Quote(sec.Mode));
  }
  if (sec.ClientCertPEM.empty() != sec.ClientKeyPEM.empty()) {
    return base::Failf("opcua endpoint {}: security clientCertPem and clientKeyPem must both be set or both empty",
                       Quote(name));
  }
  // The pair is known to be both set or both empty by now, so testing the certificate covers the
  // key as well. Either a policy or a mode other than None is enough to need it: policy "None"
  // with mode "Sign" does.
  if (!(NoneOrEmpty(sec.Policy) && NoneOrEmpty(sec.Mode)) && sec.ClientCertPEM.empty()) {
    return base::Failf("opcua endpoint {}: securityPolicy={} securityMode={} requires clientCertPem and clientKeyPem",
                       Quote(name), Quote(sec.Policy), Quote(sec.Mode));
  }
  return {};
}

base::Status ParseOPCUAEndpoint(const OPCUAEndpointSpec& ep, const std::set<std::string>& handlers) {
  const std::string q = Quote(ep.Name);
  if (ep.Name.empty()) return base::Fail("opcua endpoint: name is required");
  if (ep.Endpoint.empty()) return base::Failf("opcua endpoint {}: endpoint url is required", q);
  auto url = ParseURL(ep.Endpoint);
  if (!url) return base::Failf("opcua endpoint {}: invalid url: {}", q, url.error().Text());
  if (Lower(url->scheme) != "opc.tcp") {
    return base::Failf("opcua endpoint {}: unsupported scheme {} (want opc.tcp)", q, Quote(url->scheme));
  }
  if (url->host.empty()) return base::Failf("opcua endpoint {}: url is missing host", q);
  if (ep.Auth) {
    const std::string mode = Lower(ep.Auth->Mode);
    if (mode == "username") {
      if (ep.Auth->Username.empty() || ep.Auth->Password.empty()) {
        return base::Failf("opcua endpoint {}: auth mode 'username' requires both username and password", q);
      }
    } else if (mode == "certificate") {
      // This runs before ValidateOPCUASecurity, so a half-filled pair gets this message under
      // certificate auth and the "both set or both empty" one under the other modes.
      if (!ep.Security || ep.Security->ClientCertPEM.empty() || ep.Security->ClientKeyPEM.empty()) {
        return base::Failf(
            "opcua endpoint {}: auth mode 'certificate' requires security.clientCertPem and security.clientKeyPem", q);
      }
    } else if (!mode.empty() && mode != "anonymous") {
      return base::Failf("opcua endpoint {}: unknown auth mode {} (want anonymous, username, or certificate)", q,
                         Quote(ep.Auth->Mode));
    }
  }
  if (ep.Security) {
    if (auto st = ValidateOPCUASecurity(ep.Name, *ep.Security); !st) return st;
  }
  if (ep.ReconnectIntervalMS < 0) return base::Failf("opcua endpoint {}: reconnectIntervalMs must be non-negative", q);
  if (ep.Subscriptions.empty()) return base::Failf("opcua endpoint {}: subscriptions must have at least one entry", q);
  for (const auto& [node, sub] : ep.Subscriptions) {
    if (node.empty()) return base::Failf("opcua endpoint {}: empty node id in subscriptions", q);
    // Only whether the text parses matters here; the id itself is not kept.
    if (auto id = opcua::ParseNodeId(node); !id) {
      return base::Failf("opcua endpoint {}: invalid node id {}: {}", q, Quote(node), id.error().Text());
    }
    if (sub.Handler.empty()) return base::Failf("opcua endpoint {}: subscription {} has empty handler", q, Quote(node));
    if (!handlers.contains(sub.Handler)) {
      return base::Failf("opcua endpoint {}: subscription {} references unknown handler {}", q, Quote(node),
                         Quote(sub.Handler));
    }
    if (sub.SamplingMS < 0) {
      return base::Failf("opcua endpoint {}: subscription {} samplingMs must be non-negative", q, Quote(node));
    }
  }
  return {};
}

base::Status ValidateOPCUAEndpoints(const std::vector<OPCUAEndpointSpec>& endpoints,
                                    const std::set<std::string>& handlers) {
  std::set<std::string> seen;
  for (const auto& ep : endpoints) {
    if (auto st = ParseOPCUAEndpoint(ep, handlers); !st) return st;
    // insert reports false when the name is already in the set, so the lookup and the recording
    // are one step.
    if (!seen.insert(ep.Name).second) return base::Failf("opcua endpoint name {} is duplicated", Quote(ep.Name));
  }
  return {};
}

}  // namespace opcuaconn
