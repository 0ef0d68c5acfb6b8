#include "internal/handlers/stream_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace handlers {
namespace {

using namespace std::chrono_literals;

// A listener that never accepts: connections complete in the kernel's
// backlog and no answer ever comes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

base::Status ignore(int, std::string_view) { return {}; }

TEST(StreamClient, AServerThatNeverAnswersEndsByTimeOutOrCancellation) {
  SilentServer server;
  HTTPRequest req;
  req.url = server.url();

  StreamClient short_timeout(StreamClientOptions{.timeout = 200ms});
  const auto t0 = std::chrono::steady_clock::now();
  auto timed_out = short_timeout.Do(base::Context::Background(), req, ignore);
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().Text().find("timed out"), std::string::npos) << timed_out.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // The context's own end comes back as its error; a deadline shorter than
  // the client's limit wins.
  StreamClient client(StreamClientOptions{.timeout = 30s});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = client.Do(ctx, req, ignore);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ContextCanceled())) << cancelled.error().Text();

  auto [short_ctx, stop] = base::WithTimeout(base::Context::Background(), 150ms);
  auto expired = client.Do(short_ctx, req, ignore);
  stop();
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(base::ContextDeadlineExceeded())) << expired.error().Text();
}

}  // namespace
}  // namespace handlers
