// Black-box tests of failure reports: controller against a loopback stand-in
// of the Sentry service, with a run that ends in an error (its HTTP port is
// taken).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int listenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "listen on 127.0.0.1";
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Accepts HTTP requests and keeps them whole; answers 200, or never.
class SentryStub {
 public:
  // Listening comes before the thread starts, so serve() finds fd_ set and port() is valid as soon
  // as the constructor returns.
  explicit SentryStub(bool answer) : answer_(answer) {
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The join has to come before the closes: serve() uses fd_ and held_ without a lock, and only
  // after it has ended may this thread touch them.
  ~SentryStub() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, since serve() may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Takes one connection at a time. The 50 ms poll keeps an idle loop looking at stop_, so the
  // destructor's join is not stuck in accept.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req = readRequest(c);
      {
        // Stored before any reply goes out: a client that has its answer is already counted in
        // requests().
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      if (!answer_) {
        // Kept open until the destructor, so the client meets silence and not a closed connection.
        held_.push_back(c);
        continue;
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  // Reads until the headers and the announced body are in. `want` stays at npos until the blank
  // line is found; with that at offset 120 and a Content-Length of 300 it becomes 120 + 4 + 300 =
  // 424. Three seconds of silence, end of stream or an error returns what has arrived so far.
  static std::string readRequest(int c) {
    std::string s;
    char buf[4096];
    size_t want = std::string::npos;
    while (s.size() < want) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 3000) != 1) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<size_t>(n));
      const size_t head = s.find("\r\n\r\n");
      if (head != std::string::npos && want == std::string::npos) {
        const size_t cl = s.find("Content-Length: ");
        // Only a Content-Length ahead of the blank line counts, not the same text in the body. 16
        // is the length of "Content-Length: ", and stoul stops at the line's end. Without the
        // header the request ends with its headers.
        want = head + 4 + (cl != std::string::npos && cl < head ? std::stoul(s.substr(cl + 16)) : 0);
      }
    }
    return s;
  }

  bool answer_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

// Holds a listening socket on the controller's port for the whole test, so every run() fails to
// listen and exits by itself with code 1. Tests set their Sentry variables in options_ before
// calling run().
class SentryReports : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("sentry_");
    options_.env["PROGRAMDATA"] = dir_;
    busy_fd_ = listenLoopback(busy_port_);  // the run fails to listen here
    options_.env["HOST"] = "127.0.0.1";
    options_.env["PORT"] = std::to_string(busy_port_);
    options_.timeout = 20s;
  }
  void TearDown() override {
    ::close(busy_fd_);
    fs::remove_all(dir_);
  }
  testsupport::ProcessResult run() { return testsupport::RunProcess(CONTROLLER_BIN, {}, options_); }

  std::string dir_;
  int busy_fd_ = -1, busy_port_ = 0;
  testsupport::ProcessOptions options_;
};

TEST_F(SentryReports, FatalRunErrorIsReportedOnce) {
  SentryStub stub(true);
  options_.env["SENTRY_DSN"] = "http://pubkey@127.0.0.1:" + std::to_string(stub.port()) + "/42";
  auto r = run();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find(R"("msg":"sentry enabled","environment":"production")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("msg":"fatal error")"), std::string::npos) << r.out;
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // rfind from position 0 matches only at the start. The 42 in the path and the key below both
  // come from the DSN.
  EXPECT_EQ(reqs[0].rfind("POST /api/42/envelope/ HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("sentry_key=pubkey"), std::string::npos);
  EXPECT_NE(reqs[0].find(R"("release":"controller@2.2.0")"), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find(R"("environment":"production")"), std::string::npos);
  EXPECT_NE(reqs[0].find(std::to_string(busy_port_)), std::string::npos) << "the error's text: " << reqs[0];
}

TEST_F(SentryReports, DisabledSendsNothing) {
  SentryStub stub(true);
  options_.env["SENTRY_DSN"] = "http://pubkey@127.0.0.1:" + std::to_string(stub.port()) + "/42";
  for (const char* v : {"TRUE", "1"}) {
    options_.env["DISABLE_SENTRY"] = v;
    auto r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(R"("msg":"sentry disabled via DISABLE_SENTRY")"), std::string::npos) << r.out;
  }
  options_.env["DISABLE_SENTRY"] = "yes";  // not a word that disables
  auto r = run();
  EXPECT_NE(r.out.find(R"("msg":"sentry enabled")"), std::string::npos) << r.out;
  // One stub serves all three runs, so a total of one shows that the two disabled runs sent
  // nothing.
  EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(SentryReports, BadDSNOnlyWarns) {
  options_.env["SENTRY_DSN"] = "not a dsn";
  auto r = run();
  EXPECT_EQ(r.exit_code, 1);
  // The pattern stops inside the error string, so any detail may follow "invalid DSN".
  EXPECT_NE(r.out.find(R"("level":"WARN","msg":"sentry init failed","error":"invalid DSN)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("msg":"fatal error")"), std::string::npos);
}

TEST_F(SentryReports, SilentServiceDoesNotHoldTheExit) {
  SentryStub stub(false);
  options_.env["SENTRY_DSN"] = "http://pubkey@127.0.0.1:" + std::to_string(stub.port()) + "/42";
  const auto start = std::chrono::steady_clock::now();
  auto r = run();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  // The stub records a request even when it will not answer it, so this proves the report was sent
  // before the wait was given up.
  EXPECT_EQ(stub.requests().size(), 1u);
  EXPECT_LT(took, 4s);  // the flush gives up after 2 s
}

}  // namespace
