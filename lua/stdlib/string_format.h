// The formatting of string.format over script values, shared with assertf.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lua/core/execution.h"

namespace lua {

base::Result<std::string> FormatValues(Execution& ex, std::string_view format, std::span<const Value> args);

}  // namespace lua
