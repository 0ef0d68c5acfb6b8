// The compiled form of a script: register bytecode prototypes.
//
// A Program is built by Compile and read-only afterwards: any number of
// executions on any number of threads share it. The instruction stream is a
// contract with the interpreter (instructions are charged to a script's
// budget), so its shape is fixed; see compile.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace lua {

// A source position: byte offset from 0, line from 1, column from 1 counted
// in code points since the last line break.
struct Position {
  int64_t Offset = 0;
  int64_t Line = 1;
  int64_t Column = 1;
  bool operator==(const Position&) const = default;
};

// The front end's failure, shown as "compile at %d:%d: %s". It travels as the
// detail of a base::Error whose text is that rendering.
struct CompileError : base::ErrorDetail {
  CompileError(std::string message, Position position) : Message(std::move(message)), position(position) {}
  std::string Message;
  Position position;
  std::string Text() const;
  base::Error ToError() const;
};

enum class Opcode : uint8_t {
  LOADK = 0,
  GETGLOBAL = 1,
  CALL = 2,
  RETURN = 3,
  MOVE = 4,
  UNARY = 5,
  BINARY = 6,
  JMP = 7,
  BRANCH = 8,
  NEWTABLE = 9,
  GET = 10,
  SET = 11,
  NEWLOCAL = 12,
  CLOSURE = 13,
  GETUPVAL = 14,
  SETUPVAL = 15,
  VARARGS = 16,
  LIST = 17,
  SELECT = 18,
  TAILCALL = 19,
  FORPREP = 20,
  FORTEST = 21,
  FORSTEP = 22,
  SETGLOBAL = 23,
  SETLIST = 24,
};
inline constexpr int kOpcodeCount = 25;
const char* OpcodeName(Opcode op);

struct Instruction {
  Opcode op = Opcode::LOADK;
  int64_t dst = 0;
  int64_t operand = 0;
  std::vector<int64_t> args;
  Position pos;
  std::string operator_;  // UNARY/BINARY operator text; BRANCH's "", "and" or "or"
  int64_t target = 0;     // JMP and BRANCH
  bool multi = false;     // CALL, TAILCALL, VARARGS
};

struct Capture {
  bool local = false;  // true: a register of the enclosing frame; false: its upvalue
  int64_t index = 0;
};

// A constant: nil, integer, number, string (valid UTF-8) or boolean. The
// execution core turns these into its own values when it loads a program.
struct Constant {
  std::variant<std::monostate, int64_t, double, std::string, bool> v;
  bool IsNil() const { return std::holds_alternative<std::monostate>(v); }
};

struct Program {
  bool verified = false;
  std::vector<Instruction> code;
  std::vector<Constant> constants;
  std::vector<std::string> names;
  int64_t registers = 0;
  int64_t parameters = 0;
  bool variadic = false;
  std::vector<std::shared_ptr<Program>> prototypes;
  std::vector<Capture> captures;
};

using ProgramPtr = std::shared_ptr<const Program>;

}  // namespace lua
