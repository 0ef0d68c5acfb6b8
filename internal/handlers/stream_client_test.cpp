/*
 * Checks how StreamClient::Do() ends when a server accepts a connection but stays silent. Three
 * requests go to such a listener and end by the client's own limit, by cancellation from another
 * thread and by a context deadline, each with its own error.
 */
#include "internal/handlers/stream_client.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/silent_listener.h"

namespace handlers {
namespace {

using namespace std::chrono_literals;

// Connections complete in the kernel's backlog and no answer ever comes.
class SilentServer {
 public:
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

 private:
  testsupport::SilentListener listener_;
};

base::Status ignore(int, std::string_view) { return {}; }

TEST(StreamClient, AServerThatNeverAnswersEndsByTimeOutOrCancellation) {
  SilentServer server;
  HTTPRequest req;
  req.url = server.url();

  StreamClient short_timeout(StreamClientOptions{.timeout = 200ms});
  const auto t0 = std::chrono::steady_clock::now();
  // This context has no deadline, so the error is curl's text and not a context error.
  auto timed_out = short_timeout.Do(base::Context::Background(), req, ignore);
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().Text().find("timed out"), std::string::npos) << timed_out.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // The context's own end comes back as its error; a deadline shorter than
  // the client's limit wins.
  StreamClient client(StreamClientOptions{.timeout = 30s});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread holds its own copy of cancel and fires while Do() blocks the test's thread.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = client.Do(ctx, req, ignore);
  // Joined before the ASSERT, which may return early; destroying a joinable thread ends the
  // process.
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
