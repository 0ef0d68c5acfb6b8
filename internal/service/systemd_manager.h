// The service manager on systemd: the unit "<name>.service" in
// /etc/systemd/system, driven by systemctl. The unit is of type notify and
// sets the service marker in the service's environment.
#pragma once

#include <memory>
#include <string>

#include "internal/service/service_manager.h"

namespace service {

base::Result<std::unique_ptr<ServiceManager>> ConnectSystemd();

// The unit text for a service (exposed for tests).
std::string SystemdUnitText(const ServiceConfig& config);
// The drop-in that carries the recovery (exposed for tests).
std::string SystemdRecoveryText(const RecoveryActions& actions);

}  // namespace service
