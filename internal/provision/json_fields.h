// Reading typed fields of JSON objects the way the platform writes them:
// absent and null fields keep their default, unknown keys are ignored.
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/error.h"

namespace provision::internal {

// Parses text that must hold one JSON object (or null, read as empty).
base::Result<boost::json::object> ParseJSONObject(std::string_view text);

base::Status ReadString(const boost::json::object& obj, std::string_view key, std::string& out);
base::Status ReadBool(const boost::json::object& obj, std::string_view key, bool& out);

}  // namespace provision::internal
