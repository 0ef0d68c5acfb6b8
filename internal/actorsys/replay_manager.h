// The replay's view of the link's Manager: its Call and Cast for resending,
// its Connected to skip passes during an outage, and its own "no transport
// connected" error to tell an outage from a refusal.
#pragma once

#include <memory>

#include "internal/actorsys/replay.h"
#include "internal/actorsys/replay_send.h"
#include "internal/transport/manager.h"

namespace actorsys {

ReplayLink ReplayLinkOverManager(std::shared_ptr<const transport::Manager> manager);

// The Manager as a CloudSender (for the edge-app publisher).
std::shared_ptr<CloudSender> ManagerCloudSender(std::shared_ptr<const transport::Manager> manager);

}  // namespace actorsys
