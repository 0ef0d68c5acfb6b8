// The front end's entry point: one chunk of source to a verified Program.
//
// Compile scans, parses, compiles and verifies. A source that fails to scan,
// parse or compile gives an error whose text is "compile at L:C: message" and
// whose detail is the CompileError (err.As<lua::CompileError>()). A program
// the verifier refuses gives "compiler generated invalid bytecode: <reason>",
// which carries no CompileError. Only a verified program is ever returned.
#pragma once

#include <string_view>

#include "base/error.h"
#include "lua/frontend/program.h"

namespace lua {

base::Result<ProgramPtr> Compile(std::string_view source);

}  // namespace lua
