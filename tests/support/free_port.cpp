#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <set>

namespace testsupport {

namespace {

// Ports are drawn below Linux's ephemeral range (32768 and up), so no
// outgoing connection of any process can take one between our check and the
// bind of the program under test. Parallel tests draw at random; within one
// process a port is never handed out twice.
constexpr uint16_t kFirstPort = 20000;
constexpr uint16_t kEndPort = 32768;

bool CanBind(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

uint16_t FreePort(int type) {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  static std::set<uint16_t> handed_out;
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> draw(kFirstPort, kEndPort - 1);
  for (;;) {
    const auto port = static_cast<uint16_t>(draw(rng));
    if (handed_out.contains(port) || !CanBind(type, port)) continue;
    handed_out.insert(port);
    return port;
  }
}

}  // namespace

uint16_t FreeTCPPort() { return FreePort(SOCK_STREAM); }

uint16_t FreeUDPPort() { return FreePort(SOCK_DGRAM); }

}  // namespace testsupport
