// Test support: a TCP proxy on 127.0.0.1 in front of a server, to break the
// way to it as networks do: silently (what the server sends is lost while
// the connections stay open), or with every connection cut and new ones
// refused for a while.
//
// Every method may be called from any thread; the proxy runs its own I/O
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace opcua::testing {

class TcpProxy {
 public:
  explicit TcpProxy(uint16_t target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  uint16_t Port() const;
  std::string Url() const;  // "opc.tcp://127.0.0.1:<port>"

  // From now on drops what the server sends; the client's bytes still reach it.
  void Blackhole();
  // Closes every connection; until Restore, new ones are closed at once.
  void Cut();
  // Forwards again and lets new connections through.
  void Restore();
  // Connections accepted and passed on so far.
  int Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace opcua::testing
