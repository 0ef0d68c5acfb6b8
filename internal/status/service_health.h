// ServiceHealthReader: the service's health read straight from its parts
// (start time, the link's connection uptime, the outbox).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/outbox/outbox.h"
#include "internal/status/health_reader.h"

namespace status {

class ServiceHealthReader final : public HealthReader {
 public:
  using ConnectionUptime = std::function<std::optional<std::chrono::steady_clock::duration>()>;
  ServiceHealthReader(std::string version, std::chrono::steady_clock::time_point started,
                      std::shared_ptr<outbox::Outbox> outbox, bool outbox_enabled, ConnectionUptime connection_uptime);

  ServiceHealthResult Snapshot(const base::Context& ctx) const override;

 private:
  const std::string version_;
  const std::chrono::steady_clock::time_point started_;
  const std::shared_ptr<outbox::Outbox> outbox_;
  const bool outbox_enabled_;
  const ConnectionUptime connection_uptime_;
};

}  // namespace status
