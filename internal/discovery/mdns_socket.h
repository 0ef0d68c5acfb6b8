// The UDP socket of one mDNS link: bound to port 5353, joined to the mDNS
// group on one interface, sending out of that interface with TTL (hop limit)
// 255, and reporting for every received packet the receiving interface and
// the TTL or hop limit it arrived with.
//
// One task uses a socket at a time; StopSignal may be raised from any task.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace discovery::mdns {

struct Interface {
  int index = 0;
  std::string name;
  bool multicast = false;  // up and able to multicast
};

// The interface of that name; fails when there is none.
base::Result<Interface> LookupInterface(const std::string& name);

// A signal that ends a socket's waits early; raised once, stays raised.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void Raise();
  bool Raised() const;
  // Waits until raised or the time has passed; true when raised.
  bool WaitFor(std::chrono::milliseconds d) const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Packet {
  size_t size = 0;
  sockaddr_storage from{};
  int interface_index = 0;  // 0 when the system did not say
  int ttl = -1;             // -1 when the system did not say
  uint16_t port() const;
  // The source address: 4 bytes for IPv4 (and IPv4-mapped IPv6), else 16.
  std::string address() const;
};

class MulticastSocket {
 public:
  static base::Result<std::unique_ptr<MulticastSocket>> Open(bool ipv6, const Interface& iface);
  ~MulticastSocket();
  MulticastSocket(const MulticastSocket&) = delete;
  MulticastSocket& operator=(const MulticastSocket&) = delete;

  // To the group when to is nullopt; gives up after 250 ms.
  base::Status Send(std::span<const uint8_t> bytes, const std::optional<sockaddr_storage>& to = std::nullopt);
  // Waits up to timeout for one packet into buf. nullopt on time-out or when
  // stop is raised.
  base::Result<std::optional<Packet>> Receive(std::span<uint8_t> buf, std::chrono::milliseconds timeout,
                                              const StopSignal& stop);

 private:
  MulticastSocket(int fd, bool ipv6, sockaddr_storage group) : fd_(fd), ipv6_(ipv6), group_(group) {}
  int fd_;
  bool ipv6_;
  sockaddr_storage group_;
};

}  // namespace discovery::mdns
