/*
 * Works out at which URLs a bound TCP listener can be reached. Inventory gathers the input,
 * interface addresses from getifaddrs and the source addresses of two probe routes, and hands it
 * to inventory, which drops what the listener or the filter excludes, builds an Endpoint from the
 * rest, sorts by Rank and then chooses the preferred URL. The choice runs after the sort because
 * its lookups return the first match in rank order. Addresses are compared in the 16-byte form
 * made by ParseIP, so different spellings of one address are equal. Failures are returned in
 * InventoryResult::error.
 */
#include "internal/discovery/inventory.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace discovery {
namespace {

// An address in 16-byte form; IPv4 is held IPv4-mapped.
struct IP {
  // Zero bytes are the IPv6 unspecified address, so a default IP stands for "::"; inventory uses
  // that for an empty listener address.
  std::array<uint8_t, 16> b{};
  bool v4() const {
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(b.data(), prefix, 12) == 0;
  }
  bool operator==(const IP&) const = default;
};

std::optional<IP> ParseIP(const std::string& text) {
  IP ip;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip.b[10] = ip.b[11] = 0xFF;
    std::memcpy(&ip.b[12], &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(ip.b.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

std::string Text(const IP& ip) {
  char buf[INET6_ADDRSTRLEN];
  if (ip.v4()) return inet_ntop(AF_INET, &ip.b[12], buf, sizeof(buf));
  return inet_ntop(AF_INET6, ip.b.data(), buf, sizeof(buf));
}

bool Unspecified(const IP& ip) {
  if (ip.v4()) return ip.b[12] == 0 && ip.b[13] == 0 && ip.b[14] == 0 && ip.b[15] == 0;
  return std::all_of(ip.b.begin(), ip.b.end(), [](uint8_t x) { return x == 0; });
}
bool Multicast(const IP& ip) { return ip.v4() ? (ip.b[12] & 0xF0) == 0xE0 : ip.b[0] == 0xFF; }
bool Loopback(const IP& ip) {
  if (ip.v4()) return ip.b[12] == 127;
  static constexpr uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b.data(), one, 16) == 0;
}
bool LinkLocal(const IP& ip) {
  if (ip.v4()) return ip.b[12] == 169 && ip.b[13] == 254;
  return ip.b[0] == 0xFE && (ip.b[1] & 0xC0) == 0x80;
}
bool Private(const IP& ip) {
  if (ip.v4()) {
    return ip.b[12] == 10 || (ip.b[12] == 172 && (ip.b[13] & 0xF0) == 16) || (ip.b[12] == 192 && ip.b[13] == 168);
  }
  return (ip.b[0] & 0xFE) == 0xFC;
}

// The escaping of a URL host: what may stand in a host stays, the rest
// (the zone's "%" among them) is written %XX.
std::string EscapeHost(std::string_view host) {
  static constexpr std::string_view keep = "-_.~!$&'()*+,;=:[]<>\"";
  std::string out;
  for (unsigned char c : host) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Lower sorts first. Being IPv6 adds 1 and the scope adds 2 or 4, so the scope outweighs the
// family: IPv6 global gets 1, IPv4 link-local 2, IPv6 link-local 3, IPv4 loopback 4. Private and
// global share a rank.
int Rank(const Endpoint& e) {
  int rank = e.Family == "ipv6" ? 1 : 0;
  if (e.Scope == "link-local") rank += 2;
  if (e.Scope == "loopback") rank += 4;
  return rank;
}

}  // namespace

// Splits at the last colon, since an IPv6 host has colons of its own. The host text isn't parsed
// here; inventory does that. ":8080" and "[]:8080" give an empty ip, which means a wildcard.
std::optional<ListenerAddress> ParseListenerAddress(const std::string& host_port) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string::npos || colon + 1 == host_port.size()) return std::nullopt;
  std::string host = host_port.substr(0, colon);
  const std::string port = host_port.substr(colon + 1);
  // At most five digits keep std::stoll from throwing. 99999 still passes and is refused later by
  // the range check in inventory.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  ListenerAddress out;
  out.port = std::stoll(port);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (const size_t pct = host.find('%'); pct != std::string::npos) {
      out.zone = host.substr(pct + 1);
      host.resize(pct);
    }
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 address without brackets
  }
  out.ip = host;
  return out;
}

InventoryResult inventory(const ListenerAddress& listener, const std::string& preferred_ip,
                          const std::vector<std::string>& filter, bool ipv6_only,
                          const std::vector<InterfaceAddress>& addresses, const std::vector<std::string>& route_ips) {
  InventoryResult out;
  std::optional<IP> bound = listener.ip.empty() ? std::optional<IP>(IP{}) : ParseIP(listener.ip);
  if (!bound || listener.port < 1 || listener.port > 65535) {
    out.error = base::Error("discovery requires a bound TCP listener");
    return out;
  }
  // The two flags differ for "::" and an empty ip, which are wildcards yet keep IPv4 addresses
  // unless ipv6_only is set.
  const bool ipv4_wildcard = listener.ip == "0.0.0.0";
  const bool wildcard = listener.ip.empty() || Unspecified(*bound);

  for (const InterfaceAddress& a : addresses) {
    if (!a.up) continue;
    if (!filter.empty() && std::find(filter.begin(), filter.end(), a.interface) == filter.end()) continue;
    // The prefix length must be there and be digits, though its value isn't used. Inventory leaves
    // out the slash when it can't read a netmask, so such an address is dropped here.
    const size_t slash = a.cidr.find('/');
    if (slash == std::string::npos || slash + 1 == a.cidr.size() ||
        a.cidr.find_first_not_of("0123456789", slash + 1) != std::string::npos) {
      continue;
    }
    auto ip = ParseIP(a.cidr.substr(0, slash));
    if (!ip || Unspecified(*ip) || Multicast(*ip)) continue;
    if (!wildcard && !(*ip == *bound)) continue;
    if (!listener.zone.empty() && listener.zone != a.interface) continue;
    if (ipv4_wildcard && !ip->v4()) continue;
    if (wildcard && ipv6_only && ip->v4()) continue;

    Endpoint e;
    e.Family = ip->v4() ? "ipv4" : "ipv6";
    e.Scope = Loopback(*ip) ? "loopback" : LinkLocal(*ip) ? "link-local" : Private(*ip) ? "private" : "global";
    e.IP = Text(*ip);
    e.Interface = a.interface;
    e.Port = listener.port;
    std::string host = e.IP;
    if (!ip->v4()) {
      // A link-local IPv6 address is ambiguous without its interface, so the zone goes into the
      // URL while e.IP stays bare. fe80::7 on "wlan 1" becomes [fe80::7%25wlan%201] once
      // EscapeHost has run.
      if (LinkLocal(*ip)) host += "%" + a.interface;
      host = "[" + host + "]";
    }
    e.URL = fmt::format("http://{}:{}", EscapeHost(host), listener.port);
    out.endpoints.push_back(std::move(e));
  }
  std::stable_sort(out.endpoints.begin(), out.endpoints.end(), [](const Endpoint& x, const Endpoint& y) {
    const int rx = Rank(x), ry = Rank(y);
    if (rx != ry) return rx < ry;
    if (x.Interface != y.Interface) return x.Interface < y.Interface;
    return x.IP < y.IP;
  });

  // The pointer leads into out.endpoints and holds only while that vector is unchanged. For an
  // address found on two interfaces it is the endpoint sorted first.
  const auto first_with = [&](const IP& want) -> const Endpoint* {
    for (const Endpoint& e : out.endpoints) {
      if (auto ip = ParseIP(e.IP); ip && *ip == want) return &e;
    }
    return nullptr;
  };
  if (!preferred_ip.empty()) {
    auto want = ParseIP(preferred_ip);
    const Endpoint* e = want ? first_with(*want) : nullptr;
    // An unusable override is an error, with no fallback to the routes; the endpoints stay in the
    // result.
    if (e == nullptr) {
      out.error = base::Error("preferred IP is not an eligible listening address");
      return out;
    }
    out.preferred_url = e->URL;
    out.preferred_reason = "operator override";
    return out;
  }
  for (const std::string& route : route_ips) {
    auto want = ParseIP(route);
    if (!want) continue;
    if (const Endpoint* e = first_with(*want)) {
      out.preferred_url = e->URL;
      out.preferred_reason = "route-selected source (default-route estimate)";
      return out;
    }
  }
  if (!out.endpoints.empty()) {
    out.preferred_url = out.endpoints.front().URL;
    out.preferred_reason = "deterministic interface fallback";
  }
  return out;
}

namespace {

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// The local address the system would send from towards target, found by
// connecting a UDP socket without sending anything.
std::optional<std::string> RouteSource(int family, const sockaddr* target, socklen_t len) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_storage local{};
  socklen_t local_len = sizeof(local);
  // connect on a UDP socket makes the kernel choose a route and with it a local address, which
  // getsockname then reads. Without a route connect fails and out stays empty.
  if (connect(fd, target, len) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    char buf[INET6_ADDRSTRLEN];
    const void* addr = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(local).sin_addr)
                                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(local).sin6_addr);
    if (inet_ntop(family, addr, buf, sizeof(buf)) != nullptr) out = buf;
  }
  close(fd);
  return out;
}

}  // namespace

InventoryResult Inventory(const ListenerAddress& listener, const std::string& preferred_ip,
                          const std::vector<std::string>& filter, bool ipv6_only) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    InventoryResult out;
    out.error = base::Error(fmt::format("list interfaces: {}", std::strerror(errno)));
    return out;
  }
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char buf[INET6_ADDRSTRLEN];
    const void* addr = family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    if (inet_ntop(family, addr, buf, sizeof(buf)) == nullptr) continue;
    const int prefix = PrefixLength(i->ifa_netmask);
    addresses.push_back({i->ifa_name, prefix < 0 ? std::string(buf) : fmt::format("{}/{}", buf, prefix),
                         (i->ifa_flags & IFF_UP) != 0});
  }
  freeifaddrs(list);

  std::vector<std::string> routes;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(9);
  // Both targets lie in ranges reserved for documentation, which normally only the default route
  // covers; hence the estimate in the preferred reason.
  inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
  if (auto ip = RouteSource(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof(v4))) routes.push_back(*ip);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9);
  inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  if (auto ip = RouteSource(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof(v6))) routes.push_back(*ip);

  return inventory(listener, preferred_ip, filter, ipv6_only, addresses, routes);
}

}  // namespace discovery
