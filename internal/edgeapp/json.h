// JSON as the edge-app runtime reads and writes it itself.
//
// Reading is tolerant: a repeated member keeps its last value, invalid
// UTF-8 becomes U+FFFD, every number is a 64-bit float. Writing sorts map
// keys, escapes "<", ">" and "&" as \u003c, \u003e and \u0026, and refuses
// numbers that are not finite.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "lua/embed/host_value.h"

namespace edgeapp {

base::Result<lua::HostValue> DecodeJSON(std::string_view text);

// Fails with "json: unsupported value: NaN" (or +Inf, -Inf) and
// "json: unsupported type: %T" for resources and callbacks.
base::Result<std::string> EncodeJSON(const lua::HostValue& v);
base::Status AppendJSON(std::string& out, const lua::HostValue& v);

// One JSON string (quotes included) with the escapes above.
void AppendJSONText(std::string& out, std::string_view s);

}  // namespace edgeapp
