/*
 * Forwards bytes both ways between each accepted client and the target port, with switches to lose
 * or cut the traffic. One accept is pending at a time, and each connected pair runs two
 * independent pumps, each a chain of one read followed by one write. Once the thread runs, the
 * pairs and their sockets are handled there, so Cut and the destructor post their work to it; the
 * switches and the counter are atomics.
 */
#include "internal/opcua/tcp_proxy.h"

#include <boost/asio.hpp>

#include <array>
#include <atomic>
#include <list>
#include <thread>

#include <fmt/format.h>

namespace opcua::testing {
namespace asio = boost::asio;
using asio::ip::tcp;

struct TcpProxy::Impl {
  struct Pair {
    explicit Pair(asio::io_context& io) : client(io), server(io) {}
    tcp::socket client;
    tcp::socket server;
    std::array<char, 16384> up{};    // client to server
    std::array<char, 16384> down{};  // server to client
  };

  asio::io_context io;
  // Port 0 lets the system choose a free port, which Port() reads back.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  uint16_t target;
  std::list<std::shared_ptr<Pair>> pairs;  // I/O thread only
  std::atomic<bool> blackhole{false};
  std::atomic<bool> refusing{false};
  std::atomic<int> connections{0};
  std::thread thread;

  explicit Impl(uint16_t t) : target(t) {}

  void Accept() {
    auto pair = std::make_shared<Pair>(io);
    acceptor.async_accept(pair->client, [this, pair](boost::system::error_code ec) {
      if (ec) return;
      if (refusing) {
        Close(*pair);
      } else {
        pairs.push_back(pair);
        pair->server.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target),
                                   [this, pair](boost::system::error_code ec) {
                                     if (ec) return Close(*pair);
                                     connections++;
                                     Pump(pair, pair->client, pair->server, pair->up, false);
                                     Pump(pair, pair->server, pair->client, pair->down, true);
                                   });
      }
      Accept();
    });
  }

  void Pump(const std::shared_ptr<Pair>& pair, tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf,
            bool from_server) {
    // The captured pair keeps the sockets and the buffer behind these references alive while the
    // operation is pending, even after CutAll has emptied the list.
    from.async_read_some(asio::buffer(buf), [this, pair, &from, &to, &buf, from_server](boost::system::error_code ec,
                                                                                         size_t n) {
      if (ec) return Close(*pair);
      // The bytes are read and dropped rather than left unread, so the server can go on sending
      // without filling its socket buffers.
      if (from_server && blackhole) return Pump(pair, from, to, buf, from_server);
      asio::async_write(to, asio::buffer(buf.data(), n), [this, pair, &from, &to, &buf, from_server](
                                                             boost::system::error_code ec, size_t) {
        if (ec) return Close(*pair);
        Pump(pair, from, to, buf, from_server);
      });
    });
  }

  static void Close(Pair& p) {
    boost::system::error_code ignored;
    p.client.close(ignored);
    p.server.close(ignored);
  }

  void CutAll() {
    for (auto& p : pairs) Close(*p);
    pairs.clear();
  }
};

TcpProxy::TcpProxy(uint16_t target_port) : impl_(std::make_unique<Impl>(target_port)) {
  // An accept must be pending before the thread starts, since run() returns as soon as it has no
  // work.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TcpProxy::~TcpProxy() {
  // Closing the acceptor and the sockets ends their pending operations, so run() runs out of work
  // and the join can return.
  asio::post(impl_->io, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->CutAll();
  });
  impl_->thread.join();
}

uint16_t TcpProxy::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TcpProxy::Url() const { return fmt::format("opc.tcp://127.0.0.1:{}", Port()); }

void TcpProxy::Blackhole() { impl_->blackhole = true; }

void TcpProxy::Cut() {
  // Set before the cut is posted, so a client that reconnects at once is already refused.
  impl_->refusing = true;
  asio::post(impl_->io, [this] { impl_->CutAll(); });
}

void TcpProxy::Restore() {
  impl_->blackhole = false;
  impl_->refusing = false;
}

int TcpProxy::Connections() const { return impl_->connections; }

}  // namespace opcua::testing
