// The test servers themselves: a port taken between its pick and the
// server's bind costs a retry, not the start.
#include "internal/sqldb/testpeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace sqldb::testpeers {
namespace {

// A listener on 127.0.0.1 that holds its port until destroyed.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The held port first, as if another process had just taken it; then
// fresh ones.
PortPicker TakenFirst(uint16_t taken) {
  return [taken, first = true]() mutable {
    if (std::exchange(first, false)) return taken;
    return FreePort();
  };
}

TEST(TestPeers, ServersMoveOnFromAPortTakenBeforeTheirBind) {
  HeldPort held;
  {
    SCOPED_TRACE("PostgreSQL");
    auto pg = PostgresServer::Start(TakenFirst(held.port()));
    ASSERT_TRUE(pg) << pg.error().Text();
    EXPECT_NE((*pg)->port(), held.port());
    auto one = (*pg)->Psql("SELECT 1");
    ASSERT_TRUE(one) << one.error().Text();
    EXPECT_EQ(*one, "1\n");
  }
  {
    // A listener on the port answers a connect as a started server would.
    SCOPED_TRACE("MariaDB");
    auto maria = MariaDBServer::Start(TakenFirst(held.port()));
    ASSERT_TRUE(maria) << maria.error().Text();
    EXPECT_NE((*maria)->port(), held.port());
    auto one = (*maria)->Client("SELECT 1");
    ASSERT_TRUE(one) << one.error().Text();
    EXPECT_EQ(*one, "1\n");
  }
}

}  // namespace
}  // namespace sqldb::testpeers
