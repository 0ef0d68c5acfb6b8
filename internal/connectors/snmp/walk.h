// The bulk walk of one OID subtree, over any GETBULK and GET (so the rules
// can be tried against a scripted agent): GETBULK from the prefix, then from
// the last OID received, until the subtree ends; a prefix that names one
// scalar instance is fetched with one GET.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/connectors/snmp/client.h"

namespace snmp {

inline constexpr int kWalkMaxRepetitions = 50;

using FetchFn = std::function<base::Result<Response>(const std::string& oid)>;

// "" and "." walk .1.3.6.1; a prefix gets a leading "." when it has none.
std::string WalkPrefix(std::string_view prefix);

// The varbinds of the subtree in walk order. A failed request fails the
// walk ("OID not increasing: %s >= %s" for an agent that goes backwards);
// an empty answer, an error status or an exception ends it with what came.
base::Result<std::vector<VarBind>> BulkWalk(std::string_view prefix, const FetchFn& bulk, const FetchFn& get);

// -1, 0, 1 by component, numerically.
int CompareOIDs(std::string_view a, std::string_view b);

}  // namespace snmp
