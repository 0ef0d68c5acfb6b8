/*
 * Opens and drives the IPv4 and IPv6 UDP sockets used for multicast DNS on Linux. A caller
 * resolves an interface name to its index and flags, then passes the result to Open, which sets
 * options, binds, joins the group and returns an owned socket. Receive polls the socket and the
 * stop signal's descriptor together, so a raise from another thread cuts the wait short. The
 * arrival interface and TTL come from control messages, which the kernel attaches because Open
 * asked for them.
 */
#include "internal/discovery/mdns_socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace discovery::mdns {
namespace {

constexpr uint16_t kPort = 5353;

// Reads the calling thread's errno, so it has to run before another system call can overwrite the
// value.
std::string Errno(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// The type of value sets the length the kernel sees: an int passes 4 bytes, an unsigned char 1.
// Pass a variable of the type the option expects.
template <class T>
bool SetOpt(int fd, int level, int name, const T& value) {
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

}  // namespace

base::Result<Interface> LookupInterface(const std::string& name) {
  Interface out;
  out.name = name;
  // ifr_name holds IFNAMSIZ bytes including the terminating NUL. With the Linux value of 16, a
  // name of 15 characters fits and one of 16 is refused.
  if (name.empty() || name.size() >= IFNAMSIZ) return base::Failf("no interface {}", name);
  out.index = static_cast<int>(if_nametoindex(name.c_str()));
  // The kernel numbers interfaces from 1, so 0 means the lookup failed.
  if (out.index == 0) return base::Fail(Errno("no interface " + name));
  // This socket only gives ioctl a descriptor to work on; it is never bound and carries no
  // traffic.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(Errno("socket"));
  ifreq req{};
  // Copies the name without its NUL. The zeroed request supplies the terminator, which the length
  // check above leaves room for.
  std::memcpy(req.ifr_name, name.c_str(), name.size());
  const int rc = ioctl(fd, SIOCGIFFLAGS, &req);
  close(fd);
  if (rc != 0) return base::Fail(Errno("interface flags of " + name));
  out.multicast = (req.ifr_flags & IFF_UP) && (req.ifr_flags & IFF_MULTICAST);
  return out;
}

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}
// Adds 1 to the eventfd counter. The waits in this file only poll the descriptor and never read
// it, so the counter stays above zero and later waits return at once.
void StopSignal::Raise() {
  const uint64_t one = 1;
  (void)!write(fd_, &one, sizeof(one));
}
bool StopSignal::Raised() const { return WaitFor(std::chrono::milliseconds(0)); }
// Polls against a fixed deadline, so a signal handler interrupting the wait does not lengthen it:
// a 100 ms wait interrupted after 30 ms polls again for about 70 ms.
bool StopSignal::WaitFor(std::chrono::milliseconds d) const {
  pollfd p{fd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed the remainder is negative, which poll would take as an endless
    // wait; the clamp to 0 turns it into a single check.
    const int rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

uint16_t Packet::port() const {
  if (from.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(from).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(from).sin6_port);
}

std::string Packet::address() const {
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from).sin_addr;
    return std::string(reinterpret_cast<const char*>(&a), 4);
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(from).sin6_addr;
  std::string raw(reinterpret_cast<const char*>(&a), 16);
  if (IN6_IS_ADDR_V4MAPPED(&a)) return raw.substr(12);
  return raw;
}

base::Result<std::unique_ptr<MulticastSocket>> MulticastSocket::Open(bool ipv6, const Interface& iface) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(Errno("mDNS socket"));
  // Shared exit for failures after the socket exists. The text is built before close, which may
  // itself change errno.
  const auto fail = [&](std::string_view what) -> std::unexpected<base::Error> {
    std::string text = Errno(what);
    close(fd);
    return base::Fail(text);
  };
  const int on = 1;
  // Other responders on this host listen on 5353 too.
  if (!SetOpt(fd, SOL_SOCKET, SO_REUSEADDR, on) || !SetOpt(fd, SOL_SOCKET, SO_REUSEPORT, on)) {
    return fail("mDNS socket reuse");
  }
  // 250000 microseconds, a quarter of a second, bounds how long a full send buffer can block
  // sendto.
  const timeval send_timeout{0, 250000};
  if (!SetOpt(fd, SOL_SOCKET, SO_SNDTIMEO, send_timeout)) return fail("mDNS send timeout");
  sockaddr_storage group{};
  if (ipv6) {
    // Must be set before bind. It keeps IPv4 traffic off this socket, so the IPv4 link can hold
    // its own socket on the same port.
    if (!SetOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, on)) return fail("mDNS IPv6 only");
    sockaddr_in6 bind_addr{};
    bind_addr.sin6_family = AF_INET6;
    bind_addr.sin6_port = htons(kPort);
    // Binding to the wildcard address rather than the group also admits queries sent straight to
    // one of the host's own addresses.
    bind_addr.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof(bind_addr)) != 0) return fail("mDNS bind");
    auto& g = reinterpret_cast<sockaddr_in6&>(group);
    g.sin6_family = AF_INET6;
    g.sin6_port = htons(kPort);
    inet_pton(AF_INET6, "ff02::fb", &g.sin6_addr);
    // ff02::fb is link-local, so the address alone does not name a link; the scope id ties group
    // sends to this interface.
    g.sin6_scope_id = static_cast<uint32_t>(iface.index);
    ipv6_mreq mreq{};
    mreq.ipv6mr_multiaddr = g.sin6_addr;
    mreq.ipv6mr_interface = static_cast<unsigned>(iface.index);
    if (!SetOpt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, mreq)) return fail("mDNS join ff02::fb");
    const int hops = 255;
    const unsigned index = static_cast<unsigned>(iface.index);
    if (!SetOpt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, on)) return fail("mDNS packet info");
    if (!SetOpt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, on)) return fail("mDNS hop limit info");
    if (!SetOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, index)) return fail("mDNS multicast interface");
    if (!SetOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops)) return fail("mDNS multicast hops");
    // Looped-back copies let other mDNS programs on this host hear what is sent here. The sender's
    // own socket gets them too, so its user has to recognise its own packets.
    if (!SetOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on)) return fail("mDNS multicast loopback");
  } else {
    sockaddr_in bind_addr{};
    bind_addr.sin_family = AF_INET;
    bind_addr.sin_port = htons(kPort);
    bind_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof(bind_addr)) != 0) return fail("mDNS bind");
    auto& g = reinterpret_cast<sockaddr_in&>(group);
    g.sin_family = AF_INET;
    g.sin_port = htons(kPort);
    inet_pton(AF_INET, "224.0.0.251", &g.sin_addr);
    ip_mreqn mreq{};
    mreq.imr_multiaddr = g.sin_addr;
    // Joining by index selects the interface even when several share an address or it has none.
    // The same structure also chooses the outgoing interface below.
    mreq.imr_ifindex = iface.index;
    if (!SetOpt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, mreq)) return fail("mDNS join 224.0.0.251");
    const unsigned char ttl = 255;
    const unsigned char loop = 1;
    // A wildcard-bound socket can receive packets that came in on other interfaces; this option
    // makes the kernel report which one it was.
    if (!SetOpt(fd, IPPROTO_IP, IP_PKTINFO, on)) return fail("mDNS packet info");
    if (!SetOpt(fd, IPPROTO_IP, IP_RECVTTL, on)) return fail("mDNS TTL info");
    if (!SetOpt(fd, IPPROTO_IP, IP_MULTICAST_IF, mreq)) return fail("mDNS multicast interface");
    if (!SetOpt(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl)) return fail("mDNS multicast TTL");
    if (!SetOpt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, loop)) return fail("mDNS multicast loopback");
  }
  // From here the object owns the descriptor and its destructor closes it.
  return std::unique_ptr<MulticastSocket>(new MulticastSocket(fd, ipv6, group));
}

MulticastSocket::~MulticastSocket() { close(fd_); }

// Sends one datagram, to the given address or else to the group stored by Open. An interrupted
// call is repeated; other errors, including the send timeout, are returned.
base::Status MulticastSocket::Send(std::span<const uint8_t> bytes, const std::optional<sockaddr_storage>& to) {
  const sockaddr_storage& dest = to ? *to : group_;
  const socklen_t len = dest.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  for (;;) {
    const ssize_t n = sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&dest), len);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return base::Fail(Errno("mDNS send"));
  }
}

// Returns nullopt also when a signal interrupts the wait or the datagram was cut, so the result
// can come before the timeout. Callers should loop and check their own clock and stop signal.
base::Result<std::optional<Packet>> MulticastSocket::Receive(std::span<uint8_t> buf, std::chrono::milliseconds timeout,
                                                             const StopSignal& stop) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  const int rc = poll(fds, 2, static_cast<int>(timeout.count()));
  if (rc < 0) {
    if (errno == EINTR) return std::optional<Packet>();
    return base::Fail(Errno("mDNS wait"));
  }
  // A raised stop wins over a waiting packet, which is left unread. POLLERR goes on to recvmsg so
  // that the pending socket error is fetched and reported.
  if (rc == 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & (POLLIN | POLLERR))) return std::optional<Packet>();

  Packet p;
  iovec iov{buf.data(), buf.size()};
  // The control buffer must be aligned for cmsghdr, because the CMSG macros access headers in
  // place.
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &p.from;
  msg.msg_namelen = sizeof(p.from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  // poll may report a datagram that the kernel then discards, for example for a bad checksum.
  // MSG_DONTWAIT turns that into EAGAIN instead of a block that ignores timeout and stop.
  const ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<Packet>();
    return base::Fail(Errno("mDNS receive"));
  }
  // A datagram larger than the buffer is cut; it is dropped as undecodable
  // or ignored here.
  if (msg.msg_flags & MSG_TRUNC) return std::optional<Packet>();
  p.size = static_cast<size_t>(n);
  // Each option enabled in Open arrives as its own control message. The payload is copied out with
  // memcpy because CMSG_DATA does not promise alignment for the type.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      p.interface_index = info.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
      int ttl;
      std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
      p.ttl = ttl;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      p.interface_index = static_cast<int>(info.ipi6_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
      int hops;
      std::memcpy(&hops, CMSG_DATA(c), sizeof(hops));
      p.ttl = hops;
    }
  }
  (void)ipv6_;
  return std::optional<Packet>(p);
}

}  // namespace discovery::mdns
