/*
 * Checks the compiler through Compile alone, from source text to a finished Program or an error.
 * One test compares whole disassembly listings; another finds a single instruction by its source
 * position to see which scope a name resolved to. The rest look at the shape of nested programs,
 * the text and kind of errors, and sources sized just at or past a limit. Most tests are tables of
 * source and expected text run by one loop, so a new case is usually a new row.
 */
#include "lua/frontend/compile.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lua/frontend/disasm.h"

namespace lua {
namespace {

// Builds n copies end to end. The limit tests use it for sources too long to write out, and the
// columns they expect follow from the length of s.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Listing(std::string_view source) {
  auto program = Compile(source);
  // A failed compile gives its message in place of a listing, so a broken case shows the cause in
  // the comparison.
  if (!program) return program.error().Text();
  return Disassemble(**program);
}

// The instruction stream is the interpreter's contract: these listings pin
// every instruction, register, constant, name, capture and position.
TEST(CompileTest, GoldenListings) {
  // want is the full listing, header included. The register count there is one past the highest
  // dst, as registers are handed out in order: the row with return x + 2 ends at dst=8 and has
  // registers=9. Parameters come first, so a function with one parameter starts at dst=1.
  struct Case {
    std::string source, want;
  };
  // Each main listing ends with the LOADK and RETURN added after the last statement, and each
  // inner function with an empty LIST and RETURN, so return {1, 2, 3} shows two RETURNs. Positions
  // belong to the node compiled: in return x + 2 the BINARY stands at the +, column 10, and the
  // LIST at the statement, column 1. Jump targets are instruction numbers: in the while row both
  // the BRANCH and the JMP of the break go to 4, the first instruction after the loop.
  const Case cases[] = {
      {"", R"L(function main registers=1 parameters=0 variadic=true verified
  constant 0 nil
     0    1:1   LOADK dst=0 operand=0
     1    1:1   RETURN operand=0
)L"},
      {"local x = 1\nreturn x + 2\n", R"L(function main registers=9 parameters=0 variadic=true verified
  constant 0 1
  constant 1 2
  constant 2 nil
     0    1:11  LOADK dst=0 operand=0
     1    1:1   LIST dst=1 args=[0]
     2    1:1   SELECT dst=2 operand=1 args=[0]
     3    1:1   NEWLOCAL dst=3 operand=2
     4    2:8   MOVE dst=4 operand=3
     5    2:12  LOADK dst=5 operand=1
     6    2:10  BINARY dst=6 args=[4,5] op="+"
     7    2:1   LIST dst=7 args=[6]
     8    2:1   RETURN operand=7
     9    3:1   LOADK dst=8 operand=2
    10    3:1   RETURN operand=8
)L"},
      {"return {1, 2, 3}", R"L(function main registers=9 parameters=0 variadic=true verified
  constant 0 1
  constant 1 1
  constant 2 2
  constant 3 2
  constant 4 3
  constant 5 3
  constant 6 nil
     0    1:8   NEWTABLE dst=0
     1    1:9   LOADK dst=1 operand=0
     2    1:9   LOADK dst=2 operand=1
     3    1:8   SET args=[0,1,2]
     4    1:12  LOADK dst=3 operand=2
     5    1:12  LOADK dst=4 operand=3
     6    1:8   SET args=[0,3,4]
     7    1:15  LOADK dst=5 operand=4
     8    1:15  LOADK dst=6 operand=5
     9    1:8   SETLIST args=[0,5,6]
    10    1:1   LIST dst=7 args=[0]
    11    1:1   RETURN operand=7
    12    1:17  LOADK dst=8 operand=6
    13    1:17  RETURN operand=8
)L"},
      {"return f(x)", R"L(function main registers=3 parameters=0 variadic=true verified
  constant 0 nil
  name 0 "f"
  name 1 "x"
     0    1:8   GETGLOBAL dst=0 operand=0
     1    1:10  GETGLOBAL dst=1 operand=1
     2    1:8   TAILCALL operand=0 args=[1] multi
     3    1:12  LOADK dst=2 operand=0
     4    1:12  RETURN operand=2
)L"},
      {"return (f(x))", R"L(function main registers=5 parameters=0 variadic=true verified
  constant 0 nil
  name 0 "f"
  name 1 "x"
     0    1:9   GETGLOBAL dst=0 operand=0
     1    1:11  GETGLOBAL dst=1 operand=1
     2    1:9   CALL dst=2 operand=0 args=[1]
     3    1:1   LIST dst=3 args=[2]
     4    1:1   RETURN operand=3
     5    1:14  LOADK dst=4 operand=0
     6    1:14  RETURN operand=4
)L"},
      {"return f(x), 1", R"L(function main registers=6 parameters=0 variadic=true verified
  constant 0 1
  constant 1 nil
  name 0 "f"
  name 1 "x"
     0    1:8   GETGLOBAL dst=0 operand=0
     1    1:10  GETGLOBAL dst=1 operand=1
     2    1:8   CALL dst=2 operand=0 args=[1]
     3    1:14  LOADK dst=3 operand=0
     4    1:1   LIST dst=4 args=[2,3]
     5    1:1   RETURN operand=4
     6    1:15  LOADK dst=5 operand=1
     7    1:15  RETURN operand=5
)L"},
      {"return", R"L(function main registers=2 parameters=0 variadic=true verified
  constant 0 nil
     0    1:1   LIST dst=0 args=[]
     1    1:1   RETURN operand=0
     2    1:7   LOADK dst=1 operand=0
     3    1:7   RETURN operand=1
)L"},
      {"x = a and b or c", R"L(function main registers=8 parameters=0 variadic=true verified
  constant 0 nil
  name 0 "a"
  name 1 "b"
  name 2 "c"
  name 3 "x"
     0    1:5   GETGLOBAL dst=0 operand=0
     1    1:7   MOVE dst=1 operand=0
     2    1:7   BRANCH operand=0 op="and" target=5
     3    1:11  GETGLOBAL dst=2 operand=1
     4    1:7   MOVE dst=1 operand=2
     5    1:13  MOVE dst=3 operand=1
     6    1:13  BRANCH operand=1 op="or" target=9
     7    1:16  GETGLOBAL dst=4 operand=2
     8    1:13  MOVE dst=3 operand=4
     9    1:1   LIST dst=5 args=[3]
    10    1:1   SELECT dst=6 operand=5 args=[0]
    11    1:1   SETGLOBAL operand=3 args=[6]
    12    1:17  LOADK dst=7 operand=0
    13    1:17  RETURN operand=7
)L"},
      {"for i = 1, 3 do if i then break end end", R"L(function main registers=12 parameters=0 variadic=true verified
  constant 0 1
  constant 1 3
  constant 2 1
  constant 3 nil
     0    1:9   LOADK dst=0 operand=0
     1    1:12  LOADK dst=1 operand=1
     2    1:1   LOADK dst=2 operand=2
     3    1:1   LIST dst=3 args=[0,1,2]
     4    1:1   SELECT dst=4 operand=3 args=[0]
     5    1:1   SELECT dst=5 operand=3 args=[1]
     6    1:1   SELECT dst=6 operand=3 args=[2]
     7    1:1   FORPREP args=[4,5,6]
     8    1:1   FORTEST dst=7 args=[4,5,6]
     9    1:1   BRANCH operand=7 op="" target=18
    10    1:1   NEWLOCAL dst=8 operand=4
    11    1:20  MOVE dst=9 operand=8
    12    1:17  BRANCH operand=9 op="" target=15
    13    1:27  JMP target=18
    14    1:17  JMP target=15
    15    1:1   FORSTEP dst=10 args=[4,5,6]
    16    1:1   BRANCH operand=10 op="" target=18
    17    1:1   JMP target=8
    18    1:40  LOADK dst=11 operand=3
    19    1:40  RETURN operand=11
)L"},
      {"for k, v in pairs(t) do x = v end", R"L(function main registers=19 parameters=0 variadic=true verified
  constant 0 nil
  constant 1 nil
  name 0 "(builtin pairs)"
  name 1 "t"
  name 2 "x"
     0    1:13  GETGLOBAL dst=0 operand=0
     1    1:19  GETGLOBAL dst=1 operand=1
     2    1:13  CALL dst=2 operand=0 args=[1] multi
     3    1:1   LIST dst=3 args=[2]
     4    1:1   SELECT dst=4 operand=3 args=[0]
     5    1:1   SELECT dst=5 operand=3 args=[1]
     6    1:1   SELECT dst=6 operand=3 args=[2]
     7    1:1   CALL dst=7 operand=4 args=[5,6] multi
     8    1:1   SELECT dst=8 operand=7 args=[0]
     9    1:1   MOVE dst=6 operand=8
    10    1:1   LOADK dst=9 operand=0
    11    1:1   BINARY dst=10 args=[8,9] op="=="
    12    1:1   BRANCH operand=10 op="or" target=22
    13    1:1   SELECT dst=11 operand=7 args=[0]
    14    1:1   NEWLOCAL dst=12 operand=11
    15    1:1   SELECT dst=13 operand=7 args=[1]
    16    1:1   NEWLOCAL dst=14 operand=13
    17    1:29  MOVE dst=15 operand=14
    18    1:25  LIST dst=16 args=[15]
    19    1:25  SELECT dst=17 operand=16 args=[0]
    20    1:25  SETGLOBAL operand=2 args=[17]
    21    1:1   JMP target=7
    22    1:34  LOADK dst=18 operand=1
    23    1:34  RETURN operand=18
)L"},
      // Refused iterator forms evaluate their expressions, then call the refusal.
      {"for k, v in next, t do end", R"L(function main registers=6 parameters=0 variadic=true verified
  constant 0 nil
  name 0 "next"
  name 1 "t"
  name 2 "(reject iterator)"
     0    1:13  GETGLOBAL dst=0 operand=0
     1    1:19  GETGLOBAL dst=1 operand=1
     2    1:1   LIST dst=2 args=[0,1]
     3    1:1   GETGLOBAL dst=3 operand=2
     4    1:1   CALL dst=4 operand=3 args=[]
     5    1:27  LOADK dst=5 operand=0
     6    1:27  RETURN operand=5
)L"},
      // A shadowed pairs compiles nothing of the iterator expression.
      {"local pairs = 1 for k in pairs(t) do end", R"L(function main registers=7 parameters=0 variadic=true verified
  constant 0 1
  constant 1 nil
  name 0 "(reject iterator)"
     0    1:15  LOADK dst=0 operand=0
     1    1:1   LIST dst=1 args=[0]
     2    1:1   SELECT dst=2 operand=1 args=[0]
     3    1:1   NEWLOCAL dst=3 operand=2
     4    1:17  GETGLOBAL dst=4 operand=0
     5    1:17  CALL dst=5 operand=4 args=[]
     6    1:41  LOADK dst=6 operand=1
     7    1:41  RETURN operand=6
)L"},
      // Captures in order of first use, through every function in between.
      {"local x = 1\nlocal function f(a)\n  return function() x = a return x end\nend",
       R"L(function main registers=8 parameters=0 variadic=true verified
  constant 0 1
  constant 1 nil
  constant 2 nil
     0    1:11  LOADK dst=0 operand=0
     1    1:1   LIST dst=1 args=[0]
     2    1:1   SELECT dst=2 operand=1 args=[0]
     3    1:1   NEWLOCAL dst=3 operand=2
     4    2:1   LOADK dst=4 operand=1
     5    2:1   NEWLOCAL dst=5 operand=4
     6    2:1   CLOSURE dst=6 operand=0
     7    2:1   MOVE dst=5 operand=6
     8    4:4   LOADK dst=7 operand=2
     9    4:4   RETURN operand=7
function main.0 registers=4 parameters=1 variadic=false
  capture 0 local 3
     0    3:10  CLOSURE dst=1 operand=0
     1    3:3   LIST dst=2 args=[1]
     2    3:3   RETURN operand=2
     3    2:1   LIST dst=3 args=[]
     4    2:1   RETURN operand=3
function main.0.0 registers=6 parameters=0 variadic=false
  capture 0 local 0
  capture 1 upvalue 0
     0    3:25  GETUPVAL dst=0 operand=0
     1    3:21  LIST dst=1 args=[0]
     2    3:21  SELECT dst=2 operand=1 args=[0]
     3    3:21  SETUPVAL operand=1 args=[2]
     4    3:34  GETUPVAL dst=3 operand=1
     5    3:27  LIST dst=4 args=[3]
     6    3:27  RETURN operand=4
     7    3:10  LIST dst=5 args=[]
     8    3:10  RETURN operand=5
)L"},
      {"obj:m(1)", R"L(function main registers=6 parameters=0 variadic=true verified
  constant 0 "m"
  constant 1 1
  constant 2 nil
  name 0 "obj"
     0    1:1   GETGLOBAL dst=0 operand=0
     1    1:1   LOADK dst=1 operand=0
     2    1:1   GET dst=2 args=[0,1]
     3    1:7   LOADK dst=3 operand=1
     4    1:1   CALL dst=4 operand=2 args=[0,3]
     5    1:9   LOADK dst=5 operand=2
     6    1:9   RETURN operand=5
)L"},
      {"pcall(f)\nlocal pcall = g\npcall(f)", R"L(function main registers=11 parameters=0 variadic=true verified
  constant 0 nil
  name 0 "(builtin pcall)"
  name 1 "f"
  name 2 "g"
  name 3 "f"
     0    1:1   GETGLOBAL dst=0 operand=0
     1    1:7   GETGLOBAL dst=1 operand=1
     2    1:1   CALL dst=2 operand=0 args=[1]
     3    2:15  GETGLOBAL dst=3 operand=2
     4    2:1   LIST dst=4 args=[3]
     5    2:1   SELECT dst=5 operand=4 args=[0]
     6    2:1   NEWLOCAL dst=6 operand=5
     7    3:1   MOVE dst=7 operand=6
     8    3:7   GETGLOBAL dst=8 operand=3
     9    3:1   CALL dst=9 operand=7 args=[8]
    10    3:9   LOADK dst=10 operand=0
    11    3:9   RETURN operand=10
)L"},
      {"f(...) f((...))", R"L(function main registers=7 parameters=0 variadic=true verified
  constant 0 nil
  name 0 "f"
  name 1 "f"
     0    1:1   GETGLOBAL dst=0 operand=0
     1    1:3   VARARGS dst=1 multi
     2    1:1   CALL dst=2 operand=0 args=[1]
     3    1:8   GETGLOBAL dst=3 operand=1
     4    1:11  VARARGS dst=4
     5    1:8   CALL dst=5 operand=3 args=[4]
     6    1:16  LOADK dst=6 operand=0
     7    1:16  RETURN operand=6
)L"},
      {"local a, b = 1 a, b = b, a", R"L(function main registers=12 parameters=0 variadic=true verified
  constant 0 1
  constant 1 nil
     0    1:14  LOADK dst=0 operand=0
     1    1:1   LIST dst=1 args=[0]
     2    1:1   SELECT dst=2 operand=1 args=[0]
     3    1:1   SELECT dst=3 operand=1 args=[1]
     4    1:1   NEWLOCAL dst=4 operand=2
     5    1:1   NEWLOCAL dst=5 operand=3
     6    1:23  MOVE dst=6 operand=5
     7    1:26  MOVE dst=7 operand=4
     8    1:16  LIST dst=8 args=[6,7]
     9    1:16  SELECT dst=9 operand=8 args=[0]
    10    1:16  SELECT dst=10 operand=8 args=[1]
    11    1:16  MOVE dst=4 operand=9
    12    1:16  MOVE dst=5 operand=10
    13    1:27  LOADK dst=11 operand=1
    14    1:27  RETURN operand=11
)L"},
      {"t[i], i = 10, 20", R"L(function main registers=8 parameters=0 variadic=true verified
  constant 0 10
  constant 1 20
  constant 2 nil
  name 0 "t"
  name 1 "i"
  name 2 "i"
     0    1:1   GETGLOBAL dst=0 operand=0
     1    1:3   GETGLOBAL dst=1 operand=1
     2    1:11  LOADK dst=2 operand=0
     3    1:15  LOADK dst=3 operand=1
     4    1:1   LIST dst=4 args=[2,3]
     5    1:1   SELECT dst=5 operand=4 args=[0]
     6    1:1   SELECT dst=6 operand=4 args=[1]
     7    1:1   SET args=[0,1,5]
     8    1:1   SETGLOBAL operand=2 args=[6]
     9    1:17  LOADK dst=7 operand=2
    10    1:17  RETURN operand=7
)L"},
      {"repeat local d = true until d", R"L(function main registers=6 parameters=0 variadic=true verified
  constant 0 true
  constant 1 nil
     0    1:18  LOADK dst=0 operand=0
     1    1:8   LIST dst=1 args=[0]
     2    1:8   SELECT dst=2 operand=1 args=[0]
     3    1:8   NEWLOCAL dst=3 operand=2
     4    1:29  MOVE dst=4 operand=3
     5    1:1   BRANCH operand=4 op="" target=0
     6    1:30  LOADK dst=5 operand=1
     7    1:30  RETURN operand=5
)L"},
      {"while x do break end", R"L(function main registers=2 parameters=0 variadic=true verified
  constant 0 nil
  name 0 "x"
     0    1:7   GETGLOBAL dst=0 operand=0
     1    1:1   BRANCH operand=0 op="" target=4
     2    1:12  JMP target=4
     3    1:1   JMP target=0
     4    1:21  LOADK dst=1 operand=0
     5    1:21  RETURN operand=1
)L"},
      {"if a then x = -1.5 elseif b then else y = #'s' end", R"L(function main registers=11 parameters=0 variadic=true verified
  constant 0 1.5
  constant 1 "s"
  constant 2 nil
  name 0 "a"
  name 1 "x"
  name 2 "b"
  name 3 "y"
     0    1:4   GETGLOBAL dst=0 operand=0
     1    1:1   BRANCH operand=0 op="" target=8
     2    1:16  LOADK dst=1 operand=0
     3    1:15  UNARY dst=2 operand=1 op="-"
     4    1:11  LIST dst=3 args=[2]
     5    1:11  SELECT dst=4 operand=3 args=[0]
     6    1:11  SETGLOBAL operand=1 args=[4]
     7    1:1   JMP target=16
     8    1:27  GETGLOBAL dst=5 operand=2
     9    1:20  BRANCH operand=5 op="" target=11
    10    1:20  JMP target=16
    11    1:44  LOADK dst=6 operand=1
    12    1:43  UNARY dst=7 operand=6 op="#"
    13    1:39  LIST dst=8 args=[7]
    14    1:39  SELECT dst=9 operand=8 args=[0]
    15    1:39  SETGLOBAL operand=3 args=[9]
    16    1:51  LOADK dst=10 operand=2
    17    1:51  RETURN operand=10
)L"},
  };
  for (const auto& c : cases) EXPECT_EQ(Listing(c.source), c.want) << c.source;
}

// How the last occurrence of name in source is read: "local R", "upvalue C"
// or "global", from the instruction compiled at that occurrence.
std::string ReadOfLast(std::string_view source, std::string_view name) {
  auto program = Compile(source);
  if (!program) return program.error().Text();
  // rfind matches bare text, not a token, so a source must not hold the name inside a later word:
  // with "x", a trailing next would be taken instead.
  const auto offset = static_cast<int64_t>(source.rfind(name));
  // Works from the outermost program inwards, adding the prototypes of each to the end as it goes.
  // The outer loop uses an index because push_back may move the vector's storage and leave
  // iterators dangling; the inner one ranges over a Program's own list, which does not grow. The
  // raw pointers stay good while program holds the tree.
  std::vector<const Program*> functions = {program->get()};
  for (size_t i = 0; i < functions.size(); ++i) {
    for (const auto& proto : functions[i]->prototypes) functions.push_back(proto.get());
    for (const Instruction& ins : functions[i]->code) {
      // Other opcodes at the same offset are passed over, and the first of the three that a name
      // read compiles to decides the answer.
      if (ins.pos.Offset != offset) continue;
      if (ins.op == Opcode::MOVE) return fmt::format("local {}", ins.operand);
      if (ins.op == Opcode::GETUPVAL) return fmt::format("upvalue {}", ins.operand);
      if (ins.op == Opcode::GETGLOBAL) return "global";
    }
  }
  return "not found";
}

// The rows cover what happens after a scope ends, where the name goes back to a global or to the
// outer local; the condition of a repeat, which is still inside the scope; repeated names, where
// the last wins; and initial values, which are read before the new name exists.
TEST(CompileTest, Scopes) {
  struct Case {
    std::string source, want;
  };
  // The number in "local R" can be counted out. local x = 1 takes four registers: the literal 0,
  // LIST 1, SELECT 2 and the variable 3, hence "local 3". An inner local x = 2 takes 4 to 7, hence
  // "local 7". In local x = 1 local x = x + 1 the second statement reads x into 4, loads 1 into 5,
  // adds into 6, and its LIST, SELECT and variable take 7, 8 and 9.
  const Case cases[] = {
      {"do local x = 1 end return x", "global"},
      {"local x = 1 do local x = 2 end return x", "local 3"},
      {"local x = 1 do local x = 2 return x end", "local 7"},
      {"if c then local x = 1 else return x end", "global"},
      {"while c do local x = 1 end return x", "global"},
      {"for x = 1, 2 do end return x", "global"},
      {"for x in pairs(t) do end return x", "global"},
      {"repeat local x = 1 until x", "local 3"},
      {"repeat local x = 1 until c return x", "global"},
      {"local x = x", "global"},
      {"local x, x = 1, 2 return x", "local 6"},
      {"function g(x, x) return x end", "local 1"},
      {"local function x() return x end", "upvalue 0"},
      {"local x = 1 function g() do local x = 2 end return x end", "upvalue 0"},
      {"local x = 1 local x = x + 1 return x", "local 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadOfLast(c.source, "x"), c.want) << c.source;
}

TEST(CompileTest, ProgramShape) {
  auto program = Compile("local function a() local function b() end end");
  ASSERT_TRUE(program);
  // Only the outermost program carries the mark, because Compile sets it on the root alone. A
  // prototype's flag is therefore false even in a program that was accepted.
  EXPECT_TRUE((*program)->verified);
  // Stops here on a wrong count, since the lines below index prototypes[0].
  ASSERT_EQ((*program)->prototypes.size(), 1u);
  EXPECT_FALSE((*program)->prototypes[0]->verified);
  EXPECT_FALSE((*program)->prototypes[0]->prototypes[0]->verified);

  auto method = Compile("function t:m(a, b) end");
  ASSERT_TRUE(method);
  const Program& m = *(*method)->prototypes[0];
  // The colon form adds a hidden first parameter for the receiver, so m(a, b) has 3.
  EXPECT_EQ(m.parameters, 3);
  EXPECT_FALSE(m.variadic);
}

TEST(CompileTest, Errors) {
  // The position in want is that of the offending part, not of the statement: in x, a + b = 1, 2
  // the column is 6, where the + stands. In the second row the break sits in a function of its
  // own, so the while around it does not count as its loop.
  struct Case {
    std::string source, want;
  };
  // The last two rows run into the size limits. Each "if x then end " is 14 characters and 3
  // instructions (GETGLOBAL, BRANCH, JMP), so 1365 of them give 4095, and the closing LOADK and
  // RETURN go past the limit at column 14 * 1365 + 1 = 19111. Each "local a " is 8 characters and
  // takes 3 registers (LIST, SELECT, NEWLOCAL), so the 1366th, at column 8 * 1365 + 1 = 10921,
  // runs out. Emit tests registers before Append tests the code size, so the register message
  // comes first there.
  const Case cases[] = {
      {"break", "compile at 1:1: break outside loop"},
      {"while x do local f = function() break end end", "compile at 1:33: break outside loop"},
      {"f() = 1", "compile at 1:1: invalid assignment target"},
      {"x, a + b = 1, 2", "compile at 1:6: invalid assignment target"},
      {"(x) = 1", "compile at 1:1: invalid assignment target"},
      {"function f() return ... end", "compile at 1:21: varargs outside variadic function"},
      {"function f() g(...) end", "compile at 1:16: varargs outside variadic function"},
      {"function f(a) return {...} end", "compile at 1:23: varargs outside variadic function"},
      {Repeat("if x then end ", 1365), "compile at 1:19111: bytecode limit exceeded"},
      {Repeat("local a ", 1366), "compile at 1:10921: register limit exceeded"},
  };
  for (const auto& c : cases) {
    auto program = Compile(c.source);
    // Leaves the test if the compile succeeded, since error() may only be read from a failed
    // result. The text is cut to 40 characters because two of the sources run past ten thousand.
    ASSERT_FALSE(program) << c.source.substr(0, 40);
    EXPECT_EQ(program.error().Text(), c.want) << c.source.substr(0, 40);
    EXPECT_NE(program.error().As<CompileError>(), nullptr);
  }
  // A refused iterator's body is never compiled, so its errors never show.
  EXPECT_TRUE(Compile("for k in next do local f = function() break end end"));
}

// The compiler does not check how many names a statement or how many arguments a call may have, so
// these sources get through it and are refused by the verifier. Both limits are tried from each
// side: the table holds sizes that are refused, and the last two lines of the test one less.
TEST(CompileTest, FormatLimitsReachVerifier) {
  // Ends up as a0 to a250, 251 names. Each is fetched by a SELECT at its own position, so the last
  // asks for index 250, which is refused; with 250 names the highest index is 249 and passes.
  std::string names = "a0";
  for (int i = 1; i < 251; ++i) names += fmt::format(", a{}", i);
  // Ends up as 0 to 63, 64 arguments. A method call also passes the receiver, making 65 args in
  // the CALL.
  std::string args = "0";
  for (int i = 1; i < 64; ++i) args += fmt::format(", {}", i);
  // Cutting at the last comma drops the final argument and leaves 63, or 64 with the receiver.
  const std::string args63 = args.substr(0, args.rfind(','));

  struct Case {
    std::string source, want;
  };
  // The first three rows reach the same limit by different ways, a local, a global assignment and
  // a generic for, each of which selects one value per name by position.
  const Case cases[] = {
      {"local " + names + " = 1", "compiler generated invalid bytecode: invalid result index"},
      {names + " = 1", "compiler generated invalid bytecode: invalid result index"},
      {"for " + names + " in pairs(t) do end", "compiler generated invalid bytecode: invalid result index"},
      {"obj:m(" + args + ")", "compiler generated invalid bytecode: invalid call"},
  };
  for (const auto& c : cases) {
    auto program = Compile(c.source);
    ASSERT_FALSE(program) << c.source.substr(0, 40);
    EXPECT_EQ(program.error().Text(), c.want);
    // A verifier refusal carries no CompileError, which is how a caller can tell it from an error
    // in the source.
    EXPECT_EQ(program.error().As<CompileError>(), nullptr);
  }
  EXPECT_TRUE(Compile("obj:m(" + args63 + ")"));
  // The cut falls just before a250, leaving the 250 names a0 to a249.
  EXPECT_TRUE(Compile("local " + names.substr(0, names.find(", a250")) + " = 1"));
}

TEST(CompileTest, NestedFunctionsToTheDepthLimit) {
  // Opens 63 functions, each in the body of the one before, then closes them all, so that with
  // main the tree is 64 programs deep.
  const std::string deep = Repeat("local function f() ", 63) + Repeat("end ", 63);
  auto program = Compile(deep);
  ASSERT_TRUE(program) << program.error().Text();
  const Program* p = program->get();
  int depth = 0;
  // Follows the first prototype down and counts the steps; each body holds at most one function,
  // so no side branch is missed.
  while (!p->prototypes.empty()) {
    p = p->prototypes[0].get();
    ++depth;
  }
  EXPECT_EQ(depth, 63);
  // One more level is refused. Only the failure is checked, so the test does not fix which stage
  // reports it or in what words.
  EXPECT_FALSE(Compile(Repeat("local function f() ", 64) + Repeat("end ", 64)));
}

}  // namespace
}  // namespace lua
