// The unpacker shared by table.unpack and the bare global unpack.
#pragma once

#include <string>

#include "lua/core/function.h"

namespace lua {

Binding TableUnpacker(std::string name);

}  // namespace lua
