// The bytecode verifier: proves a Program keeps every rule of the format, so
// the interpreter can index registers, constants, names, prototypes and
// captures without range checks and never reads an unwritten register.
//
// A failure is a plain error whose text names the broken rule (no position).
#pragma once

#include "base/error.h"
#include "lua/frontend/program.h"

namespace lua {

inline constexpr int64_t kMaxFunctionItems = 4096;  // instructions, registers, constants...
inline constexpr int kMaxPrototypeDepth = 63;
inline constexpr int64_t kMaxSelectIndex = 249;
inline constexpr size_t kMaxCallArgs = 64;
inline constexpr size_t kMaxConstantBytes = 65536;

// Verifies program as the chunk (depth 0) with all its nested prototypes.
base::Status Verify(const Program& program);

// Verifies program as a prototype nested depth levels below the chunk.
base::Status VerifyDepth(const Program* program, int depth);

}  // namespace lua
