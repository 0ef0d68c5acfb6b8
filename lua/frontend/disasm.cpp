/*
 * Turns a compiled Program into a text listing. Disassemble starts Listing on the outermost
 * function and passes along one string, which each nested call extends, so a function's header,
 * constants, names, captures and code come before the functions defined inside it. FieldsOf
 * decides which parts of an instruction are printed, which keeps fields that an opcode is not
 * listed with out of the output. The program is only read, and its verified flag is reported
 * rather than required.
 */
#include "lua/frontend/disasm.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text.h"

namespace lua {
namespace {

std::string ConstantText(const Constant& c) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "nil"; }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const {
      // Always show a float as a float, so 1 and 1.0 differ in the listing.
      std::string s = fmt::format("{}", d);
      // When 1.0 formats as "1" it gains ".0", while 0.5 and 1e+20 already carry a mark. Without
      // the isfinite test, infinity and nan would read "inf.0" and "nan.0".
      if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
      return s;
    }
    std::string operator()(const std::string& s) const { return base::Quote(s); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, c.v);
}

// Separate bits, so FieldsOf can join them with | and Listing can test each with &.
enum Field : unsigned {
  kDst = 1, kOperand = 2, kArgs = 4, kOperator = 8, kTarget = 16, kMulti = 32,
};

unsigned FieldsOf(Opcode op) {
  switch (op) {
    case Opcode::LOADK: case Opcode::GETGLOBAL: case Opcode::MOVE: case Opcode::NEWLOCAL:
    case Opcode::CLOSURE: case Opcode::GETUPVAL:
      return kDst | kOperand;
    case Opcode::CALL: return kDst | kOperand | kArgs | kMulti;
    case Opcode::TAILCALL: return kOperand | kArgs | kMulti;
    case Opcode::RETURN: return kOperand;
    case Opcode::UNARY: return kDst | kOperand | kOperator;
    case Opcode::BINARY: return kDst | kArgs | kOperator;
    case Opcode::JMP: return kTarget;
    case Opcode::BRANCH: return kOperand | kOperator | kTarget;
    case Opcode::NEWTABLE: return kDst;
    case Opcode::GET: case Opcode::LIST: case Opcode::FORTEST: case Opcode::FORSTEP:
      return kDst | kArgs;
    case Opcode::SET: case Opcode::SETLIST: case Opcode::FORPREP: return kArgs;
    case Opcode::SETUPVAL: case Opcode::SETGLOBAL: return kOperand | kArgs;
    case Opcode::VARARGS: return kDst | kMulti;
    case Opcode::SELECT: return kDst | kOperand | kArgs;
  }
  // The switch has no default, so a compiler can warn when a new opcode lacks a case. A value that
  // matches no case lands here and has all its fields shown.
  return kDst | kOperand | kArgs | kOperator | kTarget | kMulti;
}

void Listing(const Program& p, const std::string& name, std::string& out) {
  fmt::format_to(std::back_inserter(out),
                 "function {} registers={} parameters={} variadic={}{}\n", name, p.registers,
                 p.parameters, p.variadic ? "true" : "false", p.verified ? " verified" : "");
  for (size_t i = 0; i < p.constants.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "  constant {} {}\n", i, ConstantText(p.constants[i]));
  }
  for (size_t i = 0; i < p.names.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "  name {} {}\n", i, base::Quote(p.names[i]));
  }
  for (size_t i = 0; i < p.captures.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "  capture {} {} {}\n", i,
                   p.captures[i].local ? "local" : "upvalue", p.captures[i].index);
  }
  for (size_t i = 0; i < p.code.size(); ++i) {
    const Instruction& ins = p.code[i];
    std::string line = fmt::format("  {:4} {:>4}:{:<3} {}", i, ins.pos.Line, ins.pos.Column,
                                   OpcodeName(ins.op));
    const unsigned fields = FieldsOf(ins.op);
    if (fields & kDst) line += fmt::format(" dst={}", ins.dst);
    if (fields & kOperand) line += fmt::format(" operand={}", ins.operand);
    if (fields & kArgs) line += fmt::format(" args=[{}]", fmt::join(ins.args, ","));
    if (fields & kOperator) line += fmt::format(" op={}", base::Quote(ins.operator_));
    if (fields & kTarget) line += fmt::format(" target={}", ins.target);
    if ((fields & kMulti) && ins.multi) line += " multi";
    out += line;
    out += '\n';
  }
  for (size_t i = 0; i < p.prototypes.size(); ++i) {
    // A null prototype is skipped but still uses up its index, so the suffix matches the position
    // in prototypes: the second function inside the first one is "main.0.1".
    if (p.prototypes[i] != nullptr) Listing(*p.prototypes[i], fmt::format("{}.{}", name, i), out);
  }
}

}  // namespace

std::string Disassemble(const Program& program) {
  std::string out;
  Listing(program, "main", out);
  return out;
}

}  // namespace lua
