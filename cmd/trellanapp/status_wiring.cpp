#include "cmd/trellanapp/status_wiring.h"

namespace trellanapp {

void WireStatusReports(transport::EdgeWSTransport& link, const std::shared_ptr<status::TrellanStatus>& status,
                       const std::shared_ptr<const status::HealthReader>& health,
                       const std::shared_ptr<const edgeapp::HealthSource>& apps) {
  // The link must outlive the discovery task, which calls on_change. The
  // report source lives inside the link and holds the readers weakly: they
  // reach the link again (the health endpoint asks it whether it is up).
  status->SetOnChange([&link] { link.NotifyStatusChanged(); });
  link.SetReportSource([status, weak_health = std::weak_ptr<const status::HealthReader>(health),
                        weak_apps = std::weak_ptr<const edgeapp::HealthSource>(apps), has_apps = apps != nullptr,
                        &link](const base::Context& ctx) -> std::optional<status::v1::ControllerStatusReport> {
    auto health = weak_health.lock();
    auto apps = weak_apps.lock();
    if (!health || (has_apps && !apps)) return std::nullopt;  // the service is going away
    return status->Collect(ctx, *health, apps.get(), link.ReconnectCount());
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
