// trellan.opcua.write and trellan.opcua.call for the scripts of one app:
// they reach only that app's endpoints, and only while one is connected,
// through the OPC UA client registry; each answers true and the result or
// false and a message (the end of the run's context raises instead).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/connectors/opcua/endpoint.h"
#include "lua/embed/adapters.h"

namespace opcuaconn {

// Write first, then call. registry may be null: both then fail softly with
// "opcua registry not configured".
std::vector<lua::Binding> OPCUABindings(std::shared_ptr<OPCUAClientRegistry> registry, std::string appID);

}  // namespace opcuaconn
