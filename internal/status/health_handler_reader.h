// The health endpoint's snapshot as the status report reads it.
#pragma once

#include <memory>

#include "internal/httpserver/health.h"
#include "internal/status/health_reader.h"

namespace status {

class HealthHandlerReader final : public HealthReader {
 public:
  explicit HealthHandlerReader(std::shared_ptr<const httpserver::HealthHandler> handler)
      : handler_(std::move(handler)) {}
  ServiceHealthResult Snapshot(const base::Context& ctx) const override;

 private:
  const std::shared_ptr<const httpserver::HealthHandler> handler_;
};

}  // namespace status
