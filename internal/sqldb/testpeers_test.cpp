// The test servers themselves: a port taken between its pick and the
// server's bind costs a retry, not the start.
#include "internal/sqldb/testpeers.h"

#include <utility>

#include <gtest/gtest.h>

#include "tests/support/silent_listener.h"

namespace sqldb::testpeers {
namespace {

// The held port first, as if another process had just taken it; then
// fresh ones.
PortPicker TakenFirst(uint16_t taken) {
  return [taken, first = true]() mutable {
    if (std::exchange(first, false)) return taken;
    return testsupport::FreeTCPPort();
  };
}

TEST(TestPeers, ServersMoveOnFromAPortTakenBeforeTheirBind) {
  testsupport::SilentListener held;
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
