// A connection's end: however it was given up, destroying it is prompt.
#include "internal/transport/ws_conn.h"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/fakeplatform/fake_platform.h"

namespace transport {
namespace {

using namespace std::chrono_literals;

// A close begun on a socket already aborted fails at once; it must not leave
// the close-handshake timer behind to hold the I/O thread (and the
// destructor's join) for the whole close_timeout. The time-out here is far
// beyond the bound checked, so a leftover timer shows.
TEST(WsConn, ClosingAnAbortedConnectionLeavesNothingToWaitFor) {
  fakeplatform::FakePlatform platform;
  DialOptions o;
  o.host = "127.0.0.1";
  o.port = platform.port();
  o.target = "/edge/v1";
  o.subprotocol = "edge.v1";
  o.close_timeout = 120s;
  for (bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "with a read pending" : "without a read");
    auto conn = WsConn::Dial(base::Context::Background(), o);
    ASSERT_TRUE(conn) << conn.error().Text();
    if (reading) (*conn)->StartReading(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    (*conn)->Abort();
    (*conn)->Close(1000, "");
    conn->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  }
}

}  // namespace
}  // namespace transport
