/*
 * Turns opcodes into printable names and front-end failures into error values;
 * CompileError::ToError uses Text as the message and attaches a copy of the failure as the detail.
 */
#include "lua/frontend/program.h"

#include <fmt/format.h>

namespace lua {

const char* OpcodeName(Opcode op) {
  // Entries follow the enum's numbering because the opcode value is the index: GET is 10 and sits
  // eleventh.
  static constexpr const char* kNames[kOpcodeCount] = {
      "LOADK", "GETGLOBAL", "CALL",     "RETURN",   "MOVE",     "UNARY",   "BINARY",
      "JMP",   "BRANCH",    "NEWTABLE", "GET",      "SET",      "NEWLOCAL", "CLOSURE",
      "GETUPVAL", "SETUPVAL", "VARARGS", "LIST",    "SELECT",   "TAILCALL", "FORPREP",
      "FORTEST", "FORSTEP", "SETGLOBAL", "SETLIST",
  };
  const auto index = static_cast<size_t>(op);
  return index < kOpcodeCount ? kNames[index] : "UNKNOWN";
}

std::string CompileError::Text() const {
  return fmt::format("compile at {}:{}: {}", position.Line, position.Column, Message);
}

base::Error CompileError::ToError() const {
  // The copy lets the detail outlive this object.
  return base::Error(Text(), std::make_shared<CompileError>(*this));
}

}  // namespace lua
