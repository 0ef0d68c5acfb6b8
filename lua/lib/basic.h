// The text-to-number reading of the basic global tonumber.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "lua/lib/number.h"

namespace lua::lib {

// tonumber of a string: decimal and 0x-hexadecimal texts give integers,
// texts with a point or an exponent give floats, anything else nullopt. With
// a base (2..36, else invalidArgument "base must be 2-36") only an integer in
// that base is read. "-9223372036854775808" reads as the smallest integer.
base::Result<std::optional<Number>> ToNumber(std::string_view text, std::optional<int64_t> base);

// The base check alone, for non-string values (made before the value is
// looked at).
base::Status ToNumberBase(std::optional<int64_t> base);

}  // namespace lua::lib
