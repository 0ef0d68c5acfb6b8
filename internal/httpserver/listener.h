// A plain HTTP/1.1 listener: one thread per connection, keep-alive, a body
// and a header size limit, and a graceful stop. Beast lives only in
// listener.cpp.
//
// Bind once, then Serve on one thread; Addr may be called from any thread.
// The handler runs on the connections' threads, any number at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/httpserver/http_types.h"

namespace httpserver {

struct ListenerOptions {
  // A larger body is answered 413 "request body exceeds <n> bytes".
  size_t body_limit = 10 * 1024 * 1024;
  // The request line and headers together; larger is answered 431.
  size_t header_limit = 64 * 1024;
  // After ctx ends, open requests get this long to finish.
  std::chrono::milliseconds shutdown_grace{10000};
};

class Listener {
 public:
  // Binds and listens on host:port (host may be a name or an address; an
  // IPv6 address without brackets). Fails with "listen tcp <addr>: <why>".
  static base::Result<std::unique_ptr<Listener>> Bind(const std::string& host, int64_t port, base::Logger log,
                                                      ListenerOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address ("127.0.0.1:1903", "[::]:1903"); "" once Serve has ended.
  std::string Addr() const;

  // Serves until ctx ends, then stops accepting, closes idle connections,
  // lets requests in progress finish within the grace time, closes the rest
  // and returns once every connection thread has ended. An accept failure
  // other than the stop is returned.
  base::Status Serve(const base::Context& ctx, Handler handler);

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(const std::string& host, int64_t port);

}  // namespace httpserver
