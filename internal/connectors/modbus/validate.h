// Validation of an app's Modbus ports while the app is compiled: each port
// completely (its own fields, its slaves, their poll groups and reads),
// then its name against the earlier ports; the first failure is returned.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/connectors/common/specs.h"

namespace modbus {

base::Status ValidateModbusPorts(const std::vector<connectors::ModbusPortSpec>& ports,
                                 const std::set<std::string>& handlers);

// Upper-cased parity: empty (none), N, E or O; "parity must be N/E/O or
// None/Even/Odd (got %q)".
base::Result<std::string> NormalizeParity(std::string_view parity);

}  // namespace modbus
