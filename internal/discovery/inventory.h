// The network inventory: the addresses and URLs at which the local HTTP
// server can be reached, ranked, with one preferred URL.
//
// Inventory reads the machine's interfaces and the route-selected source
// addresses; inventory is its pure core over given lists. Both are
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/discovery/endpoint.h"

namespace discovery {

// The bound TCP address of the HTTP server. An empty ip, "0.0.0.0" and "::"
// are wildcards ("0.0.0.0" takes IPv4 only, the others both families).
struct ListenerAddress {
  std::string ip;
  std::string zone;
  int64_t port = 0;
};

// Reads "ip:port" or "[ip%zone]:port"; nullopt when it does not read so.
std::optional<ListenerAddress> ParseListenerAddress(const std::string& host_port);

// One address of an interface, read as "address/prefix length".
struct InterfaceAddress {
  std::string interface;
  std::string cidr;
  bool up = false;
};

struct InventoryResult {
  std::vector<Endpoint> endpoints;
  std::string preferred_url;
  std::string preferred_reason;
  std::optional<base::Error> error;
};

InventoryResult Inventory(const ListenerAddress& listener, const std::string& preferred_ip,
                          const std::vector<std::string>& filter, bool ipv6_only);

// route_ips: the local sources the system picks for an IPv4 and an IPv6
// route, in that order, each present only when the probe worked.
InventoryResult inventory(const ListenerAddress& listener, const std::string& preferred_ip,
                          const std::vector<std::string>& filter, bool ipv6_only,
                          const std::vector<InterfaceAddress>& addresses, const std::vector<std::string>& route_ips);

}  // namespace discovery
