/*
 * Prints syntax trees as compact prefix text to compare with expected strings, and drives the
 * complete compiler for error messages and limits. ParseText chains Scan, Parse and Show; the Show
 * overloads call one another down the tree, from block to statement to expression, and back to
 * block for function bodies. Positions are left out of that text, so they are tested on the nodes
 * directly. The tests that use Compile also see what the later stages make of the tree.
 */
#include "lua/frontend/parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "lua/frontend/compile.h"
#include "lua/frontend/disasm.h"

namespace lua {
namespace {

// Declared ahead because a function expression prints its body through this overload, whose
// definition needs the statement overload further down.
std::string Show(const std::vector<Statement>& block);

std::string Show(const Expression& e) {
  switch (e.kind) {
    case ExprKind::Name: return e.name;
    case ExprKind::Literal:
      // The value is probed type by type, and one that holds none of the four prints as nil. The f
      // suffix keeps a float 1.0, shown as 1f, apart from the integer 1.
      if (const auto* i = std::get_if<int64_t>(&e.value.v)) return fmt::format("{}", *i);
      if (const auto* d = std::get_if<double>(&e.value.v)) return fmt::format("{}f", *d);
      if (const auto* s = std::get_if<std::string>(&e.value.v)) return base::Quote(*s);
      if (const auto* b = std::get_if<bool>(&e.value.v)) return *b ? "true" : "false";
      return "nil";
    case ExprKind::Varargs: return "...";
    case ExprKind::Function: {
      std::string params = fmt::format("{}", fmt::join(e.parameters, " "));
      // The leading blank is added just when named parameters come first: (a ...) but (...).
      if (e.variadic) params += params.empty() ? "..." : " ...";
      return fmt::format("(function ({}) {})", params, Show(e.body));
    }
    // Parentheses have their own node, so (f) 'b' prints differently from f 'b'. Type assertions
    // show up as this node too.
    case ExprKind::Paren: return fmt::format("(paren {})", Show(*e.left));
    case ExprKind::Table: {
      std::string out = "{";
      for (const auto& f : e.fields) {
        // out is a lone brace before the first field, so a size above 1 means a separator is due.
        // The # marks a positional entry, whose key was counted by the parser: {[1] = 'a', 'b'}
        // prints as {1="a" #1="b"}, with key 1 in both fields.
        out += fmt::format("{}{}{}={}", out.size() > 1 ? " " : "", f.array ? "#" : "", Show(*f.key),
                           Show(*f.value));
      }
      return out + "}";
    }
    case ExprKind::Index: return fmt::format("(index {} {})", Show(*e.left), Show(*e.right));
    case ExprKind::Call: {
      std::string out = "(call " + Show(*e.left);
      // For a method call the name holds the method and left holds the object: a:m(x) prints as
      // (call a:m x). A plain call has an empty name.
      if (!e.name.empty()) out += ":" + e.name;
      for (const auto& a : e.args) out += " " + Show(*a);
      return out + ")";
    }
    case ExprKind::Unary: return fmt::format("({} {})", e.name, Show(*e.left));
    case ExprKind::Binary:
      // Writing the operator first, in parentheses, makes grouping visible: a - b - c gives (- (-
      // a b) c), while a .. b .. c gives (.. a (.. b c)).
      return fmt::format("({} {} {})", e.name, Show(*e.left), Show(*e.right));
  }
  // The switch has no default and its cases return, so this is reached only by a kind without a
  // case.
  return "?";
}

std::string ShowList(const std::vector<ExprPtr>& list) {
  std::vector<std::string> parts;
  for (const auto& e : list) parts.push_back(Show(*e));
  // An empty list gives an empty string, which is why a bare return shows as "return " with a
  // trailing blank.
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string Show(const Statement& s) {
  switch (s.kind) {
    case StmtKind::Local:
      return fmt::format("local {} = {}", fmt::join(s.names, ","), ShowList(s.values));
    // The unchecked [0] accesses here and in the cases below rely on the parser, which stores a
    // name or value before it returns a statement of these kinds.
    case StmtKind::LocalFunction: return fmt::format("localfunction {} {}", s.names[0], Show(*s.values[0]));
    case StmtKind::Assign: return fmt::format("{} = {}", ShowList(s.targets), ShowList(s.values));
    case StmtKind::Call: return Show(*s.values[0]);
    case StmtKind::Return: return "return " + ShowList(s.values);
    case StmtKind::For:
      return fmt::format("for {} = {} {}", s.names[0], ShowList(s.values), Show(s.body));
    case StmtKind::GenericFor:
      return fmt::format("for {} in {} {}", fmt::join(s.names, ","), ShowList(s.values), Show(s.body));
    case StmtKind::While: return fmt::format("while {} {}", Show(*s.condition), Show(s.body));
    case StmtKind::Repeat: return fmt::format("repeat {} until {}", Show(s.body), Show(*s.condition));
    case StmtKind::Do: return "do " + Show(s.body);
    case StmtKind::If:
      // The else part is printed even if the source has none, so "if a then end" ends in "else []"
      // and an elseif appears as an "if" inside those brackets.
      return fmt::format("if {} {} else {}", Show(*s.condition), Show(s.body), Show(s.other));
    case StmtKind::Break: return "break";
    case StmtKind::TypeAlias: return "typealias";
  }
  return "?";
}

std::string Show(const std::vector<Statement>& block) {
  std::vector<std::string> parts;
  for (const auto& s : block) parts.push_back(Show(s));
  return fmt::format("[{}]", fmt::join(parts, "; "));
}

std::string ParseText(std::string_view source) {
  auto tokens = Scan(source);
  // The first stage to fail supplies the result, so a source that should parse but does not shows
  // its error message in the failed comparison.
  if (!tokens) return tokens.error().Text();
  auto tree = Parse(*tokens);
  if (!tree) return tree.error().Text();
  return Show(*tree);
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParseTest, Shapes) {
  struct Case {
    std::string source, want;
  };
  // The operator cases fix precedence and direction: -x ^ 2 negates the power, 2 ^ -3 lets a minus
  // into the exponent, and ^ and .. group to the right while - and < group to the left. Positional
  // table keys count positional entries alone, so in {1, x = 2, 3} the 3 gets key 2. Unlike
  // return, break may be followed by more statements. Words such as type, export and eof stay
  // usable as variables. Calls on a number and assignments to a call are accepted at this stage,
  // and the table records that.
  const Case cases[] = {
      {"", "[]"},
      {";;", "[]"},
      {"x = 1 + 2 * 3", "[x = (+ 1 (* 2 3))]"},
      {"x = 7 // 2", "[x = (// 7 2)]"},
      {"x = -x ^ 2", "[x = (- (^ x 2))]"},
      {"x = not a == b", "[x = (== (not a) b)]"},
      {"x = 2 ^ -3", "[x = (^ 2 (- 3))]"},
      {"x = a - b - c", "[x = (- (- a b) c)]"},
      {"x = a .. b .. c", "[x = (.. a (.. b c))]"},
      {"x = 2 ^ 3 ^ 2", "[x = (^ 2 (^ 3 2))]"},
      {"x = a < b < c", "[x = (< (< a b) c)]"},
      {"x = a or b and c", "[x = (or a (and b c))]"},
      {"x = #t + 1", "[x = (+ (# t) 1)]"},
      {"x = 'abc':upper()", "[x = (call \"abc\":upper)]"},
      {"x = {1, 2}[1]", "[x = (index {#1=1 #2=2} 1)]"},
      {"x = 5(1)", "[x = (call 5 1)]"},
      {"f'x' f{1} f[[y]]", "[(call f \"x\"); (call f {#1=1}); (call f \"y\")]"},
      {"f'a''b'", "[(call (call f \"a\") \"b\")]"},
      {"(f) 'b'", "[(call (paren f) \"b\")]"},
      {"x = t.end + t.nil", "[x = (+ (index t \"end\") (index t \"nil\"))]"},
      {"x = a.b:c(d)[e]", "[x = (index (call (index a \"b\"):c d) e)]"},
      {"x = x :: number", "[x = (paren x)]"},
      {"x = f() :: number", "[x = (paren (call f))]"},
      {"x = {}", "[x = {}]"},
      {"x = {1, 2,}", "[x = {#1=1 #2=2}]"},
      {"x = {a = 1; b = 2;}", "[x = {\"a\"=1 \"b\"=2}]"},
      {"x = {end = 1}", "[x = {\"end\"=1}]"},
      {"x = {x == 1}", "[x = {#1=(== x 1)}]"},
      {"x = {[1] = 'a', 'b'}", "[x = {1=\"a\" #1=\"b\"}]"},
      {"x = {1, x = 2, 3}", "[x = {#1=1 \"x\"=2 #2=3}]"},
      {"a, b = 1", "[a, b = 1]"},
      {"f() = 1", "[(call f) = 1]"},
      {"return 1;", "[return 1]"},
      {"return", "[return ]"},
      {"break x = 1", "[break; x = 1]"},
      {"local x, y: number = 1, 2", "[local x,y = 1, 2]"},
      {"local function f(a, ...) return ... end", "[localfunction f (function (a ...) [return ...])]"},
      {"function t.end() end", "[(index t \"end\") = (function () [])]"},
      {"function a.b:m(x) end", "[(index (index a \"b\") \"m\") = (function (self x) [])]"},
      {"for i = 1, 2 do end", "[for i = 1, 2 []]"},
      {"for k, v in pairs(t) do end", "[for k,v in (call pairs t) []]"},
      {"while x do break end", "[while x [break]]"},
      {"repeat local d = 1 until d", "[repeat [local d = 1] until d]"},
      {"if a then elseif b then else end", "[if a [] else [if b [] else []]]"},
      {"if a then x() else y() end", "[if a [(call x)] else [(call y)]]"},
      {"type Point = {x: number}", "[typealias]"},
      {"export type Id = string", "[typealias]"},
      {"type = 1 export = 2", "[type = 1; export = 2]"},
      {"eof = 1 x = eof", "[eof = 1; x = eof]"},
      {"x = function(...) end", "[x = (function (...) [])]"},
      {"x = true or nil and false", "[x = (or true (and nil false))]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseText(c.source), c.want) << c.source;
}

TEST(ParseTest, Positions) {
  auto tokens = Scan("x = a.b:c(d)[e] + 1");
  ASSERT_TRUE(tokens);
  auto tree = Parse(*tokens);
  ASSERT_TRUE(tree);
  // A reference into tree, which therefore has to outlive the checks below.
  const Expression& sum = *(*tree)[0].values[0];
  // A binary node sits at its operator, whereas index and call nodes sit where their chain begins.
  // On a single line the column is the offset plus one: a is at offset 4, e at 13 and + at 16.
  EXPECT_EQ(sum.pos, (Position{16, 1, 17}));        // the operator token
  EXPECT_EQ(sum.left->pos, (Position{4, 1, 5}));     // the whole chain sits at a
  EXPECT_EQ(sum.left->left->pos, (Position{4, 1, 5}));
  EXPECT_EQ(sum.left->right->pos, (Position{13, 1, 14}));
}

// Every failure the grammar can report, as Compile shows it.
TEST(ParseTest, Errors) {
  struct Case {
    std::string source, want;
  };
  // A missing token is reported where another one was found, or at eof: "do x = 1" has eight
  // characters, so its end is missed at 1:9. Some messages come from the next statement, not the
  // one that looks wrong. "local x" is complete before <const>, so "<" starts a new statement and
  // fails as an expression; the same happens after the type name in Array<number>. Faults in the
  // shape of a numeric for point at the "for" keyword instead.
  const Case cases[] = {
      {"end", "1:1: unexpected block terminator"},
      {"x = 1 until", "1:7: unexpected block terminator"},
      {"return 1 x = 2", "1:10: statement after return"},
      {"return; ;", "1:9: statement after return"},
      {"local function end() end", "1:16: expected function name"},
      {"function end() end", "1:10: expected function name"},
      {"function a.() end", "1:12: expected field"},
      {"function a:end() end", "1:12: expected method name"},
      {"local 1 = 2", "1:7: expected local name"},
      {"local a, nil = 1", "1:10: expected local name"},
      {"local x <const> = 1", "1:9: expected expression"},
      {"for 1 = 1, 2 do end", "1:5: expected loop variable"},
      {"for i, j = 1, 2 do end", "1:1: numeric for takes one variable"},
      {"for i = 1 do end", "1:1: numeric for requires two or three bounds"},
      {"for i = 1, 2, 3, 4 do end", "1:1: numeric for requires two or three bounds"},
      {"for k v in t do end", "1:7: expected in"},
      {"for i = 1, 2 x = 1 end", "1:14: expected do"},
      {"while x x = 1 end", "1:9: expected do"},
      {"repeat x = 1", "1:13: expected until"},
      {"if x x = 1 end", "1:6: expected then"},
      {"do x = 1", "1:9: expected end"},
      {"local function f<T>() end", "1:17: expected ("},
      {"f = function g() end", "1:14: expected ("},
      {"function f(a,) end", "1:14: expected parameter name"},
      {"function f(..., a) end", "1:15: expected )"},
      {"function f(a b) end", "1:14: expected )"},
      {"goto L", "1:1: expected expression"},
      {"::L::", "1:1: expected expression"},
      {"x = end", "1:5: expected expression"},
      {"x = goto", "1:5: expected expression"},
      {"x", "1:2: expected ="},
      {"x y", "1:3: expected ="},
      {"f 5", "1:3: expected ="},
      {"x = t.(1)", "1:7: expected field name"},
      {"t:end()", "1:3: expected method name"},
      {"t:m", "1:4: expected method arguments"},
      {"t:m.x", "1:4: expected method arguments"},
      {"x = (1", "1:7: expected )"},
      {"x = t[1", "1:8: expected ]"},
      {"x = {1 2}", "1:8: expected }"},
      {"x = {[1] 2}", "1:10: expected ="},
      {"f(1 2)", "1:5: expected )"},
      // type annotations
      {"local x: 1.5", "1:10: invalid literal type"},
      {"local x: -1", "1:10: expected type annotation"},
      {"local x: function", "1:10: expected type annotation"},
      {"local x: ...", "1:10: expected type annotation"},
      {"local x: (number, string)", "1:26: expected function type arrow"},
      {"local x: ()", "1:12: expected function type arrow"},
      {"type Bad = (number, number)", "1:28: expected function type arrow"},
      {"x = y :: (a, b)", "1:16: expected function type arrow"},
      {"function f(): (number, string)? end", "1:31: return list cannot be optional"},
      {"function f(): () | nil end", "1:18: return list cannot be unioned"},
      {"local x: a.\n= 1", "2:1: expected qualified type name"},
      {"local x: a.end", "1:12: expected qualified type name"},
      {"local t: {number,}", "1:17: expected }"},
      {"local t: {[string] number}", "1:20: expected :"},
      {"local t: {[string: number}", "1:18: expected ]"},
      {"local t: {x: number; y: number}", "1:20: expected }"},
      {"local x: (number", "1:17: expected )"},
      {"local x: Array<number> = {}", "1:15: expected expression"},
  };
  for (const auto& c : cases) {
    // Compile is used in place of Parse to show that the message and position survive the
    // conversion to the general error type.
    auto program = Compile(c.source);
    ASSERT_FALSE(program) << c.source;
    // The table leaves out the common "compile at " prefix, which is put back here.
    EXPECT_EQ(program.error().Text(), "compile at " + c.want) << c.source;
    // The general error must still carry the CompileError it was made from, not just its text.
    EXPECT_NE(program.error().As<CompileError>(), nullptr) << c.source;
  }
}

TEST(ParseTest, NestingAndListLimits) {
  struct Case {
    std::string name, fits, fails, message;
  };
  // Builds a function with n parameters; params(3) gives "function f(p0,p1,p2) end".
  auto params = [](int n) {
    std::string list;
    for (int i = 0; i < n; ++i) list += fmt::format("{}p{}", i ? "," : "", i);
    return "function f(" + list + ") end";
  };
  // Builds n numbers without blanks; values(3) gives "0,1,2". The column expected for the value
  // limit below depends on this exact spacing.
  auto values = [](int n) {
    std::string list;
    for (int i = 0; i < n; ++i) list += fmt::format("{}{}", i ? "," : "", i);
    return list;
  };
  // Each pair sits on the two sides of a limit of 64, and what surrounds the repeated part uses up
  // levels as well. The chunk is one block level, so 63 do blocks fit. The outermost expression is
  // one level, so 63 parentheses fit. For the function expression, the outer value, the
  // parenthesis and the returned value make three, which leaves 61: entering a function body does
  // not restart the count. The assertion case also leaves 61, since annotation levels add to the
  // expression levels around them. Concatenation counts because it nests to the right.
  const Case cases[] = {
      {"blocks", Repeat("do ", 63) + Repeat("end ", 63), Repeat("do ", 64) + Repeat("end ", 64),
       "block depth exceeded"},
      {"parentheses", "x = " + Repeat("(", 63) + "1" + Repeat(")", 63),
       "x = " + Repeat("(", 64) + "1" + Repeat(")", 64), "expression depth exceeded"},
      {"concatenation", "x = a" + Repeat(" .. a", 63), "x = a" + Repeat(" .. a", 64),
       "expression depth exceeded"},
      {"function expression", "x = (function() return " + Repeat("(", 61) + "1" + Repeat(")", 61) + " end)",
       "x = (function() return " + Repeat("(", 62) + "1" + Repeat(")", 62) + " end)",
       "expression depth exceeded"},
      {"annotation", "local x: " + Repeat("(", 63) + "number" + Repeat(")", 63),
       "local x: " + Repeat("(", 64) + "number" + Repeat(")", 64), "annotation depth exceeded"},
      {"assertion in expression", "x = (y :: " + Repeat("(", 61) + "T" + Repeat(")", 61) + ")",
       "x = (y :: " + Repeat("(", 62) + "T" + Repeat(")", 62) + ")", "annotation depth exceeded"},
      {"parameters", params(64), params(65), "parameter limit exceeded"},
      {"values", "x = " + values(64), "x = " + values(65), "value list limit exceeded"},
      {"arguments", "f(" + values(64) + ")", "f(" + values(65) + ")", "call argument limit exceeded"},
  };
  for (const auto& c : cases) {
    // gtest evaluates the streamed text on failure alone, so error() is not called on a result
    // that holds a program.
    EXPECT_TRUE(Compile(c.fits)) << c.name << ": " << Compile(c.fits).error().Text();
    auto failed = Compile(c.fails);
    ASSERT_FALSE(failed) << c.name;
    // The leading ": " ties the message to the place right after the position, so longer wording
    // in front of it would not match.
    EXPECT_NE(failed.error().Text().find(": " + c.message), std::string::npos)
        << c.name << ": " << failed.error().Text();
  }
  // Where the limit failures are reported.
  EXPECT_EQ(Compile(params(65)).error().Text(), "compile at 1:1: parameter limit exceeded");
  // Values start at column 5. Ten one-digit values with their commas take 20 columns and the 54
  // values from 10 to 63 take 162, so the 65th value starts at 5 + 20 + 162 = 187.
  EXPECT_EQ(Compile("x = " + values(65)).error().Text(), "compile at 1:187: value list limit exceeded");
  // The call limit is reported at the start of the callee chain, here t, and not at the surplus
  // argument.
  EXPECT_EQ(Compile("x = t.f(" + values(65) + ")").error().Text(),
            "compile at 1:5: call argument limit exceeded");
  // 64 times "do " fills 192 columns; the refused block would begin at the next token, in column
  // 193.
  EXPECT_EQ(Compile(Repeat("do ", 64) + Repeat("end ", 64)).error().Text(),
            "compile at 1:193: block depth exceeded");
}

TEST(ParseTest, LongChainsNeedNoDepth) {
  std::string elseifs = "if x then";
  // 4000 branches of three tokens, plus four for the rest, make 12004 tokens in about 56000 bytes,
  // which stays within both scanner limits. The chain goes far beyond the block limit of 64, but
  // the branches lie side by side and do not nest in the parser.
  for (int i = 0; i < 4000; ++i) elseifs += " elseif x then";
  elseifs += " end";
  auto elseif_tokens = Scan(elseifs);
  ASSERT_TRUE(elseif_tokens);
  EXPECT_TRUE(Parse(*elseif_tokens));
  // Compiling is tried on a shorter chain of 1300 branches; the long one is just parsed.
  const std::string shorter = "if x then" + Repeat(" elseif x then", 1300) + " end";
  EXPECT_TRUE(Compile(shorter)) << Compile(shorter).error().Text();

  // Left-leaning chains are bounded only by the token limit: they parse, and
  // compiling them ends at a function limit, not in a crash.
  for (const std::string& chain : {"x = 1" + Repeat(" + 1", 8000), "x = a" + Repeat(" or a", 8000),
                                   "x = a" + Repeat(".b", 8000), "f" + Repeat("()", 5400),
                                   "x = a" + Repeat(":m()", 3200), "x = a" + Repeat("[1]", 5400)}) {
    auto tokens = Scan(chain);
    // Twelve characters are enough to tell the chains apart without printing a source of many
    // thousand bytes.
    ASSERT_TRUE(tokens) << chain.substr(0, 12);
    EXPECT_TRUE(Parse(*tokens)) << chain.substr(0, 12);
    auto program = Compile(chain);
    ASSERT_FALSE(program) << chain.substr(0, 12);
    // The failure has to be an ordinary CompileError about a limit; which limit is left open, as
    // the chains need not hit the same one.
    EXPECT_TRUE(program.error().As<CompileError>()) << program.error().Text();
    EXPECT_NE(program.error().Text().find("limit exceeded"), std::string::npos) << program.error().Text();
  }
  // The same kind of chain does compile when it is shorter, so its form is not what gets refused.
  EXPECT_TRUE(Compile("x = 1" + Repeat(" + 1", 1300)));
  // A long run of assertions compiles at a length where index and call chains are refused.
  EXPECT_TRUE(Compile("x = a" + Repeat(" :: T", 5400)));
}

// Annotations are checked and dropped: the compiled program is the one of
// the same source without them.
TEST(ParseTest, AnnotationsChangeNothing) {
  struct Case {
    std::string annotated, plain;
  };
  // Blanks in the plain text stand in for the annotation to keep the pairs readable; the
  // comparison does not depend on them. An assertion is paired with parentheses, not with the bare
  // name, because it leaves a paren node behind. A single type in parentheses is mere grouping, so
  // (number)? is allowed as a return type while (number, string)? is not.
  const Case cases[] = {
      {"local x: number = 1", "local x         = 1"},
      {"local s: string? = nil", "local s          = nil"},
      {"local v: number | string | nil", "local v"},
      {"local t: {number}", "local t"},
      {"local m: {[string]: number}", "local m"},
      {"local p: {x: number, y: number,}", "local p"},
      {"local f: (number, string) -> boolean", "local f"},
      {"local g: () -> ()", "local g"},
      {"local k: 'on' | 'off'", "local k"},
      {"local n: 5", "local n"},
      {"local q: ns.Type", "local q"},
      {"local t: {x: number, string}", "local t"},
      {"local e: {}", "local e"},
      {"local o: (number)?", "local o"},
      {"local u: true | false | nil", "local u"},
      {"function f(a: number, b: {string}?): (number, string) return 1, 'x' end",
       "function f(a        , b           )                   return 1, 'x' end"},
      {"function f(): (number)? end", "function f()            end"},
      {"function f(): ((number) -> ()) end", "function f()                    end"},
      {"type Pair = (number, number) -> number\nx = 1", "\nx = 1"},
      {"export type Id = string\nx = 1", "\nx = 1"},
      {"x = y :: any", "x = (y)     "},
  };
  for (const auto& c : cases) {
    auto annotated = Compile(c.annotated);
    auto plain = Compile(c.plain);
    // Both results must hold a program before they are dereferenced below.
    ASSERT_TRUE(annotated) << c.annotated << ": " << annotated.error().Text();
    ASSERT_TRUE(plain) << c.plain;
    // Positions differ by the annotations' length; compare the code shape.
    auto shape = [](const Program& p) {
      std::string out;
      for (const auto& ins : p.code) out += fmt::format("{} ", OpcodeName(ins.op));
      return out + fmt::format("r{} k{} n{}", p.registers, p.constants.size(), p.names.size());
    };
    // The first star opens the result and the second follows the pointer to the program it holds.
    EXPECT_EQ(shape(**annotated), shape(**plain)) << c.annotated;
  }
}

}  // namespace
}  // namespace lua
