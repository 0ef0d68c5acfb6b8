// Endpoint: one address at which the local HTTP server can be reached, as
// the network inventory finds it and the mDNS responder announces it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace discovery {

struct Endpoint {
  std::string IP;         // canonical text, without zone
  std::string Interface;  // interface name
  std::string Family;     // "ipv4" or "ipv6"
  std::string Scope;      // "loopback", "link-local", "private" or "global"
  std::string URL;
  int64_t Port = 0;

  bool operator==(const Endpoint&) const = default;
};

// The list as a JSON array of objects with the members "ip", "interface",
// "family", "scope", "url" and "port", in that order.
std::string EndpointsJSON(const std::vector<Endpoint>& endpoints);

// A DNS label: 1 to 63 ASCII letters, digits and hyphens, with a letter or
// digit at both ends.
bool IsDNSLabel(std::string_view label);

}  // namespace discovery
