/*
 * Tests the verifier by taking one small valid program, applying a single mutation and comparing
 * the resulting text. Refusals expects a given error for each mutation, Acceptances expects
 * success at the edges of the rules, and PrototypeDepth builds long prototype chains. Base
 * supplies the starting program, Op and Jump build instructions, and VerifyText turns a status
 * into a string that can be compared. Because the verifier stops at its first error, a mutation
 * must pass the checks that run before the one it targets.
 */
#include "lua/frontend/verify.h"

#include <functional>

#include <gtest/gtest.h>

namespace lua {
namespace {

Instruction Op(Opcode op, int64_t dst = 0, int64_t operand = 0, std::vector<int64_t> args = {}) {
  Instruction ins;
  ins.op = op;
  ins.dst = dst;
  ins.operand = operand;
  ins.args = std::move(args);
  return ins;
}

// The condition register goes into operand, which BRANCH reads and JMP ignores. The empty default
// word is one of the three that BRANCH accepts.
Instruction Jump(Opcode op, int64_t target, int64_t condition = 0, std::string word = "") {
  Instruction ins = Op(op, 0, condition);
  ins.target = target;
  ins.operator_ = std::move(word);
  return ins;
}

// A valid program to mutate: r0 = nil; r1 = {}; return r0. Four registers,
// a nested prototype capturing r0, one global name.
Program Base() {
  Program p;
  // The code writes only r0 and r1, which leaves r2 free as a destination and r3 as an in-range
  // register that is never written.
  p.registers = 4;
  // Being variadic lets a VARARGS instruction pass until a case turns this off.
  p.variadic = true;
  p.constants = {Constant{}};
  p.names = {"x"};
  auto inner = std::make_shared<Program>();
  inner->registers = 1;
  // GETUPVAL 0 reads the prototype's capture 0, which refers to r0 of the outer program. The
  // result lands in the prototype's own single register and is returned.
  inner->code = {Op(Opcode::GETUPVAL, 0, 0), Op(Opcode::RETURN, 0, 0)};
  inner->captures = {Capture{true, 0}};
  p.prototypes = {inner};
  p.code = {Op(Opcode::LOADK, 0, 0), Op(Opcode::NEWTABLE, 1), Op(Opcode::RETURN, 0, 0)};
  return p;
}

// A success becomes "ok", so passing and failing programs go through the same string comparison.
std::string VerifyText(const Program& p) {
  auto s = Verify(p);
  return s ? "ok" : s.error().Text();
}

TEST(VerifyTest, BaseProgramPasses) { EXPECT_EQ(VerifyText(Base()), "ok"); }

TEST(VerifyTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Program&)> mutate;
    std::string want;
  };
  // The new instruction lands at index 2 and the RETURN moves to 3. The code then has four
  // instructions, so a jump to 4 is one past the end, and an uninitialised read in the new
  // instruction is reported at 2.
  const auto before_return = [](Program& p, Instruction ins) {
    p.code.insert(p.code.end() - 1, std::move(ins));
  };
  // Size cases go just over the limit of 4096: 4095 added instructions plus the three of Base make
  // 4098, and the other counts are 4097. Index cases use the first invalid value, such as register
  // 4 of four or constant 1 of one.
  const Case cases[] = {
      {"empty code", [](Program& p) { p.code.clear(); }, "invalid program dimensions"},
      {"too much code", [](Program& p) { p.code.insert(p.code.begin(), 4095, Op(Opcode::NEWTABLE, 1)); },
       "invalid program dimensions"},
      {"no registers", [](Program& p) { p.registers = 0; }, "invalid program dimensions"},
      {"too many registers", [](Program& p) { p.registers = 4097; }, "invalid program dimensions"},
      {"too many constants", [](Program& p) { p.constants.resize(4097); }, "invalid program dimensions"},
      {"too many names", [](Program& p) { p.names.resize(4097, "x"); }, "invalid program dimensions"},
      {"negative parameters", [](Program& p) { p.parameters = -1; }, "invalid function dimensions"},
      {"parameters above registers", [](Program& p) { p.parameters = 5; }, "invalid function dimensions"},
      {"too many captures", [](Program& p) { p.captures.resize(4097); }, "invalid function dimensions"},
      {"too many prototypes", [](Program& p) { p.prototypes.resize(4097, p.prototypes[0]); },
       "invalid function dimensions"},
      {"nil prototype", [](Program& p) { p.prototypes.push_back(nullptr); }, "nil prototype"},
      {"negative capture", [](Program& p) { p.prototypes[0]->captures[0].index = -1; }, "invalid capture"},
      {"local capture past registers", [](Program& p) { p.prototypes[0]->captures[0].index = 4; },
       "invalid capture"},
      {"upvalue capture past captures",
       [](Program& p) { p.prototypes[0]->captures[0] = Capture{false, 0}; }, "invalid capture"},
      {"nested prototype's own fault", [](Program& p) { p.prototypes[0]->code.pop_back(); },
       "missing terminal return"},
      {"invalid UTF-8 constant", [](Program& p) { p.constants.push_back(Constant{std::string("\xff")}); },
       "invalid constant"},
      {"oversized constant", [](Program& p) { p.constants.push_back(Constant{std::string(65537, 'a')}); },
       "invalid constant"},
      {"bad global name", [](Program& p) { p.names.push_back("a..b"); }, "invalid global name"},
      {"unknown builtin", [](Program& p) { p.names.push_back("(builtin next)"); }, "invalid global name"},
      {"line 0", [](Program& p) { p.code[1].pos.Line = 0; }, "invalid source position"},
      {"column 0", [](Program& p) { p.code[1].pos.Column = 0; }, "invalid source position"},
      {"negative offset", [](Program& p) { p.code[1].pos.Offset = -1; }, "invalid source position"},
      {"opcode 25", [](Program& p) { p.code[1].op = static_cast<Opcode>(25); }, "unknown opcode"},
      {"constant index", [](Program& p) { p.code[0].operand = 1; }, "invalid constant index"},
      {"global index", [&](Program& p) { before_return(p, Op(Opcode::GETGLOBAL, 2, 1)); },
       "invalid global index"},
      {"65 call arguments",
       [&](Program& p) { before_return(p, Op(Opcode::CALL, 2, 1, std::vector<int64_t>(65, 0))); },
       "invalid call"},
      {"65 tail call arguments",
       [&](Program& p) { before_return(p, Op(Opcode::TAILCALL, 0, 1, std::vector<int64_t>(65, 0))); },
       "invalid call"},
      {"unary and", [&](Program& p) {
         // The operand r0 is valid and written, so only the operator text can cause the refusal.
         // "and" is a word that BRANCH takes but UNARY does not.
         Instruction u = Op(Opcode::UNARY, 2, 0);
         u.operator_ = "and";
         before_return(p, u);
       }, "invalid unary opcode"},
      {"binary or", [&](Program& p) {
         // Both operands are present and initialised, which leaves "or" as the only fault.
         Instruction b = Op(Opcode::BINARY, 2, 0, {0, 0});
         b.operator_ = "or";
         before_return(p, b);
       }, "invalid binary opcode"},
      {"binary arity", [&](Program& p) {
         // The operator is valid here, so the single argument is what gets refused; arity and
         // operator faults share one message.
         Instruction b = Op(Opcode::BINARY, 2, 0, {0});
         b.operator_ = "+";
         before_return(p, b);
       }, "invalid binary opcode"},
      {"jump to the end", [&](Program& p) { before_return(p, Jump(Opcode::JMP, 4)); }, "invalid jump target"},
      {"negative jump", [&](Program& p) { before_return(p, Jump(Opcode::JMP, -1)); }, "invalid jump target"},
      {"branch to the end", [&](Program& p) { before_return(p, Jump(Opcode::BRANCH, 4, 0)); },
       "invalid jump target"},
      {"branch word", [&](Program& p) { before_return(p, Jump(Opcode::BRANCH, 0, 0, "xor")); },
       "invalid branch condition"},
      {"get arity", [&](Program& p) { before_return(p, Op(Opcode::GET, 2, 0, {1})); }, "invalid get"},
      {"set arity", [&](Program& p) { before_return(p, Op(Opcode::SET, 0, 0, {1, 0})); }, "invalid set"},
      {"setlist arity", [&](Program& p) { before_return(p, Op(Opcode::SETLIST, 0, 0, {1, 0, 0, 0})); },
       "invalid set"},
      {"prototype index", [&](Program& p) { before_return(p, Op(Opcode::CLOSURE, 2, 1)); },
       "invalid prototype index"},
      {"upvalue read", [&](Program& p) { before_return(p, Op(Opcode::GETUPVAL, 2, 0)); },
       "invalid upvalue index"},
      {"upvalue write index", [&](Program& p) { before_return(p, Op(Opcode::SETUPVAL, 0, 0, {0})); },
       "invalid upvalue index"},
      {"upvalue write arity", [&](Program& p) {
         // Base has no captures, so operand 0 would fail the index check first. One capture makes
         // that index valid and lets the empty argument list be reached. The outermost program's
         // own captures are not compared with any parent.
         p.captures = {Capture{}};
         before_return(p, Op(Opcode::SETUPVAL, 0, 0, {}));
       }, "invalid upvalue write"},
      {"varargs", [&](Program& p) {
         // Base is variadic, so the flag must be cleared for this instruction to be refused.
         p.variadic = false;
         before_return(p, Op(Opcode::VARARGS, 2));
       }, "varargs in nonvariadic function"},
      {"select 250", [&](Program& p) { before_return(p, Op(Opcode::SELECT, 2, 0, {250})); },
       "invalid result index"},
      {"select -1", [&](Program& p) { before_return(p, Op(Opcode::SELECT, 2, 0, {-1})); },
       "invalid result index"},
      {"select arity", [&](Program& p) { before_return(p, Op(Opcode::SELECT, 2, 0, {0, 1})); },
       "invalid result index"},
      {"forprep arity", [&](Program& p) { before_return(p, Op(Opcode::FORPREP, 0, 0, {0, 0})); },
       "invalid loop control"},
      {"fortest arity", [&](Program& p) { before_return(p, Op(Opcode::FORTEST, 2, 0, {0})); },
       "invalid loop control"},
      {"forstep arity", [&](Program& p) { before_return(p, Op(Opcode::FORSTEP, 2, 0, {})); },
       "invalid loop control"},
      {"global write index", [&](Program& p) { before_return(p, Op(Opcode::SETGLOBAL, 0, 1, {0})); },
       "invalid global write"},
      {"global write arity", [&](Program& p) { before_return(p, Op(Opcode::SETGLOBAL, 0, 0, {0, 0})); },
       "invalid global write"},
      {"read past registers", [&](Program& p) { before_return(p, Op(Opcode::MOVE, 2, 4)); },
       "invalid read register"},
      {"negative read", [&](Program& p) { before_return(p, Op(Opcode::LIST, 2, 0, {0, -1})); },
       "invalid read register"},
      {"write past registers", [&](Program& p) { before_return(p, Op(Opcode::NEWTABLE, 4)); },
       "invalid write register"},
      {"write below -1", [&](Program& p) { before_return(p, Op(Opcode::NEWTABLE, -2)); },
       "invalid write register"},
      {"write to -1", [&](Program& p) { before_return(p, Op(Opcode::NEWTABLE, -1)); },
       "negative destination register"},
      {"ends in a tail call", [](Program& p) { p.code.back() = Op(Opcode::TAILCALL, 0, 1, {0}); },
       "missing terminal return"},
      {"read of a never-written register", [&](Program& p) { before_return(p, Op(Opcode::MOVE, 2, 3)); },
       "read before initialization at 2"},
      {"closure over an unwritten register", [&](Program& p) {
         // Index 3 is inside the four registers, so the capture check passes. The CLOSURE at index
         // 2 then reads r3, which nothing has written.
         p.prototypes[0]->captures[0].index = 3;
         before_return(p, Op(Opcode::CLOSURE, 2, 0));
       }, "read before initialization at 2"},
      // r2 is written on the fall-through path only; the paths join at 4.
      {"written on one path", [](Program& p) {
         // The branch at 1 leads to 3 directly or through 2. The direct edge brings only r0 and
         // the other brings r0 and r2, so the intersection at 3 lacks r2, which the MOVE there
         // reads.
         p.code = {Op(Opcode::LOADK, 0, 0), Jump(Opcode::BRANCH, 3, 0), Op(Opcode::NEWTABLE, 2),
                   Op(Opcode::MOVE, 1, 2), Op(Opcode::RETURN, 0, 0)};
       }, "read before initialization at 3"},
      // r2 is written in the loop body, after the head reads it.
      {"written later in a loop", [](Program& p) {
         // Instruction 1 is first entered from 0 with only r0 written. The back edge from 3 brings
         // r0, r1 and r2, but intersecting cannot add registers, so r2 is still missing at 1.
         p.code = {Op(Opcode::LOADK, 0, 0), Op(Opcode::MOVE, 1, 2), Op(Opcode::NEWTABLE, 2),
                   Jump(Opcode::BRANCH, 1, 0), Op(Opcode::RETURN, 0, 0)};
       }, "read before initialization at 1"},
  };
  for (const auto& c : cases) {
    // A fresh program per case keeps mutations from adding up.
    Program p = Base();
    // Keep the shared nested prototype of Base() private to this case.
    p.prototypes[0] = std::make_shared<Program>(*p.prototypes[0]);
    c.mutate(p);
    // The case name is printed on failure, since all cases share this one line.
    EXPECT_EQ(VerifyText(p), c.want) << c.name;
  }
}

// Holds the counterparts of the refusals: values exactly on a limit, and control flow where each
// reachable read is covered.
TEST(VerifyTest, Acceptances) {
  struct Case {
    const char* name;
    std::function<void(Program&)> mutate;
  };
  const Case cases[] = {
      {"constant of 65536 bytes", [](Program& p) { p.constants.push_back(Constant{std::string(65536, 'a')}); }},
      {"reserved names", [](Program& p) {
         // Replacing the whole list is harmless because no instruction in Base refers to a name.
         p.names = {"a.b.c", "(reject iterator)", "(builtin pcall)", "(builtin xpcall)",
                    "(builtin pairs)", "(builtin ipairs)"};
       }},
      {"select 249", [](Program& p) { p.code.insert(p.code.end() - 1, Op(Opcode::SELECT, 2, 0, {249})); }},
      {"parameters count as written", [](Program& p) {
         p.parameters = 2;
         p.code.insert(p.code.end() - 1, Op(Opcode::MOVE, 3, 1));
       }},
      // Unreachable code is not checked for initialisation.
      {"unreachable read", [](Program& p) {
         // The RETURN at 2 has no successor, so the MOVE at 3 is never reached and its read of the
         // unwritten r3 is ignored. Its operands must still be in range, and the added RETURN
         // keeps the last instruction valid.
         p.code.push_back(Op(Opcode::MOVE, 2, 3));
         p.code.push_back(Op(Opcode::RETURN, 0, 2));
       }},
      {"written on both paths", [](Program& p) {
         // The branch at 1 goes to 4 or falls through to 2, and the JMP at 3 skips the second
         // write. Both routes arrive at 5 with r0 and r2 written, so the intersection keeps r2 for
         // the MOVE.
         p.code = {Op(Opcode::LOADK, 0, 0), Jump(Opcode::BRANCH, 4, 0), Op(Opcode::NEWTABLE, 2),
                   Jump(Opcode::JMP, 5), Op(Opcode::NEWTABLE, 2), Op(Opcode::MOVE, 1, 2),
                   Op(Opcode::RETURN, 0, 1)};
       }},
      {"the register of a loop is written before the loop", [](Program& p) {
         // The loop head at 2 is first entered with r0 and r2. The back edge from 4 brings r0, r1
         // and r2, and the intersection leaves r0 and r2, so the read of r2 holds on every pass.
         p.code = {Op(Opcode::LOADK, 0, 0), Op(Opcode::NEWTABLE, 2), Op(Opcode::MOVE, 1, 2),
                   Op(Opcode::NEWTABLE, 2), Jump(Opcode::BRANCH, 2, 0), Op(Opcode::RETURN, 0, 0)};
       }},
  };
  for (const auto& c : cases) {
    // Base builds a new nested prototype on each call, so nothing is shared between cases.
    Program p = Base();
    c.mutate(p);
    EXPECT_EQ(VerifyText(p), "ok") << c.name;
  }
}

TEST(VerifyTest, PrototypeDepth) {
  // A chain of prototypes: the chunk and 63 nested levels verify, 64 do not.
  auto chain = [](int levels) {
    auto top = std::make_shared<Program>(Base());
    // Base has no CLOSURE instruction, so it stays valid without prototypes. Clearing them leaves
    // one path, whose length alone sets the depth.
    top->prototypes.clear();
    Program* at = top.get();
    for (int i = 0; i < levels; ++i) {
      auto next = std::make_shared<Program>(Base());
      next->prototypes.clear();
      at->prototypes = {next};
      // The raw pointer stays valid after next goes out of scope, because the parent's list now
      // owns the new program.
      at = next.get();
    }
    return top;
  };
  // The outermost program is depth 0, so 63 levels end at depth 63, the last one allowed, and 64
  // levels reach depth 64.
  EXPECT_EQ(VerifyText(*chain(63)), "ok");
  EXPECT_EQ(VerifyText(*chain(64)), "prototype depth exceeded");
  // A null program passes the depth check and is then refused by the dimension check, before it is
  // dereferenced.
  EXPECT_EQ(VerifyDepth(nullptr, 0).error().Text(), "invalid program dimensions");
}

}  // namespace
}  // namespace lua
