/*
 * Turns source text into a checked Program by running the stages in order and stopping at the
 * first one that fails. The inner function scans, parses and generates code, and reports a
 * CompileError; the outer one converts that to a general error. It then runs the verifier and
 * marks the root program only once that has passed.
 */
#include "lua/frontend/compile.h"

#include "lua/frontend/compiler.h"
#include "lua/frontend/lexical.h"
#include "lua/frontend/parser.h"
#include "lua/frontend/verify.h"

namespace lua {
namespace {

Compiled<std::shared_ptr<Program>> CompileChunk(std::string_view source) {
  auto tokens = Scan(source);
  if (!tokens) return std::unexpected(tokens.error());
  auto statements = Parse(*tokens);
  if (!statements) return std::unexpected(statements.error());
  FunctionCompiler chunk;
  if (auto s = chunk.Block(*statements); !s) return std::unexpected(s.error());
  // Falling off the end of the chunk returns one nil.
  const Position end = tokens->back().pos;
  // Added even after an explicit return, so the code ends in a RETURN whatever the last statement
  // was.
  auto nil = chunk.Literal(end, Constant{});
  if (!nil) return std::unexpected(nil.error());
  Instruction ret;
  ret.op = Opcode::RETURN;
  ret.operand = *nil;
  ret.pos = end;
  if (auto s = chunk.Append(std::move(ret)); !s) return std::unexpected(s.error());
  return chunk.program();
}

}  // namespace

base::Result<ProgramPtr> Compile(std::string_view source) {
  auto program = CompileChunk(source);
  if (!program) return std::unexpected(program.error().ToError());
  if (auto verified = Verify(**program); !verified) {
    return base::FailWrap("compiler generated invalid bytecode", verified.error());
  }
  (*program)->verified = true;
  return ProgramPtr(std::move(*program));
}

}  // namespace lua
