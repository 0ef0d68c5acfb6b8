#include "internal/connectors/snmp/agent_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <random>

#include "base/text.h"

namespace snmp {

namespace {

// An SNMPv3 GetRequest with no varbinds, noAuthNoPriv, reportable, an empty
// engine id and user: the agent answers with a Report naming its engine.
std::array<uint8_t, 64> DiscoveryMessage(uint32_t id) {
  id &= 0x7fffffff;  // a positive four-byte INTEGER
  const uint8_t b0 = static_cast<uint8_t>(id >> 24), b1 = static_cast<uint8_t>(id >> 16),
                b2 = static_cast<uint8_t>(id >> 8), b3 = static_cast<uint8_t>(id);
  return {0x30, 0x3e,                                        // SNMPv3Message
          0x02, 0x01, 0x03,                                  // msgVersion 3
          0x30, 0x11,                                        // msgGlobalData
          0x02, 0x04, b0, b1, b2, b3,                        //   msgID
          0x02, 0x03, 0x00, 0xff, 0xe3,                      //   msgMaxSize 65507
          0x04, 0x01, 0x04,                                  //   msgFlags: reportable
          0x02, 0x01, 0x03,                                  //   msgSecurityModel USM
          0x04, 0x10,                                        // msgSecurityParameters
          0x30, 0x0e, 0x04, 0x00, 0x02, 0x01, 0x00, 0x02,    //   engine id, boots,
          0x01, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00,    //   time, user, auth, priv
          0x30, 0x14,                                        // ScopedPDU
          0x04, 0x00, 0x04, 0x00,                            //   context engine id, name
          0xa0, 0x0e,                                        //   GetRequest-PDU
          0x02, 0x04, b0, b1, b2, b3,                        //     request-id
          0x02, 0x01, 0x00, 0x02, 0x01, 0x00,                //     error status, index
          0x30, 0x00};                                       //     no varbinds
}

}  // namespace

base::Result<std::string> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return base::Failf("resolve {}: {}", base::Quote(host), gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  char text[NI_MAXHOST];
  if (int rc = getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST); rc != 0) {
    return base::Failf("resolve {}: {}", base::Quote(host), gai_strerror(rc));
  }
  return std::string(text);
}

base::Status ProbeAgent(const base::Context& ctx, const std::string& host, uint16_t port, std::chrono::milliseconds timeout, int retries) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return base::Failf("resolve {}: {}", base::Quote(host), gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  const int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("socket: {}", strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) return base::Failf("connect: {}", strerror(errno));
  std::random_device rd;
  const auto msg = DiscoveryMessage(rd());
  for (int attempt = 0; attempt <= retries; ++attempt) {
    // A refused port shows as an error on the socket: wait out the attempt.
    (void)send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto err = ctx.Err()) return std::unexpected(*err);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // In slices, so a stop is noticed within a tenth of a second.
      if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) <= 0) continue;
      uint8_t buf[2048];
      if (recv(fd, buf, sizeof buf, 0) > 0) return {};
    }
  }
  return base::Failf("request timeout (after {} retries)", retries);
}

}  // namespace snmp
