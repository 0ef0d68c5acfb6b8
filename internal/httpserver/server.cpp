/*
 * Joins the router, the proxy and the listener into one server. The constructors send the
 * catch-all route to the proxy, the Register methods add more specific routes, and ListenAndServe
 * then blocks until serving ends. Other threads follow its state through listener_ and ended_,
 * which change under listener_mu_ with a notification each time.
 */
#include "internal/httpserver/server.h"

#include "internal/transport/manager.h"

namespace httpserver {

// The callback keeps its own share of link, so the manager lives at least as long as the proxy
// that calls it.
Server::Server(const config::Config& cfg, std::shared_ptr<transport::Manager> link,
               std::shared_ptr<MiddlewareGateway> middleware, std::shared_ptr<outbox::Outbox> outbox,
               base::Logger log, ListenerOptions options)
    : Server(
          cfg,
          [link](const base::Context& ctx, const v1::CloudBoundCall& call) { return link->Call(ctx, call); },
          std::move(middleware), std::move(outbox), std::move(log), options) {}

Server::Server(const config::Config& cfg, CloudCall call, std::shared_ptr<MiddlewareGateway> middleware,
               std::shared_ptr<outbox::Outbox> outbox, base::Logger log, ListenerOptions options)
    : host_(cfg.Host), port_(cfg.Port), log_(log), options_(options) {
  // log_ has already taken its copy of the logger, so the argument can be moved on.
  proxy_ = std::make_shared<Proxy>(ProxyConfig{cfg.OfflineBuffer.Enabled}, std::move(call), std::move(middleware),
                                   std::move(outbox), std::move(log));
  router_.HandleAll([p = proxy_](const Request& req) { return p->Serve(req); });
}

void Server::RegisterHealthRoutes(std::shared_ptr<const HealthHandler> h) {
  router_.HandleGet("/health", [h](const Request& r) { return h->Health(r); });
  router_.HandleGet("/livez", [h](const Request& r) { return h->Livez(r); });
  router_.HandleGet("/readyz", [h](const Request& r) { return h->Readyz(r); });
  router_.HandleGet("/outbox", [h](const Request& r) { return h->OutboxStatus(r); });
}

void Server::RegisterEdgeAppRoutes(Handler handler) { router_.HandleSubtree("/apps/", std::move(handler)); }

base::Status Server::ListenAndServe(const base::Context& ctx) {
  auto listener = Listener::Bind(host_, port_, log_, options_);
  if (!listener) {
    std::lock_guard lock(listener_mu_);
    // Wakes the waiters at once; otherwise they would sit out their whole timeout after a failed
    // bind.
    ended_ = true;
    listener_cv_.notify_all();
    return std::unexpected(listener.error());
  }
  {
    // The lock ends with this block. Held during Serve, it would stall ListeningAddr and
    // WaitListening for as long as the server runs.
    std::lock_guard lock(listener_mu_);
    listener_ = listener->get();
    listener_cv_.notify_all();
  }
  log_.Info("HTTP proxy listening", {{"addr", JoinHostPort(host_, port_)}});
  auto st = (*listener)->Serve(ctx, [this](const Request& r) { return router_.Serve(r); });
  std::lock_guard lock(listener_mu_);
  // The listener belongs to this function and is destroyed on return, so the shared pointer has to
  // be cleared first.
  listener_ = nullptr;
  ended_ = true;
  listener_cv_.notify_all();
  return st;
}

bool Server::WaitListening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(listener_mu_);
  listener_cv_.wait_for(lock, timeout, [&] { return listener_ != nullptr || ended_; });
  return listener_ != nullptr;
}

std::optional<std::string> Server::ListeningAddr() const {
  std::lock_guard lock(listener_mu_);
  if (listener_ == nullptr) return std::nullopt;
  // Called under the lock, so ListenAndServe can't clear the pointer and destroy the listener
  // meanwhile.
  return listener_->Addr();
}

}  // namespace httpserver
