/*
 * Drives Listener over real loopback sockets with hand-written request bytes, so answers and
 * closes are checked as a client sees them. Served binds a free port and runs Serve on its own
 * thread until Stop cancels the context and joins it. RawClient gathers what it receives in one
 * buffer, which ReadUntil searches and Clear empties between answers. The echo handler ends its
 * body with "local" for loopback clients, so waiting for that word means waiting for the whole
 * answer.
 */
#include "internal/httpserver/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace httpserver {
namespace {

using namespace std::chrono_literals;

// A raw client socket, so that tests can send what no HTTP library would.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Kept as a flag rather than asserted, because a refused connection is what GracefulStop
    // expects at its end.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // kill the test. The call may take only part of the data, hence the loop.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the text appears, the peer closes or the time-out.
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds timeout = 5s) {
    // Fixed once, so an answer trickling in cannot stretch the time-out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches everything since the last Clear, so text that arrived earlier returns at once.
    while (got_.find(text) == std::string::npos && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close, a negative result an error such as a reset; both count as
      // closed.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    // Returned whether or not the text came, so callers must check it.
    return got_;
  }
  // True when the peer closes within the time-out.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s) {
    // Waits for text no answer is expected to hold, so only a close or the time-out ends the wait.
    ReadUntil("\x01\x02never", timeout);
    return closed_;
  }
  void Clear() { got_.clear(); }
  // Closes at once with a reset rather than a close.
  void Reset() {
    // Lingering switched on with zero seconds makes close send a reset and drop unsent data.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// A listener on 127.0.0.1 serving handler on its own thread.
class Served {
 public:
  explicit Served(Handler handler, ListenerOptions options = {}) {
    // Port 0 takes a free port, so tests do not collide. The socket listens once Bind returns, so
    // clients may connect before Serve reaches accept.
    auto l = Listener::Bind("127.0.0.1", 0, base::Logger(), options);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    listener_ = std::move(*l);
    const std::string addr = listener_->Addr();
    port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    // result_ is written by this thread and may be read only after Stop has joined it.
    thread_ = std::thread([this, handler] { result_ = listener_->Serve(ctx_, handler); });
  }
  ~Served() { Stop(); }
  void Stop() {
    cancel_();
    // Tests may call Stop themselves and the destructor calls it again; the second call finds
    // nothing to join.
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  Listener& listener() { return *listener_; }
  const base::Status& result() const { return result_; }

 private:
  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::thread thread_;
  base::Status result_;
};

Response echo(const Request& r) {
  Response res;
  res.headers = {{"Content-Type", "text/plain"}};
  // Reports the body's length, not its content: "GET /ok?x=1" gives "GET /ok q=x=1 body=0 local".
  res.body = r.method + " " + r.path + " q=" + r.raw_query + " body=" + std::to_string(r.body.size()) +
             (r.from_loopback ? " local" : " remote");
  return res;
}

TEST(Listener, BadInputGetsAnAnswerAndTheServerKeepsServing) {
  ListenerOptions opts;
  opts.body_limit = 1000;
  opts.header_limit = 4096;
  Served s(echo, opts);
  // Sizes sit just past the limits where that matters: 1001 declared bytes against 1000, and
  // chunks of 0x3e8 = 1000 and 1 byte.
  struct Case {
    const char* what;
    std::string request;
    const char* want;  // text the answer holds
  } cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
      {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400"},
      {"header flood", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(5000, 'a') + ": b\r\n\r\n", "HTTP/1.1 431"},
      {"many headers", [] {
         std::string r = "GET / HTTP/1.1\r\n";
         // No single header is long, but 10 lines of 9 bytes, 90 of 10 and 400 of 11 make 5390,
         // over the 4096 limit.
         for (int i = 0; i < 500; ++i) r += "X-H" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       "HTTP/1.1 431"},
      {"declared body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       "request body exceeds 1000 bytes\n"},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'x') +
           "\r\n1\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"bad target", "GET http://[bad HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new connection, since the server closes after an error answer.
    RawClient client(s.port());
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    std::string got = client.ReadUntil(c.want);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    EXPECT_TRUE(client.WaitClosed());
  }
  RawClient after(s.port());
  after.Send("GET /ok?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(after.ReadUntil("local").find("GET /ok q=x=1 body=0 local"), std::string::npos);
}

TEST(Listener, KeepAliveHeadAndContinue) {
  Served s(echo);
  RawClient c(s.port());
  c.Send("GET /a%20b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadUntil("local").find("GET /a b q= body=0 local"), std::string::npos);
  c.Clear();
  c.Send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n");
  // The length of the body HEAD leaves out: "HEAD /h q= body=0 local" is 23 characters.
  EXPECT_NE(head.find("Content-Length: 23"), std::string::npos) << head;
  c.Clear();
  // The answer to HEAD carries no body: the next answer starts right after it.
  c.Send("POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  // The body is held back until the interim answer arrives, as a real client would do.
  EXPECT_NE(c.ReadUntil("100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  c.Send("abc");
  std::string got = c.ReadUntil("local");
  EXPECT_NE(got.find("POST /p q= body=3 local"), std::string::npos) << got;
  EXPECT_EQ(got.find("HEAD"), std::string::npos) << got;
}

TEST(Listener, ManyIdleAndSlowClientsDoNotBlockOthers) {
  // Declared before the clients and so destroyed after them: they hang up first, and the half-sent
  // request does not use up the grace time.
  Served s(echo);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawClient>(s.port()));
  RawClient slow(s.port());
  // Promises 100 bytes and sends 9, which leaves its server thread blocked in the body read.
  slow.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part");
  RawClient gone(s.port());
  gone.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");  // and never reads its answer
  RawClient c(s.port());
  c.Send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadUntil("local").find("GET /fine"), std::string::npos);
}

TEST(Listener, GracefulStop) {
  std::atomic<bool> started{false};
  Served s([&](const Request& r) {
    // Lets the test stop the server only once the request is inside the handler, when its
    // connection counts as busy.
    started = true;
    if (r.path == "/slow") std::this_thread::sleep_for(300ms);
    if (r.path == "/forever") r.ctx.Wait();
    return echo(r);
  }, ListenerOptions{.shutdown_grace = 1000ms});
  RawClient idle(s.port());
  ASSERT_TRUE(idle.connected());
  RawClient busy(s.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started) std::this_thread::sleep_for(1ms);

  const auto t0 = std::chrono::steady_clock::now();
  // Stop blocks until Serve has returned, so it runs aside while this thread reads the answer.
  std::thread stopper([&] { s.Stop(); });
  // The request in progress is answered, then its connection closed.
  std::string got = busy.ReadUntil("local");
  EXPECT_NE(got.find("GET /slow"), std::string::npos) << got;
  // The request asked for keep-alive by default; the stop during the handler turned that into a
  // close.
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  stopper.join();
  EXPECT_TRUE(s.result().has_value());
  // Below the 1000 ms grace time, which shows that Serve left when the 300 ms request ended rather
  // than waiting the grace out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_EQ(s.listener().Addr(), "");
  EXPECT_FALSE(RawClient(s.port()).connected());
}

TEST(Listener, StopEndsRequestsThatOutlastTheGrace) {
  Served s([](const Request& r) {
    r.ctx.Wait();
    return TextError(503, "stopped");
  }, ListenerOptions{.shutdown_grace = 200ms});
  RawClient c(s.port());
  c.Send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
  // Gives the request time to reach the handler; a stop before that would just drop the
  // connection.
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  s.Stop();
  // The handler waits only on its context, so Stop returns because the context is cancelled after
  // 200 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The 503 is not checked: the socket is shut down right after the cancel, so the answer may not
  // get out.
  EXPECT_TRUE(c.WaitClosed());
}

// The request's context is the client's: it ends when the client closes or
// resets its connection, and not for a pipelined request arriving while the
// handler runs.
TEST(Listener, ARequestEndsWhenItsClientGoesAway) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ended;  // the paths whose context ended in time
  // Declared after mu, cv and ended, which its handler uses, so its threads are joined before
  // those are destroyed.
  Served s([&](const Request& r) {
    // 20 s outlasts the 10 s of waitEnded, so a missed disconnect fails the test. The other paths
    // wait 300 ms and expect their context to stay alive.
    const bool gone = r.ctx.WaitFor(r.path == "/closed" || r.path == "/reset" ? 20s : 300ms);
    std::lock_guard lock(mu);
    if (gone) ended.push_back(r.path);
    cv.notify_all();
    return echo(r);
  });
  auto waitEnded = [&](const std::string& path) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return std::find(ended.begin(), ended.end(), path) != ended.end(); });
  };
  {
    RawClient c(s.port());
    ASSERT_TRUE(c.Send("GET /closed HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Lets the handler start, so the close falls within the request.
    std::this_thread::sleep_for(50ms);
  }  // closed
  EXPECT_TRUE(waitEnded("/closed"));
  {
    RawClient c(s.port());
    ASSERT_TRUE(c.Send("GET /reset HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(50ms);
    c.Reset();
  }
  EXPECT_TRUE(waitEnded("/reset"));

  RawClient c(s.port());
  ASSERT_TRUE(c.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  // Arrives while /short is still in its 300 ms wait: readable bytes on the socket must not pass
  // for a disconnect.
  ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = c.ReadUntil("GET /next");
  EXPECT_NE(got.find("GET /short"), std::string::npos) << got;
  EXPECT_NE(got.find("GET /next"), std::string::npos) << got;
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(ended.begin(), ended.end(), "/short"), 0);
  EXPECT_EQ(std::count(ended.begin(), ended.end(), "/next"), 0);
}

TEST(Listener, BindFailures) {
  auto first = Listener::Bind("127.0.0.1", 0, base::Logger());
  ASSERT_TRUE(first);
  const std::string addr = (*first)->Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // first still listens on the port, and reuse_address does not allow a second listener there.
  auto again = Listener::Bind("127.0.0.1", port, base::Logger());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "listen tcp " + addr + ": Address already in use");
  auto v6 = Listener::Bind("::1", 0, base::Logger());
  // A machine without IPv6 fails to bind, which is no fault of the listener, so the check is
  // skipped there.
  if (v6) {
    EXPECT_TRUE((*v6)->Addr().starts_with("[::1]:")) << (*v6)->Addr();
  }
  EXPECT_EQ(JoinHostPort("::", 1903), "[::]:1903");
  EXPECT_EQ(JoinHostPort("0.0.0.0", 1903), "0.0.0.0:1903");
}

}  // namespace
}  // namespace httpserver
