// The OPC UA client options of one endpoint, made anew for every connection
// attempt: reconnection at the endpoint's interval, its message security and
// client certificate, and its user identity.
#pragma once

#include <chrono>

#include "base/error.h"
#include "base/log.h"
#include "internal/connectors/common/specs.h"
#include "internal/opcua/client.h"

namespace opcuaconn {

// The endpoint's interval: ReconnectIntervalMS, or 5 s when 0.
std::chrono::milliseconds ReconnectInterval(const connectors::OPCUAEndpointSpec& spec);

// "client cert: %w" or "client key: %w" when the PEM texts do not decode.
base::Result<opcua::ClientOptions> BuildOPCUAClientOptions(const connectors::OPCUAEndpointSpec& spec,
                                                           base::Logger log);

}  // namespace opcuaconn
