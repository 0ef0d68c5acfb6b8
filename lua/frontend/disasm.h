// A readable listing of a compiled program, one instruction per line, for
// developers (luarun --disasm) and for tests that pin the compiler's output.
#pragma once

#include <string>

#include "lua/frontend/program.h"

namespace lua {

std::string Disassemble(const Program& program);

}  // namespace lua
