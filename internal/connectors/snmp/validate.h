// The checks compileBundle makes of an app's SNMP devices: each device
// completely (its own fields, its v3 block, its poll groups with their OIDs),
// then its name against the earlier devices; the first failure is returned.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/connectors/common/specs.h"

namespace snmp {

base::Status ValidateSNMPDevices(const std::vector<connectors::SNMPDeviceSpec>& devices,
                                 const std::set<std::string>& handlers);

// A dotted OID of at least two decimal components, one leading "." allowed:
// "oid is empty", "oid %q must have at least two components", "oid %q has an
// empty component", "oid %q has non-numeric component %q", "oid %q has
// negative component %q".
base::Status ValidateOID(std::string_view oid);

// Upper case, with the spellings folded: SHA1 -> SHA, SHA2-256 -> SHA256
// (and the other SHA-2 sizes). The result may still be unknown.
std::string NormalizeSNMPAuthProtocol(std::string_view p);
// Upper case, AES128 -> AES.
std::string NormalizeSNMPPrivProtocol(std::string_view p);
bool KnownSNMPAuthProtocol(std::string_view normalized);
bool KnownSNMPPrivProtocol(std::string_view normalized);

// The version in lower case; "" stays "" (v2c).
std::string LowerVersion(std::string_view v);

}  // namespace snmp
