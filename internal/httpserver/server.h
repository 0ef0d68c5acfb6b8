// The local HTTP server: health endpoints, the edge apps' routes under
// "/apps/", and the proxy to the platform for everything else.
//
// Routes are registered before ListenAndServe; ListeningAddr may be called
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/config/config.h"
#include "internal/httpserver/health.h"
#include "internal/httpserver/listener.h"
#include "internal/httpserver/proxy.h"
#include "internal/httpserver/router.h"

namespace transport {
class Manager;
}

namespace httpserver {

class Server {
 public:
  // The catch-all route goes to the proxy, which calls the platform through link.
  Server(const config::Config& cfg, std::shared_ptr<transport::Manager> link,
         std::shared_ptr<MiddlewareGateway> middleware, std::shared_ptr<outbox::Outbox> outbox, base::Logger log,
         ListenerOptions options = {});
  // The same with the platform call given directly (tests, benchmarks).
  Server(const config::Config& cfg, CloudCall call, std::shared_ptr<MiddlewareGateway> middleware,
         std::shared_ptr<outbox::Outbox> outbox, base::Logger log, ListenerOptions options = {});

  // GET and HEAD of "/health", "/livez", "/readyz" and "/outbox".
  void RegisterHealthRoutes(std::shared_ptr<const HealthHandler> health);
  // Every method on "/apps/" and below.
  void RegisterEdgeAppRoutes(Handler handler);

  // Binds HOST:PORT, serves until ctx ends and stops gracefully (open
  // requests get 10 s). A bind failure is returned at once.
  base::Status ListenAndServe(const base::Context& ctx);

  // The bound address, or nullopt before binding and after the end.
  std::optional<std::string> ListeningAddr() const;
  // Waits until the listener is bound or ListenAndServe has ended (false),
  // at most timeout.
  bool WaitListening(std::chrono::milliseconds timeout) const;

 private:
  std::string host_;
  int64_t port_;
  base::Logger log_;
  ListenerOptions options_;
  std::shared_ptr<Proxy> proxy_;
  Router router_;

  mutable std::mutex listener_mu_;
  mutable std::condition_variable listener_cv_;  // listener_ or ended_ changed
  Listener* listener_ = nullptr;  // guarded by listener_mu_; set while serving
  bool ended_ = false;            // guarded by listener_mu_
};

}  // namespace httpserver
