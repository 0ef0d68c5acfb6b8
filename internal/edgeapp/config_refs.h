// Configuration references: a credential field of an MQTT broker or an OPC
// UA endpoint whose whole value is "${config:<name>}" takes the text value
// of that name from the app's own configuration before compilation.
#pragma once

#include <string>

#include "base/error.h"
#include "internal/edgeapp/model.h"

namespace edgeapp {

// Resolves every credential field of def in place, MQTT brokers first, then
// OPC UA endpoints, each in declared order. The first failure ends the walk
// with the field's path, e.g. `mqtt["b"].password: config ref "pw" not found`.
base::Status ResolveConfigRefsInBundle(EdgeAppDefinition& def);

// value unchanged unless it is exactly one reference; then the referenced
// text ("config ref %q not found", "config ref %q is not a string (got %T)").
base::Result<std::string> ResolveConfigRef(const std::string& value, const ConfigMap* config);

}  // namespace edgeapp
