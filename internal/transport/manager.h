// The Manager: the one front through which the service reaches the platform.
// It forwards to its transport only while that transport is connected and
// binds the link's inbound traffic to the request handlers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "internal/outbox/outbox.h"
#include "internal/transport/link.h"

namespace transport {

class Manager {
 public:
  Manager(std::shared_ptr<Transport> tp, std::shared_ptr<Dispatcher> disp, std::shared_ptr<outbox::Outbox> outbox,
          base::Logger log);

  bool Connected() const;
  bool PrimaryConnected() const { return Connected(); }
  // "edge-ws" while connected, else "none".
  std::string ActiveTransport() const;
  std::optional<std::chrono::steady_clock::duration> ConnectionUptime() const;

  // Both fail at once with "no transport connected" while down; the
  // transport's errors come back unchanged.
  base::Result<v1::CloudBoundResponse> Call(const base::Context& ctx, const v1::CloudBoundCall& call) const;
  base::Status Cast(const base::Context& ctx, const v1::CloudBoundCast& cast) const;

  // Runs the transport until ctx ends, handing its calls and pushes to the
  // dispatcher.
  base::Status Run(const base::Context& ctx) const;

  const std::shared_ptr<outbox::Outbox>& Outbox() const { return outbox_; }
  const base::Logger& Logger() const { return log_; }

 private:
  std::shared_ptr<Transport> tp_;
  std::shared_ptr<Dispatcher> disp_;
  std::shared_ptr<outbox::Outbox> outbox_;
  base::Logger log_;
};

}  // namespace transport
