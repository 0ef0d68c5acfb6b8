// Checks of an edge app's OPC UA endpoint declarations, made when the app is
// compiled; the PEM texts are decoded only when an endpoint connects.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/connectors/common/specs.h"

namespace opcuaconn {

// The endpoints in order, each checked whole before its name is compared
// with the earlier ones; the first error met.
base::Status ValidateOPCUAEndpoints(const std::vector<connectors::OPCUAEndpointSpec>& endpoints,
                                    const std::set<std::string>& handlers);
base::Status ParseOPCUAEndpoint(const connectors::OPCUAEndpointSpec& ep, const std::set<std::string>& handlers);
base::Status ValidateOPCUASecurity(const std::string& name, const connectors::OPCUASecuritySpec& sec);

// The parts of an "opc.tcp://host:port/path" address the checks need.
struct ParsedURL {
  std::string scheme;
  std::string host;  // without port and user info; brackets of IPv6 kept off
};
base::Result<ParsedURL> ParseURL(std::string_view url);

}  // namespace opcuaconn
