// The status reports of the link and the discovery task behind them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "internal/config/config.h"
#include "internal/discovery/inventory.h"
#include "internal/edgeapp/health.h"
#include "internal/status/health_reader.h"
#include "internal/status/trellan_status.h"
#include "internal/transport/edge_ws_transport.h"

namespace trellanapp {

// The link's reports come from status, which reads health and apps (apps
// may be null) at every report; a change of the network status wakes the
// report task. Call before the link runs; the caller keeps health and apps
// alive while the link runs.
void WireStatusReports(transport::EdgeWSTransport& link, const std::shared_ptr<status::TrellanStatus>& status,
                       const std::shared_ptr<const status::HealthReader>& health,
                       const std::shared_ptr<const edgeapp::HealthSource>& apps);

// The discovery task: runs the discovery loop until ctx ends. Join the
// thread after ctx has ended; it returns within one round.
std::thread StartDiscovery(const base::Context& ctx, std::shared_ptr<status::TrellanStatus> status,
                           std::function<std::optional<discovery::ListenerAddress>()> listening_address,
                           base::Logger log, config::DiscoveryConfig cfg);

}  // namespace trellanapp
