#include "cmd/trellanapp/status_wiring.h"

namespace trellanapp {

void WireStatusReports(transport::EdgeWSTransport& link, const std::shared_ptr<status::TrellanStatus>& status,
                       std::shared_ptr<const status::HealthReader> health,
                       std::shared_ptr<const edgeapp::HealthSource> apps) {
  // The link must outlive the discovery task, which calls on_change; the
  // report source lives inside the link.
  status->SetOnChange([&link] { link.NotifyStatusChanged(); });
  link.SetReportSource([status, health = std::move(health), apps = std::move(apps), &link](const base::Context& ctx) {
    return std::optional<status::v1::ControllerStatusReport>(
        status->Collect(ctx, *health, apps.get(), link.ReconnectCount()));
  });
}

std::thread StartDiscovery(const base::Context& ctx, std::shared_ptr<status::TrellanStatus> status,
                           std::function<std::optional<discovery::ListenerAddress>()> listening_address,
                           base::Logger log, config::DiscoveryConfig cfg) {
  return std::thread([=] {
    status::DiscoveryHooks hooks;
    hooks.listening_address = listening_address;
    status->RunDiscovery(ctx, std::move(hooks), log, cfg);
  });
}

}  // namespace trellanapp
