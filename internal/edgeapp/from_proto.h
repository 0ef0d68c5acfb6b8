// Conversion of a configuration push into the edge-app model. It copies what
// is present and judges nothing: unknown kinds, bad names and repeated ids
// are left to compilation, reconciliation and the supervisor.
#pragma once

#include <optional>
#include <vector>

#include "internal/edgeapp/model.h"
#include "tarnwick/trellan/v1/config.pb.h"

namespace edgeapp {

namespace v1 = tarnwick::trellan::v1;

struct ConfigUpdate {
  std::vector<EdgeAppDefinition> Apps;  // one per wire entry, in wire order
  std::optional<TrellanPolicy> Policy;  // absent when the push has none
};

// A null update gives no apps and no policy.
ConfigUpdate FromProtoConfigUpdate(const v1::ControllerConfigUpdate* update);

EdgeAppDefinition EdgeAppFromProto(const v1::ControllerConfigEdgeApp& app);
HTTPRouteSpec HTTPRouteFromProto(const v1::ControllerConfigHTTPRoute& route);

}  // namespace edgeapp
