#include "tests/fakeclaim/fake_claim_server.h"

#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

namespace fakeclaim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// Accepts only an object of exactly two strings, claim_token first and csr_pem second; the order
// matters because the members are walked in the order they were sent. body_ok is set at the very
// end, so after an early return claim_token may be filled while body_ok is not set.
void parseClaimBody(SeenRequest& seen) {
  boost::system::error_code ec;
  json::value v = json::parse(seen.body, ec);
  if (ec || !v.is_object()) return;
  const json::object& obj = v.as_object();
  if (obj.size() != 2) return;
  auto it = obj.begin();
  if (it->key() != "claim_token" || !it->value().is_string()) return;
  seen.claim_token = std::string(it->value().as_string());
  ++it;
  if (it->key() != "csr_pem" || !it->value().is_string()) return;
  seen.csr_pem = std::string(it->value().as_string());
  seen.body_ok = true;
}

}  // namespace

// The acceptor is built from io, so io must stay declared before it. The owner's CA is used in the
// constructor and must already exist by then.
struct FakeClaimServer::Impl {
  FakeClaimServer& owner;
  ServerOptions options;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<SeenRequest> seen;
  int port = 0;

  Impl(FakeClaimServer& o, ServerOptions opts) : owner(o), options(std::move(opts)) {
    const IssuedCert server = owner.ca_.IssueServer();
    tls.use_certificate_chain(asio::buffer(server.cert_pem));
    tls.use_private_key(asio::buffer(server.key_pem), asio::ssl::context::pem);
    // A client that offers nothing newer than TLS 1.2 fails in the handshake, so its request is
    // not recorded.
    if (options.mode == Mode::kTLS13Only) {
      SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_3_VERSION);
    }
    // Port 0 lets the system pick a free port, which is read back after the bind.
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Queued before the thread starts, since io.run() returns at once when it has no work.
    asio::co_spawn(io, acceptLoop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // stop() makes run() return even while coroutines are still waiting, as in kNeverAnswer. The
    // join must finish before the members are destroyed, because the thread uses them.
    io.stop();
    thread.join();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // The request and its CSR are checked before the mode is looked at, so a malformed claim gets
  // 400 even from a server set to redirect or forbid.
  http::response<http::string_body> answer(const SeenRequest& req) {
    http::response<http::string_body> res;
    res.version(11);
    res.set(http::field::content_type, "application/json");
    auto json_answer = [&](http::status status, json::object body) {
      res.result(status);
      res.body() = json::serialize(body);
    };
    if (req.method != "POST" || !req.body_ok || req.claim_token != options.expected_token) {
      json_answer(http::status::bad_request, {{"error", "bad claim request"}});
      return res;
    }
    const std::string cert = owner.ca_.SignRequest(req.csr_pem, std::chrono::system_clock::now() + options.cert_lifetime);
    // An empty certificate is taken as a CSR that could not be signed.
    if (cert.empty()) {
      json_answer(http::status::bad_request, {{"error", "bad csr"}});
      return res;
    }
    json::object ok{{"client_cert_pem", cert}, {"server_ca_cert_pem", owner.ca_.cert_pem()}};
    if (options.include_tenant_ca) ok["tenant_ca_cert_pem"] = owner.tenant_ca_.cert_pem();
    switch (options.mode) {
      case Mode::kForbiddenLongBody:
        res.result(http::status::forbidden);
        res.set(http::field::content_type, "text/plain");
        res.body() = "  \n" + std::string(600, 'x');
        break;
      // A 307 asks the client to repeat the same POST, and the location is this same endpoint, so
      // a client that followed it would be redirected again.
      case Mode::kRedirect:
        res.result(http::status::temporary_redirect);
        res.set(http::field::location, owner.url());
        res.body() = "elsewhere";
        break;
      case Mode::kCreated:
        json_answer(http::status::created, ok);
        break;
      case Mode::kMissingCert:
        ok.erase("client_cert_pem");
        json_answer(http::status::ok, ok);
        break;
      case Mode::kMissingServerCA:
        ok.erase("server_ca_cert_pem");
        json_answer(http::status::ok, ok);
        break;
      default:
        json_answer(http::status::ok, ok);
    }
    return res;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
    auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hs_ec) co_return;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [read_ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
    if (read_ec) co_return;

    SeenRequest seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    seen.content_type = std::string(req[http::field::content_type]);
    seen.accept = std::string(req[http::field::accept]);
    seen.body = req.body();
    parseClaimBody(seen);
    {
      // Recorded before any answer is written, so a client that has its reply can count on
      // requests() holding the call.
      std::lock_guard lock(mu);
      this->seen.push_back(seen);
    }

    if (options.mode == Mode::kNeverAnswer) {
      // Hold the connection open until the server is destroyed.
      asio::steady_timer forever(io, asio::steady_timer::time_point::max());
      // The timer's expiry is the largest time point, so this wait lasts until the destructor
      // stops io.
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    auto res = answer(seen);
    res.keep_alive(false);
    // Sets Content-Length from the body, so it has to come after answer() has filled it.
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    // Sends the TLS close notice, so the client sees an orderly end and not a cut connection; the
    // result is ignored, as the client may already be gone.
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
};

FakeClaimServer::FakeClaimServer(ServerOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

FakeClaimServer::~FakeClaimServer() = default;

int FakeClaimServer::port() const { return impl_->port; }

std::string FakeClaimServer::url() const { return "https://127.0.0.1:" + std::to_string(port()) + "/v1/claim"; }

// Returns a copy made under the lock, so the caller can read it while the server thread goes on
// adding requests.
std::vector<SeenRequest> FakeClaimServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace fakeclaim
