// The interface document of an environment: every named type, global,
// function, module, operator set and alias in wire form, with a schema hash
// over their canonical text, for script checkers.
#pragma once

#include <string>

#include "lua/core/function.h"

namespace lua {

base::Result<std::string> TypeSpec(const Environment& env);

}  // namespace lua
