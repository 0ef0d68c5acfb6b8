// The text form of node ids: "ns=2;s=Name", "i=85", "ns=1;g=<guid>", "b=<base64>".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/opcua/types.h"

namespace opcua {

// Parses the standard text form; "ns=0;" may be left out. Errors name the
// offending part ("bad namespace index", "bad numeric identifier", ...).
base::Result<NodeId> ParseNodeId(std::string_view text);

// The text form ParseNodeId reads back; namespace 0 is left out.
std::string FormatNodeId(const NodeId& id);

std::string FormatGuid(const Guid& g);
base::Result<Guid> ParseGuid(std::string_view text);

}  // namespace opcua
