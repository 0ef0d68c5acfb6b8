// The pattern functions of the string module: find, match, captures,
// matchall and gsub.
#pragma once

#include <vector>

#include "lua/core/function.h"

namespace lua {

std::vector<Binding> PatternBindings();

}  // namespace lua
