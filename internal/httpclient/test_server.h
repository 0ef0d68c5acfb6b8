// A small HTTP/1.1 server on 127.0.0.1 for tests of outbound HTTP: one
// thread per connection, one request per connection, answers from a
// handler. Header-only; for tests only.
//
// Thread rules: the handler runs on connection threads, several at once;
// Requests() may be read from the test thread at any time. The destructor
// stops accepting and joins every thread (a handler that sleeps should
// wait on Stopping() so that shutdown stays quick).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httpclient::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // Names are compared exactly, so the case must be that of the sent name. A missing header and an
  // empty one both give ""; HasHeader tells them apart.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return true;
    }
    return false;
  }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The acceptor thread starts one thread per connection, and that thread runs Serve from the first
// byte to the close. mu_ is not held while the handler runs, so a handler may call Requests or
// WaitStopping on the server it is given.
class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&, TestServer&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sin_port stays 0, which lets the kernel pick a free port; getsockname then reads the chosen
    // one back for port() and Url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, as Accept needs the listening socket. Clients can connect as soon as the
    // constructor returns.
    acceptor_ = std::thread([this] { Accept(); });
  }

  // The order matters: stopping_ is set first, so that a connection accepted from then on is
  // closed and not served; shutdown then wakes the acceptor from accept4; and only once the
  // acceptor is joined can threads_ grow no more.
  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    // The threads are joined without mu_, because Serve and WaitStopping take it themselves:
    // joining under the lock would deadlock.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  int port() const { return port_; }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Waits up to d or until the server stops; true when stopping.
  bool WaitStopping(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first wait, so a call made after stopping began returns
    // true at once.
    return cv_.wait_for(lock, d, [this] { return stopping_; });
  }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // One lock covers both the check and the emplace, so the destructor cannot set stopping_
      // between them.
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      threads_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string in;
    char buf[65536];
    size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
      // The search covers all bytes so far, so a blank line split between two reads is still
      // found.
      header_end = in.find("\r\n\r\n");
    }
    SeenRequest req;
    size_t line_end = in.find("\r\n");
    std::string first = in.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    // For "GET /a HTTP/1.1", then "Host: x", line_end is 15 and the header starts at 17. It ends
    // at 24, which is also header_end, so at becomes 26 and the loop stops.
    for (size_t at = line_end + 2; at < header_end;) {
      size_t end = in.find("\r\n", at);
      std::string line = in.substr(at, end - at);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value = colon + 1 < line.size() ? line.substr(colon + 1) : "";
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "Content-Length") content_length = std::stoul(value);
      req.headers.emplace_back(name, value);
      at = end + 2;
    }
    // The last read may have brought part of the body along; the loop fetches the rest. A client
    // that closes early leaves a shorter body, which is still recorded.
    req.body = in.substr(header_end + 4);
    while (req.body.size() < content_length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a test can see the request while its answer is still
      // held back.
      seen_.push_back(req);
    }
    Reply reply = handler_(req, *this);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    bool has_length = false;
    for (const auto& [k, v] : reply.headers) {
      out += k + ": " + v + "\r\n";
      // A Content-Length given by the handler replaces the computed one, so a test can announce a
      // length that differs from the body sent.
      has_length = has_length || k == "Content-Length";
    }
    if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += reply.body;
    size_t sent = 0;
    while (sent < out.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; otherwise SIGPIPE would end the test process.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                // guarded by mu_
  std::vector<std::thread> threads_;     // guarded by mu_
  std::vector<SeenRequest> seen_;        // guarded by mu_
};

}  // namespace httpclient::testing
