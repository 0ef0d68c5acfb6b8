// Where the edge-app runtime hands its cloud-bound messages, already
// serialised: the service's publisher sends them over the link, or stores
// them in the outbox while the link is down.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace edgeapp {

// The three kinds, always at priority 1.
inline constexpr std::string_view kKindEvent = "edgeApp.event";      // a CloudBoundCall, arm edge_app_event
inline constexpr std::string_view kKindGraphQL = "edgeApp.graphql";  // a CloudBoundCast, arm edge_app_graphql
inline constexpr std::string_view kKindLog = "edgeApp.log";          // a CloudBoundCall, arm edge_app_log

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Safe to call from any task.
  virtual base::Status EnqueueWithPriority(const base::Context& ctx, std::string_view kind, std::string_view payload,
                                           int64_t priority) = 0;
};

}  // namespace edgeapp
