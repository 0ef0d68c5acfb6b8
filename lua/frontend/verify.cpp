/*
 * Checks a program and its nested prototypes and stops at the first broken rule. VerifyDepth goes
 * from sizes to captures and nested prototypes, then constants, names and instructions. For each
 * instruction CheckOperands fills a Flow with the registers it touches and its jump target, and
 * VerifyDepth adds the fall-through successor. CheckInitialization then runs a forward data-flow
 * pass over these records. It must come last, because it indexes registers and instructions
 * without range checks of its own.
 */
#include "lua/frontend/verify.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "lua/frontend/lexical.h"

namespace lua {
namespace {

// Opcodes listed here have dst treated as a register. One left out gets neither a range check on
// dst nor credit for initialising it.
bool Writes(Opcode op) {
  switch (op) {
    case Opcode::LOADK: case Opcode::GETGLOBAL: case Opcode::CALL: case Opcode::MOVE:
    case Opcode::UNARY: case Opcode::BINARY: case Opcode::NEWTABLE: case Opcode::GET:
    case Opcode::NEWLOCAL: case Opcode::CLOSURE: case Opcode::GETUPVAL: case Opcode::VARARGS:
    case Opcode::LIST: case Opcode::SELECT: case Opcode::FORTEST: case Opcode::FORSTEP:
      return true;
    default:
      return false;
  }
}

bool ValidGlobalName(const std::string& name) {
  return QualifiedName(name) || name == "(reject iterator)" || name == "(builtin pcall)" ||
         name == "(builtin xpcall)" || name == "(builtin pairs)" || name == "(builtin ipairs)";
}

bool ValidConstant(const Constant& c) {
  if (const auto* s = std::get_if<std::string>(&c.v)) {
    // The limit counts bytes, not code points, and is inclusive: 65536 passes and 65537 fails.
    return s->size() <= kMaxConstantBytes && base::IsValidUTF8(*s);
  }
  return true;  // the variant holds only the five allowed kinds
}

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  for (auto o : options) {
    if (s == o) return true;
  }
  return false;
}

// A set of registers as bits; one per reached instruction.
class RegisterSet {
 public:
  // Rounds up to whole words: 64 registers take one word and 65 take two.
  explicit RegisterSet(int64_t size) : words_((size + 63) / 64, 0) {}
  // Register 70 is bit 6 of word 1. The caller must keep r within the size given at construction.
  // The one is 64 bits wide so that shifts up to 63 are valid.
  void Add(int64_t r) { words_[r / 64] |= uint64_t{1} << (r % 64); }
  bool Has(int64_t r) const { return (words_[r / 64] >> (r % 64)) & 1; }
  // Keeps only the registers also in other; true when something was removed.
  bool IntersectWith(const RegisterSet& other) {
    bool changed = false;
    for (size_t i = 0; i < words_.size(); ++i) {
      const uint64_t kept = words_[i] & other.words_[i];
      // Bits are only ever cleared here, which is what makes the work queue in CheckInitialization
      // run dry. Both sets must have the same size.
      changed |= kept != words_[i];
      words_[i] = kept;
    }
    return changed;
  }
 private:
  std::vector<uint64_t> words_;
};

// What the data-flow pass needs to know of one instruction. A write of -1 means that no register
// is written; successors are instruction indexes.
struct Flow {
  std::vector<int64_t> reads;
  int64_t write = -1;
  std::vector<int64_t> successors;
};

base::Status Refuse(const char* message) { return base::Fail(message); }

// The opcode's own rules; records what it reads and writes and where it jumps.
base::Status CheckOperands(const Program& p, const Instruction& ins, Flow& flow) {
  const auto size = [](const auto& v) { return static_cast<int64_t>(v.size()); };
  // A target must name an existing instruction, so one equal to the code size is refused. Success
  // also records the target as a successor.
  const auto jump = [&]() -> bool {
    if (ins.target < 0 || ins.target >= size(p.code)) return false;
    flow.successors.push_back(ins.target);
    return true;
  };
  if (Writes(ins.op)) flow.write = ins.dst;
  switch (ins.op) {
    case Opcode::LOADK:
      if (ins.operand < 0 || ins.operand >= size(p.constants)) return Refuse("invalid constant index");
      break;
    case Opcode::GETGLOBAL:
      if (ins.operand < 0 || ins.operand >= size(p.names)) return Refuse("invalid global index");
      break;
    case Opcode::CALL:
    case Opcode::TAILCALL:
      if (ins.args.size() > kMaxCallArgs) return Refuse("invalid call");
      // The callee's register is in operand and the argument registers are in args, so both count
      // as reads.
      flow.reads.push_back(ins.operand);
      flow.reads.insert(flow.reads.end(), ins.args.begin(), ins.args.end());
      break;
    case Opcode::RETURN:
    case Opcode::MOVE:
    case Opcode::NEWLOCAL:
      flow.reads.push_back(ins.operand);
      break;
    case Opcode::UNARY:
      if (!IsOneOf(ins.operator_, {"-", "not", "#"})) return Refuse("invalid unary opcode");
      flow.reads.push_back(ins.operand);
      break;
    case Opcode::BINARY:
      if (ins.args.size() != 2 ||
          !IsOneOf(ins.operator_, {"+", "-", "*", "/", "//", "%", "^", "..", "==", "~=", "<",
                                   "<=", ">", ">="})) {
        return Refuse("invalid binary opcode");
      }
      flow.reads = ins.args;
      break;
    case Opcode::JMP:
      if (!jump()) return Refuse("invalid jump target");
      break;
    case Opcode::BRANCH:
      // This adds only the taken edge; VerifyDepth adds the edge to the next instruction.
      if (!jump()) return Refuse("invalid jump target");
      if (!IsOneOf(ins.operator_, {"", "and", "or"})) return Refuse("invalid branch condition");
      flow.reads.push_back(ins.operand);
      break;
    case Opcode::NEWTABLE:
      break;
    case Opcode::GET:
      if (ins.args.size() != 2) return Refuse("invalid get");
      flow.reads = ins.args;
      break;
    case Opcode::SET:
    case Opcode::SETLIST:
      if (ins.args.size() != 3) return Refuse("invalid set");
      flow.reads = ins.args;
      break;
    case Opcode::CLOSURE:
      if (ins.operand < 0 || ins.operand >= size(p.prototypes)) return Refuse("invalid prototype index");
      // Creating a closure counts as reading the registers it captures from this frame, so they
      // must be written first. The pointer can be followed because VerifyDepth refuses null
      // prototypes before it looks at any instruction.
      for (const Capture& c : p.prototypes[ins.operand]->captures) {
        if (c.local) flow.reads.push_back(c.index);
      }
      break;
    case Opcode::GETUPVAL:
      if (ins.operand < 0 || ins.operand >= size(p.captures)) return Refuse("invalid upvalue index");
      break;
    case Opcode::SETUPVAL:
      if (ins.operand < 0 || ins.operand >= size(p.captures)) return Refuse("invalid upvalue index");
      if (ins.args.size() != 1) return Refuse("invalid upvalue write");
      flow.reads = ins.args;
      break;
    case Opcode::VARARGS:
      if (!p.variadic) return Refuse("varargs in nonvariadic function");
      break;
    case Opcode::LIST:
      flow.reads = ins.args;
      break;
    case Opcode::SELECT:
      // Here args[0] is a result index from 0 to 249, not a register, so it stays out of reads.
      if (ins.args.size() != 1 || ins.args[0] < 0 || ins.args[0] > kMaxSelectIndex) {
        return Refuse("invalid result index");
      }
      flow.reads.push_back(ins.operand);
      break;
    case Opcode::FORPREP:
    case Opcode::FORTEST:
    case Opcode::FORSTEP:
      if (ins.args.size() != 3) return Refuse("invalid loop control");
      flow.reads = ins.args;
      break;
    case Opcode::SETGLOBAL:
      if (ins.operand < 0 || ins.operand >= size(p.names) || ins.args.size() != 1) {
        return Refuse("invalid global write");
      }
      flow.reads = ins.args;
      break;
  }
  return {};
}

// Every reachable instruction may read only registers written on every path
// from the entry (parameters count as written).
base::Status CheckInitialization(const Program& p, const std::vector<Flow>& flows) {
  const size_t n = p.code.size();
  // An empty entry marks an instruction that no path has reached yet; otherwise it holds the
  // registers written on all paths found so far.
  std::vector<std::optional<RegisterSet>> entry(n);
  std::vector<bool> queued(n, false);
  std::deque<size_t> queue;
  // Instruction 0 exists because VerifyDepth has refused empty code. Parameters occupy registers 0
  // up to parameters - 1.
  entry[0].emplace(p.registers);
  for (int64_t r = 0; r < p.parameters; ++r) entry[0]->Add(r);
  queue.push_back(0);
  queued[0] = true;
  while (!queue.empty()) {
    const size_t k = queue.front();
    queue.pop_front();
    queued[k] = false;
    RegisterSet exit = *entry[k];
    if (flows[k].write >= 0) exit.Add(flows[k].write);
    for (int64_t s : flows[k].successors) {
      bool changed;
      // The first arrival copies the state and later ones intersect with it. If one path brings r0
      // and r2 and another only r0, just r0 remains.
      if (!entry[s]) {
        entry[s] = exit;
        changed = true;
      } else {
        changed = entry[s]->IntersectWith(exit);
      }
      // A successor is revisited only when its set shrank, and it waits in the queue at most once.
      if (changed && !queued[s]) {
        queued[s] = true;
        queue.push_back(s);
      }
    }
  }
  // Reads are checked only after the sets have settled, since a loop's back edge can still remove
  // registers from an earlier state. The lowest failing index is reported.
  for (size_t k = 0; k < n; ++k) {
    if (!entry[k]) continue;
    for (int64_t r : flows[k].reads) {
      if (!entry[k]->Has(r)) return base::Failf("read before initialization at {}", k);
    }
  }
  return {};
}

}  // namespace

base::Status Verify(const Program& program) { return VerifyDepth(&program, 0); }

base::Status VerifyDepth(const Program* program, int depth) {
  // Tested before anything else, this bounds the recursion even if a prototype chain leads back to
  // itself.
  if (depth > kMaxPrototypeDepth) return Refuse("prototype depth exceeded");
  const auto over = [](const auto& v) { return static_cast<int64_t>(v.size()) > kMaxFunctionItems; };
  // The order matters: the null test must precede every access through program.
  if (program == nullptr || program->code.empty() || over(program->code) || program->registers < 1 ||
      program->registers > kMaxFunctionItems || over(program->constants) || over(program->names)) {
    return Refuse("invalid program dimensions");
  }
  const Program& p = *program;
  if (p.parameters < 0 || p.parameters > p.registers || over(p.captures) || over(p.prototypes)) {
    return Refuse("invalid function dimensions");
  }
  for (const auto& proto : p.prototypes) {
    if (proto == nullptr) return Refuse("nil prototype");
    // A nested prototype cannot check its captures alone, because they index its parent. A local
    // capture is held against this program's registers, any other against this program's captures.
    for (const Capture& c : proto->captures) {
      if (c.index < 0 || (c.local && c.index >= p.registers) ||
          (!c.local && c.index >= static_cast<int64_t>(p.captures.size()))) {
        return Refuse("invalid capture");
      }
    }
    // Nested faults are reported before faults in this program's own constants, names or code.
    if (auto s = VerifyDepth(proto.get(), depth + 1); !s) return s;
  }
  for (const Constant& c : p.constants) {
    if (!ValidConstant(c)) return Refuse("invalid constant");
  }
  for (const std::string& name : p.names) {
    if (!ValidGlobalName(name)) return Refuse("invalid global name");
  }
  std::vector<Flow> flows(p.code.size());
  for (size_t k = 0; k < p.code.size(); ++k) {
    const Instruction& ins = p.code[k];
    Flow& flow = flows[k];
    if (ins.pos.Line < 1 || ins.pos.Column < 1 || ins.pos.Offset < 0) {
      return Refuse("invalid source position");
    }
    // This has to precede CheckOperands, whose switch has no default and would let an unknown
    // opcode through.
    if (static_cast<int>(ins.op) >= kOpcodeCount) return Refuse("unknown opcode");
    if (auto s = CheckOperands(p, ins, flow); !s) return s;
    for (int64_t r : flow.reads) {
      if (r < 0 || r >= p.registers) return Refuse("invalid read register");
    }
    if (flow.write < -1 || flow.write >= p.registers) return Refuse("invalid write register");
    // The range test above lets -1 pass as "no write", so a writing opcode with dst -1 is caught
    // here.
    if (Writes(ins.op) && ins.dst < 0) return Refuse("negative destination register");
    if (ins.op != Opcode::JMP && ins.op != Opcode::RETURN && ins.op != Opcode::TAILCALL &&
        k + 1 < p.code.size()) {
      flow.successors.push_back(static_cast<int64_t>(k) + 1);
    }
  }
  // Together with the fall-through edges above, a final RETURN means that execution cannot run
  // past the end of the code.
  if (p.code.back().op != Opcode::RETURN) return Refuse("missing terminal return");
  return CheckInitialization(p, flows);
}

}  // namespace lua
