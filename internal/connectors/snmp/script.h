// trellan.snmp.get and trellan.snmp.walk for the scripts of one app: they
// reach only that app's open devices, through the SNMP client registry,
// share each device's client and mutex with its poll groups, and answer
// true and the result or false and a message (the end of the run's context,
// and a value scripts cannot hold, raise instead).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/connectors/snmp/locked_client.h"
#include "lua/embed/adapters.h"

namespace snmp {

// Get first, then walk. registry may be null: both then fail softly with
// "snmp registry not configured".
std::vector<lua::Binding> SNMPBindings(std::shared_ptr<SNMPClientRegistry> registry, std::string appID);

}  // namespace snmp
