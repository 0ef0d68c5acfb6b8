/*
 * Serves HTTP over blocking sockets, with one thread for each connection. Bind opens the listening
 * socket; Serve loops on accept and gives each socket to a Conn whose thread runs serveConn, which
 * repeats serveOne (read, call the handler, write the answer) until it returns false. Serve and
 * those threads share the connection list under conns_mu, the stopping flag, and in each Conn the
 * idle and closed flags under mu; where both locks are held, conns_mu is taken first. A stop shuts
 * sockets down to wake blocked threads, and Serve joins every thread before it returns.
 */
#include "internal/httpserver/listener.h"

#include <sys/socket.h>

#include <condition_variable>
#include <list>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "internal/httpserver/disconnect_watch.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One accepted connection. Its thread owns the socket's reads and writes;
// the stopping Serve may shut the socket down from its own thread.
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}

  // Wakes a blocked read or write of the connection's thread.
  void Shutdown() {
    std::lock_guard lock(mu);
    // Once closed is set the descriptor may already be released and its number reused, so the flag
    // is tested under the lock that serveConn holds while closing.
    if (!closed) ::shutdown(sock.native_handle(), SHUT_RDWR);
    closed = true;
  }

  tcp::socket sock;
  std::mutex mu;
  // Starts true, so a client that connects and sends nothing is dropped at once by a stop.
  bool idle = true;     // guarded by mu: waiting for the next request
  bool closed = false;  // guarded by mu: shut down, no more I/O
  // Set under conns_mu as the last act of serveConn; a join after seeing it waits only for the
  // thread to return.
  std::atomic<bool> done{false};
  std::thread thread;
};

bool isLoopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

std::string endpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

}  // namespace

std::string JoinHostPort(const std::string& host, int64_t port) {
  // Any colon marks the host as IPv6, so it must come without brackets: "::" and 1903 give
  // "[::]:1903".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

struct Listener::Impl {
  Impl(base::Logger l, ListenerOptions o) : log(std::move(l)), options(o), acceptor(ioc) {}

  void serveConn(Conn& c, const Handler& handler);
  // Reads one request; false ends the connection (after any error answer).
  bool serveOne(Conn& c, beast::flat_buffer& buf, const Handler& handler);
  void writeResponse(Conn& c, Response res, unsigned version, bool head, bool keep_alive, beast::error_code& ec);

  base::Logger log;
  ListenerOptions options;
  // Declared before acceptor and conns: members are destroyed in reverse order, and sockets must
  // go before their io_context.
  asio::io_context ioc;  // owns the sockets; all their I/O is blocking
  tcp::acceptor acceptor;

  mutable std::mutex addr_mu;
  std::string addr;  // guarded by addr_mu

  std::atomic<bool> stopping{false};
  // Ends a request's context when its client goes away.
  DisconnectWatch disconnects;
  // Ends the requests still running when the grace time is over.
  base::Context hard_ctx = base::Context::Background();
  std::function<void()> hard_cancel;

  std::mutex conns_mu;
  std::condition_variable conns_cv;  // a connection thread ended
  std::list<std::shared_ptr<Conn>> conns;  // guarded by conns_mu
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

// On a failure the half-built Impl is destroyed on return, which closes whatever was opened.
base::Result<std::unique_ptr<Listener>> Listener::Bind(const std::string& host, int64_t port, base::Logger log,
                                                       ListenerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(log), options);
  const std::string want = JoinHostPort(host, port);
  auto fail = [&](const beast::error_code& ec) { return base::Failf("listen tcp {}: {}", want, ec.message()); };
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  // With passive an empty host means the wildcard address; numeric_service keeps the port from
  // being looked up as a service name.
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service,
                                  ec);
  if (ec) return fail(ec);
  if (results.empty()) return base::Failf("listen tcp {}: no address", want);
  // Only the first address is bound, so a name with both an IPv4 and an IPv6 address listens on
  // one of them.
  const tcp::endpoint ep = results.begin()->endpoint();
  auto& a = impl->acceptor;
  if (a.open(ep.protocol(), ec); ec) return fail(ec);
  // Must precede bind. It lets a restarted server take its port back while old connections linger
  // in TIME_WAIT.
  if (a.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail(ec);
  if (a.bind(ep, ec); ec) return fail(ec);
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  // Read back from the socket, because port 0 lets the system choose the real one.
  impl->addr = endpointText(a.local_endpoint(ec));
  std::tie(impl->hard_ctx, impl->hard_cancel) = base::WithCancel(base::Context::Background());
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::string Listener::Addr() const {
  std::lock_guard lock(impl_->addr_mu);
  return impl_->addr;
}

// Runs once per Listener: stopping is never reset and the acceptor is closed at the end.
base::Status Listener::Serve(const base::Context& ctx, Handler handler) {
  Impl& s = *impl_;
  // Shutting the listening socket down wakes the blocked accept.
  std::mutex stop_mu;
  auto stop_reg = ctx.OnDone([&] {
    std::lock_guard lock(stop_mu);
    s.stopping = true;
    ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  });

  base::Status result;
  while (true) {
    beast::error_code ec;
    tcp::socket sock(s.ioc);
    s.acceptor.accept(sock, ec);
    // Tested before ec, since the stop itself makes accept fail and that is no error to return. A
    // connection accepted at that very moment is closed by sock's destructor.
    if (s.stopping) break;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: the
      // listener itself is fine.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        s.log.Warn("http accept failed", {{"error", ec.message()}});
        // The waiting connection stays queued while descriptors are short, so without a pause this
        // loop would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // Leaves through the same graceful stop as a cancelled ctx, then returns this error.
      result = base::Failf("accept tcp {}: {}", Addr(), ec.message());
      break;
    }
    // Answers go out as soon as they are written.
    sock.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Conn>(std::move(sock));
    // Held until the Conn is in the list: a thread that finishes at once blocks on conns_mu and
    // cannot report done before Serve can find it.
    std::lock_guard lock(s.conns_mu);
    // Threads of ended connections are joined as new ones come.
    for (auto it = s.conns.begin(); it != s.conns.end();) {
      // The flag was set under conns_mu, which this thread now holds, so the ending thread no
      // longer needs the lock and the join cannot deadlock.
      if ((*it)->done) {
        (*it)->thread.join();
        it = s.conns.erase(it);
      } else {
        ++it;
      }
    }
    try {
      // The raw pointer and the handler reference stay valid because Serve keeps the Conn listed
      // and joins the thread before either goes away.
      c->thread = std::thread([this, c = c.get(), &handler] { impl_->serveConn(*c, handler); });
    } catch (const std::system_error& e) {
      s.log.Warn("http connection refused: no thread", {{"error", e.what()}});
      c->Shutdown();
      continue;
    }
    s.conns.push_back(std::move(c));
  }
  {
    // The loop reads stopping without this lock, so it may leave while the callback is still about
    // to shut the acceptor down; locking waits for that. Setting the flag also tells the
    // connection threads to end after an accept failure.
    std::lock_guard lock(stop_mu);
    s.stopping = true;
  }
  stop_reg.Stop();

  // Graceful stop: idle connections go now, busy ones after their answer.
  std::unique_lock lock(s.conns_mu);
  for (auto& c : s.conns) {
    std::lock_guard cl(c->mu);
    // Busy connections are left alone: serveOne sees stopping when it picks keep-alive and ends
    // them after the answer.
    if (c->idle && !c->closed) {
      ::shutdown(c->sock.native_handle(), SHUT_RDWR);
      c->closed = true;
    }
  }
  auto all_done = [&] {
    for (auto& c : s.conns) {
      if (!c->done) return false;
    }
    return true;
  };
  // Returns false only if some thread is still running when the grace time is over.
  if (!s.conns_cv.wait_for(lock, s.options.shutdown_grace, all_done)) {
    // Cancelling comes first so that handlers waiting on their context return; the shutdown then
    // fails blocked reads and writes. A handler that ignores its context still holds up the joins
    // below.
    s.hard_cancel();
    for (auto& c : s.conns) c->Shutdown();
  }
  // Threads need conns_mu to finish, so the list is moved out and the lock released before
  // joining.
  auto conns = std::move(s.conns);
  lock.unlock();
  for (auto& c : conns) c->thread.join();
  s.hard_cancel();

  beast::error_code ec;
  s.acceptor.close(ec);
  std::lock_guard al(s.addr_mu);
  s.addr.clear();
  return result;
}

void Listener::Impl::serveConn(Conn& c, const Handler& handler) {
  {
    // Kept for the whole connection, because bytes of a pipelined next request may arrive with the
    // current one. The default limit gives 65536 + 16384 = 81920 bytes.
    beast::flat_buffer buf(options.header_limit + 16 * 1024);
    while (serveOne(c, buf, handler)) {
    }
  }
  {
    std::lock_guard lock(c.mu);
    beast::error_code ec;
    if (!c.closed) c.sock.shutdown(tcp::socket::shutdown_both, ec);
    c.closed = true;
    c.sock.close(ec);
  }
  std::lock_guard lock(conns_mu);
  // Changed under conns_mu so that Serve cannot miss the notification between testing all_done and
  // going to sleep.
  c.done = true;
  conns_cv.notify_all();
}

bool Listener::Impl::serveOne(Conn& c, beast::flat_buffer& buf, const Handler& handler) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(options.header_limit));
  parser.body_limit(options.body_limit);
  beast::error_code ec;
  const std::string too_large = fmt::format("request body exceeds {} bytes", options.body_limit);

  // Answers as HTTP/1.1 because the request's version may not have been parsed. A write error is
  // dropped, as the connection ends either way.
  auto answerAndClose = [&](Response r) {
    beast::error_code wec;
    writeResponse(c, std::move(r), 11, false, false, wec);
    return false;
  };

  http::read_header(c.sock, buf, parser, ec);
  {
    std::lock_guard lock(c.mu);
    // Comes before the error checks: a stop that shut down this idle connection also fails the
    // read, and that deserves no answer.
    if (stopping || c.closed) return false;
    c.idle = false;
  }
  // Beast compares a declared Content-Length with the limit while parsing the header, so this 413
  // goes out before the body is read.
  if (ec == http::error::body_limit) return answerAndClose(TextError(413, too_large));
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return answerAndClose(TextError(431, "request header fields too large"));
  }
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message) return false;
  if (ec) {
    // A malformed request; a socket failure makes the answer fail too.
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return answerAndClose(TextError(400, "bad request"));
    }
    return false;
  }

  const auto& hdr = parser.get();
  // Such a client holds its body back until told to go on. Sent after the limit check, so an
  // oversized declared body is refused rather than invited.
  if (hdr[http::field::expect] == "100-continue") {
    http::response<http::empty_body> cont{http::status::continue_, hdr.version()};
    http::write(c.sock, cont, ec);
    if (ec) return false;
  }
  if (!parser.is_done()) http::read(c.sock, buf, parser, ec);
  // A chunked body declares no length, so its size shows only while reading.
  if (ec == http::error::body_limit) return answerAndClose(TextError(413, too_large));
  if (ec) return false;

  // Moves the message out of the parser; hdr must not be used from here on.
  auto msg = parser.release();
  Request req;
  // Ends with the client, or at the server's hard stop; released once the
  // answer is made.
  auto [req_ctx, end_request] = base::WithCancel(hard_ctx);
  struct EndRequest {
    std::function<void()>& end;
    ~EndRequest() { end(); }
  } end_at_return{end_request};
  req.ctx = req_ctx;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto target = boost::urls::parse_origin_form(req.target);
  if (!target) {
    // "*" is no origin-form target, so it fails to parse although OPTIONS allows it.
    if (req.method == "OPTIONS" && req.target == "*") {
      req.path = "*";
    } else {
      return answerAndClose(TextError(400, "bad request: malformed request target"));
    }
  } else {
    // The path is percent-decoded, the query stays encoded: "/a%20b?x=%31" gives "/a b" and
    // "x=%31".
    req.path = target->path();
    if (target->has_query()) req.raw_query = std::string(target->encoded_query());
  }
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body());
  beast::error_code rec;
  // Fails when the peer has already gone; the two fields then keep their defaults.
  auto remote = c.sock.remote_endpoint(rec);
  if (!rec) {
    req.remote_addr = endpointText(remote);
    req.from_loopback = isLoopback(remote.address());
  }
  const bool head = req.method == "HEAD";
  const bool keep_alive = msg.keep_alive();

  Response res;
  try {
    // Scoped to the try block, so the watch ends before the answer is written.
    auto watching = disconnects.Watch(c.sock.native_handle(), end_request);
    res = handler(req);
  } catch (const std::exception& e) {
    log.Error("http handler failed", {{"path", req.path}, {"error", e.what()}});
    res = TextError(500, "internal server error");
  }
  // Beast throws on a code above 999, and writeResponse runs outside the try block.
  if (res.status < 100 || res.status > 999) {
    log.Error("http handler answered an invalid status", {{"path", req.path}, {"status", res.status}});
    res = TextError(500, fmt::format("invalid status code {}", res.status));
  }

  bool again;
  {
    std::lock_guard lock(c.mu);
    // Decided once, so the Connection header sent and what happens afterwards agree, even if a
    // stop begins during the write.
    again = keep_alive && !stopping && !c.closed;
  }
  writeResponse(c, std::move(res), msg.version(), head, again, ec);
  if (ec || !again) return false;
  std::lock_guard lock(c.mu);
  // Serve sets stopping before it looks at idle under mu. So either it finds this connection idle
  // and shuts it down, or the test below sees the stop.
  c.idle = true;
  return !stopping;
}

void Listener::Impl::writeResponse(Conn& c, Response r, unsigned version, bool head, bool keep_alive,
                                   beast::error_code& ec) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  // insert keeps repeated names as separate lines, which Set-Cookie needs.
  for (auto& [k, v] : r.headers) res.insert(k, v);
  // Taken before the body is moved, so HEAD reports the length that its body would have had.
  const size_t size = r.body.size();
  if (!head) res.body() = std::move(r.body);
  const bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
  if (!bodiless) res.content_length(size);
  // Depends on the version set above: 1.1 needs a header only to close, 1.0 only to stay open.
  res.keep_alive(keep_alive);
  // One write for header and body: two small writes would wait for the
  // client's delayed acknowledgement.
  http::serializer<false, http::string_body> sr(res);
  if (head) {
    http::write_header(c.sock, sr, ec);
  } else {
    http::write(c.sock, sr, ec);
  }
}

}  // namespace httpserver
