// SNMP values as events and scripts see them: OCTET STRINGs as text when
// they read as text, else "0x" and lower-case hex; integers, unsigned kinds,
// floats, OIDs and addresses as the client decoded them; NULL as nothing.
#pragma once

#include <string>

#include "base/error.h"
#include "internal/connectors/snmp/client.h"
#include "lua/embed/host_value.h"

namespace snmp {

// Text when bytes are valid UTF-8 with no control byte but tab, line feed
// and carriage return; "0x" and two hex digits per byte otherwise.
std::string OctetText(const std::string& bytes);

// For events: an unsigned value past the signed 64-bit range becomes a
// float (the JSON number keeps its magnitude).
lua::HostValue EventValue(const Value& v);

// For scripts: such a value is refused with "integer overflow", which ends
// the run.
base::Result<lua::HostValue> ScriptValue(const Value& v);

}  // namespace snmp
