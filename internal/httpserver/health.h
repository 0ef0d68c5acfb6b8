// The health endpoints of the local server: "/health" (a JSON snapshot, 503
// while the link is down), "/livez", "/readyz" and "/outbox" (the outbox's
// counts, or one buffered record by "messageId").
//
// Set up before the server starts; then any number of request threads and
// the status task may use it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/httpserver/http_types.h"
#include "internal/outbox/outbox.h"

namespace transport {
class Manager;
}

namespace httpserver {

class ConnectivityChecker {
 public:
  virtual ~ConnectivityChecker() = default;
  virtual bool Connected() const = 0;
};

// Optional beside ConnectivityChecker: how long the connection has been up.
class ConnectionUptimeProvider {
 public:
  virtual ~ConnectionUptimeProvider() = default;
  virtual std::optional<std::chrono::steady_clock::duration> ConnectionUptime() const = 0;
};

class TransportStateProvider {
 public:
  virtual ~TransportStateProvider() = default;
  virtual std::string ActiveTransport() const = 0;
  virtual bool PrimaryConnected() const = 0;
};

// The link's Manager seen through the three interfaces above.
class ManagerLinkState final : public ConnectivityChecker,
                               public ConnectionUptimeProvider,
                               public TransportStateProvider {
 public:
  explicit ManagerLinkState(std::shared_ptr<transport::Manager> m) : m_(std::move(m)) {}
  bool Connected() const override;
  std::optional<std::chrono::steady_clock::duration> ConnectionUptime() const override;
  std::string ActiveTransport() const override;
  bool PrimaryConnected() const override;

 private:
  std::shared_ptr<transport::Manager> m_;
};

struct TransportStateInfo {
  bool PrimaryConnected = false;
  std::string ActiveTransport;
};

struct ConnectionHealth {
  bool Connected = false;
  std::string State;  // "connected" or "disconnected"
  std::optional<int64_t> UptimeSeconds;
  std::optional<TransportStateInfo> Transport;
};

struct OutboxHealth {
  bool Enabled = false;
  int64_t PendingCount = 0;
  int64_t DeadLetterCount = 0;
  std::optional<int64_t> OldestPendingAgeSeconds;
};

struct HealthCheckResponse {
  std::string Status;  // "ok" or "disconnected"
  std::string Version;
  int64_t UptimeSeconds = 0;
  ConnectionHealth Connection;
  OutboxHealth Outbox;
};

// The "/health" document (keys in field order, no trailing line feed).
std::string HealthJSON(const HealthCheckResponse& r);

class HealthHandler {
 public:
  // connectivity may be null (never connected); when it also offers
  // ConnectionUptimeProvider the connection's uptime is reported.
  HealthHandler(std::shared_ptr<const ConnectivityChecker> connectivity, std::shared_ptr<outbox::Outbox> outbox,
                std::string version, base::Logger log);

  void SetOutboxEnabled(bool enabled) { outbox_enabled_ = enabled; }
  void SetTransportState(std::shared_ptr<const TransportStateProvider> p) { transport_state_ = std::move(p); }

  // The snapshot is complete even when reading the outbox failed; the
  // failure comes beside it (counts 0).
  std::pair<HealthCheckResponse, base::Status> Snapshot(const base::Context& ctx) const;

  Response Health(const Request& req) const;
  Response Livez(const Request& req) const;
  Response Readyz(const Request& req) const;
  // A record's payload may hold a proxied request's headers and credentials:
  // it is shown to clients on this machine only.
  Response OutboxStatus(const Request& req) const;

 private:
  bool connected() const { return connectivity_ && connectivity_->Connected(); }

  std::shared_ptr<const ConnectivityChecker> connectivity_;
  std::shared_ptr<const TransportStateProvider> transport_state_;
  std::shared_ptr<outbox::Outbox> outbox_;
  std::string version_;
  bool outbox_enabled_ = false;
  std::chrono::steady_clock::time_point start_time_;
  base::Logger log_;
};

}  // namespace httpserver
