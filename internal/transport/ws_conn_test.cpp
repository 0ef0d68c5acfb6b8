// A connection's end: however it was given up, destroying it is prompt.
#include "internal/transport/ws_conn.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakeplatform/fake_platform.h"

namespace transport {
namespace {

using namespace std::chrono_literals;

DialOptions DialTo(const fakeplatform::FakePlatform& platform) {
  DialOptions o;
  o.host = "127.0.0.1";
  o.port = platform.port();
  o.target = "/edge/v1";
  o.subprotocol = "edge.v1";
  return o;
}

// A close begun on a socket already aborted fails at once; it must not leave
// the close-handshake timer behind to hold the I/O thread (and the
// destructor's join) for the whole close_timeout. The time-out here is far
// beyond the bound checked, so a leftover timer shows.
TEST(WsConn, ClosingAnAbortedConnectionLeavesNothingToWaitFor) {
  fakeplatform::FakePlatform platform;
  DialOptions o = DialTo(platform);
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

// A writer that gives up on a large message while it is going out: the
// message still goes out whole, and the connection stays up for the next.
TEST(WsConn, AWriteGivenUpMidwayFinishesAndKeepsTheConnection) {
  fakeplatform::Options po;
  po.echo = true;
  fakeplatform::FakePlatform platform(po);
  DialOptions o = DialTo(platform);
  auto conn = WsConn::Dial(base::Context::Background(), o);
  ASSERT_TRUE(conn) << conn.error().Text();

  // Far more than one write of the I/O thread, so the cancel lands
  // mid-message, yet well within the second a given-up write has to finish
  // before the connection is closed, under the sanitizers on a busy machine
  // too: 4 MiB once took longer there.
  const std::string large(1024 * 1024, 'x');
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<base::Status> written;
  (*conn)->Send(ctx, large, [&](base::Status s) { written.set_value(std::move(s)); });
  cancel();
  auto w = written.get_future();
  ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  w.get();  // written, or dropped before it started: either leaves the link up

  auto [read_ctx, stop_reading] = base::WithTimeout(base::Context::Background(), 10s);
  auto next = (*conn)->Write(read_ctx, "next");
  ASSERT_TRUE(next) << "the connection went with the given-up write: " << next.error().Text();
  for (;;) {
    auto msg = (*conn)->Read(read_ctx);
    ASSERT_TRUE(msg) << msg.error().Text();
    if (msg->data == "next") break;
    EXPECT_EQ(msg->data.size(), large.size());  // the large one, echoed whole
  }
}

// Both ends close at once while a read is pending, and the peer's close
// frame lies read ahead behind a message when our close goes out: the close
// handshake still finishes at once instead of waiting out close_timeout
// (and the connection's end must not wait on it either). The hook holds the
// I/O thread on the first message so that everything lines up behind it.
TEST(WsConn, ClosingTogetherWithThePeerFinishesTheHandshake) {
  fakeplatform::FakePlatform platform;
  DialOptions o = DialTo(platform);
  o.close_timeout = 20s;
  auto conn = WsConn::Dial(base::Context::Background(), o);
  ASSERT_TRUE(conn) << conn.error().Text();
  std::promise<void> held;
  (*conn)->StartReading([&held](bool, std::string_view data) {
    if (data == "first") {
      held.set_value();
      std::this_thread::sleep_for(300ms);  // the close and what follows queue up meanwhile
    }
    return true;
  });
  platform.SendBinary("first");
  held.get_future().wait();
  platform.SendBinary("second");
  platform.Close(1000, "");
  auto closed = std::async(std::launch::async, [&] {
    (*conn)->Close(1000, "");
    conn->reset();
  });
  ASSERT_EQ(closed.wait_for(15s), std::future_status::ready) << "the close handshake stalled";
}

// Messages at each of the frame length's forms and on both sides of the
// size up to which writers frame their own messages come back whole and in
// order, while pings (the stream's own frames) go out among them; a
// writer's bytes are left as they were.
TEST(WsConn, MessagesOfEverySizeGoOutWholeAmongControlFrames) {
  fakeplatform::Options po;
  po.echo = true;
  fakeplatform::FakePlatform platform(po);
  auto conn = WsConn::Dial(base::Context::Background(), DialTo(platform));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  (*conn)->StartReading(nullptr);  // pongs come in through the pending read

  std::vector<std::string> sent;
  for (size_t size : {0, 1, 125, 126, 127, 65535, 65536, 65537, 300000}) {
    std::string m(size, '\0');
    for (size_t i = 0; i < size; ++i) m[i] = static_cast<char>(i * 131 + size);
    sent.push_back(std::move(m));
  }
  std::atomic<bool> sending{true};
  auto pinger = std::async(std::launch::async, [&, ctx = ctx] {
    int pongs = 0;
    while (sending.load() && pongs < 1000) {
      if (!(*conn)->Ping(ctx)) return -1;
      ++pongs;
    }
    return pongs;
  });
  std::vector<std::promise<base::Status>> written(sent.size() * 2);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < sent.size(); ++i) {
      if (i % 2 == 0) {
        const std::string before = sent[i];
        auto s = (*conn)->Write(ctx, sent[i]);
        ASSERT_TRUE(s) << s.error().Text();
        ASSERT_EQ(sent[i], before);
        written[round * sent.size() + i].set_value({});
      } else {
        (*conn)->Send(ctx, sent[i], [&, k = round * sent.size() + i](base::Status s) { written[k].set_value(s); });
      }
    }
  }
  for (auto& w : written) {
    auto s = w.get_future().get();
    EXPECT_TRUE(s) << s.error().Text();
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& m : sent) {
      auto got = (*conn)->Read(ctx);
      ASSERT_TRUE(got) << got.error().Text();
      ASSERT_EQ(got->data.size(), m.size());
      EXPECT_TRUE(got->data == m) << "message of " << m.size() << " bytes changed on the way";
    }
  }
  sending = false;
  EXPECT_GT(pinger.get(), 0);
}

}  // namespace
}  // namespace transport
