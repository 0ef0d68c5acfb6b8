/*
 * Turns a token list into statement nodes by recursive descent, with one index that moves forward
 * through the list. Parse checks for the closing eof and hands over to Chunk, which reads one
 * Block; Block calls ParseStatement until a terminator shows up, and compound statements call
 * Block again for their bodies. Block does not care which terminator it met, so its caller has to
 * check that. A failure is passed up as a CompileError in place of a tree. Expressions and type
 * annotations are read through the same object, so they advance the same index.
 */
#include "lua/frontend/parser.h"

#include "lua/frontend/try.h"

namespace lua {

namespace {

ExprPtr MakeExpr(ExprKind kind, Position pos) {
  auto e = std::make_unique<Expression>();
  e->kind = kind;
  e->pos = pos;
  return e;
}

}  // namespace

Compiled<std::vector<Statement>> Parse(const std::vector<Token>& tokens) {
  // The rest of the parser leans on a final eof: Current indexes without a check, Next refuses to
  // step past the last token, and the block loop ends there. An empty list would be read out of
  // range, and one without eof could keep the loop going.
  if (tokens.empty() || tokens.back().kind != "eof") {
    return std::unexpected(CompileError("expected eof", Position{}));
  }
  return Parser(tokens).Chunk();
}

// A name token is compared by its text, other tokens by kind. The keyword end therefore matches
// "end", but the string literal 'end' does not, because its kind is "literal".
bool Parser::Is(std::string_view text) const {
  const Token& t = Current();
  if (t.kind == "name") return t.text == text;
  return t.kind == text;
}

// Reserved words are scanned as name tokens too, so the kind alone cannot tell x from end.
bool Parser::IsPlainName() const { return IsName() && PlainName(Current().text); }

bool Parser::AtBlockEnd() const {
  // AtEnd looks at the token kind, so a variable that happens to be called eof does not end a
  // block.
  if (AtEnd()) return true;
  if (!IsName()) return false;
  const std::string& w = Current().text;
  return w == "end" || w == "else" || w == "elseif" || w == "until";
}

Compiled<void> Parser::Consume(std::string_view text) {
  // On a mismatch nothing is consumed and the error points at the token found instead: "repeat x =
  // 1" reports the missing until at 1:13, where eof sits.
  if (!Is(text)) return Fail("expected " + std::string(text), Current().pos);
  Next();
  return {};
}

Compiled<std::vector<Statement>> Parser::Chunk() {
  LUA_TRY(statements, Block());
  // Block also stops at a stray end, else, elseif or until. Nothing is open at the top level, so
  // eof is the one terminator accepted here.
  if (!AtEnd()) return Fail("unexpected block terminator", Current().pos);
  return statements;
}

Compiled<std::vector<Statement>> Parser::Block() {
  // The chunk itself takes the first level, so 63 nested do blocks fit and the 64th is refused.
  // The guard lowers the count again when Block returns, so blocks side by side do not add up.
  if (block_depth_ >= kMaxBlockDepth) return Fail("block depth exceeded", Current().pos);
  DepthGuard guard(block_depth_);
  std::vector<Statement> statements;
  while (!AtBlockEnd()) {
    if (Is(";")) {
      Next();
      continue;
    }
    LUA_TRY(statement, ParseStatement());
    // Read before the statement is moved into the list.
    const bool was_return = statement.kind == StmtKind::Return;
    statements.push_back(std::move(statement));
    if (was_return) {
      // One semicolon belongs to the return. A second one counts as a further statement, so
      // "return; ;" fails at 1:9.
      if (Is(";")) Next();
      if (!AtBlockEnd()) return Fail("statement after return", Current().pos);
    }
  }
  return statements;
}

Compiled<Statement> Parser::ParseStatement() {
  const Position pos = Current().pos;
  {
    // type and export are ordinary names, so an alias is recognised by its whole beginning: an
    // optional export, type, a name and "=". In "type = 1" the "=" stands where the name should
    // be, and the line falls through to an assignment. Ahead clamps to the last token, so looking
    // past the end yields eof.
    size_t at = Is("export") ? 1 : 0;
    const Token& type = Ahead(at);
    if (type.kind == "name" && type.text == "type" && Ahead(at + 1).kind == "name" &&
        Ahead(at + 2).kind == "=") {
      return TypeAlias();
    }
  }
  if (Is("local")) return Local();
  if (Is("return")) {
    Next();
    Statement s(StmtKind::Return, pos);
    if (!Is(";") && !AtBlockEnd()) {
      LUA_TRY(values, Expressions());
      s.values = std::move(values);
    }
    return s;
  }
  if (Is("function")) return FunctionStatement();
  if (Is("for")) return For();
  if (Is("if")) return If();
  if (Is("while")) {
    Next();
    Statement s(StmtKind::While, pos);
    LUA_TRY(condition, Expr());
    s.condition = std::move(condition);
    LUA_TRY_VOID(Consume("do"));
    LUA_TRY(body, Block());
    s.body = std::move(body);
    LUA_TRY_VOID(Consume("end"));
    return s;
  }
  if (Is("repeat")) {
    Next();
    Statement s(StmtKind::Repeat, pos);
    LUA_TRY(body, Block());
    s.body = std::move(body);
    LUA_TRY_VOID(Consume("until"));
    LUA_TRY(condition, Expr());
    s.condition = std::move(condition);
    return s;
  }
  if (Is("do")) {
    Next();
    Statement s(StmtKind::Do, pos);
    LUA_TRY(body, Block());
    s.body = std::move(body);
    LUA_TRY_VOID(Consume("end"));
    return s;
  }
  if (Is("break")) {
    Next();
    return Statement(StmtKind::Break, pos);
  }
  return ExpressionStatement();
}

Compiled<Statement> Parser::TypeAlias() {
  // ParseStatement has already matched the tokens up to "=", which is why they are skipped
  // unchecked. The type is parsed for its errors and then dropped; the statement keeps just its
  // kind and position.
  Statement s(StmtKind::TypeAlias, Current().pos);
  if (Is("export")) Next();
  Next();  // type
  Next();  // the alias name
  Next();  // =
  LUA_TRY(list, Annotation(false));
  (void)list;
  return s;
}

Compiled<Statement> Parser::Local() {
  const Position pos = Current().pos;
  Next();
  if (Is("function")) {
    Next();
    if (!IsPlainName()) return Fail("expected function name", Current().pos);
    Statement s(StmtKind::LocalFunction, pos);
    s.names.push_back(Current().text);
    Next();
    // The function expression takes the position of "local", so a parameter limit failure is
    // reported there and not at the name.
    LUA_TRY(function, FunctionBody(pos));
    s.values.push_back(std::move(function));
    return s;
  }
  Statement s(StmtKind::Local, pos);
  while (true) {
    if (!IsPlainName()) return Fail("expected local name", Current().pos);
    s.names.push_back(Current().text);
    Next();
    LUA_TRY_VOID(OptionalAnnotation(false));
    if (!Is(",")) break;
    Next();
  }
  // Without "=" the values stay empty. The number of names and the number of values are not
  // compared here.
  if (Is("=")) {
    Next();
    LUA_TRY(values, Expressions());
    s.values = std::move(values);
  }
  return s;
}

Compiled<Statement> Parser::FunctionStatement() {
  const Position pos = Current().pos;
  Next();
  if (!IsPlainName()) return Fail("expected function name", Current().pos);
  const Position name_pos = Current().pos;
  ExprPtr target = MakeExpr(ExprKind::Name, name_pos);
  target->name = Current().text;
  Next();
  // Wraps the target built so far in one more index node: for "function a.b:m" it grows from a to
  // (index a "b") to (index (index a "b") "m"). Each index node takes the position of the first
  // name, while the key keeps that of its own token.
  auto wrap_field = [&](const Token& field) {
    ExprPtr key = MakeExpr(ExprKind::Literal, field.pos);
    key->value.v = field.text;
    ExprPtr index = MakeExpr(ExprKind::Index, name_pos);
    index->left = std::move(target);
    index->right = std::move(key);
    target = std::move(index);
  };
  while (Is(".")) {
    Next();
    // A reserved word may be a field after a dot, as in "function t.end()"; the method name after
    // a colon must be a plain name.
    if (!IsName()) return Fail("expected field", Current().pos);
    wrap_field(Current());
    Next();
  }
  bool method = false;
  if (Is(":")) {
    Next();
    if (!IsPlainName()) return Fail("expected method name", Current().pos);
    wrap_field(Current());
    Next();
    method = true;
  }
  LUA_TRY(function, FunctionBody(pos));
  // self goes in front of the written parameters, so "function a.b:m(x)" takes self, x.
  if (method) function->parameters.insert(function->parameters.begin(), "self");
  Statement s(StmtKind::Assign, pos);
  s.targets.push_back(std::move(target));
  s.values.push_back(std::move(function));
  return s;
}

Compiled<Statement> Parser::For() {
  const Position pos = Current().pos;
  Next();
  std::vector<std::string> names;
  while (true) {
    if (!IsPlainName()) return Fail("expected loop variable", Current().pos);
    names.push_back(Current().text);
    Next();
    if (!Is(",")) break;
    Next();
  }
  Statement s(StmtKind::For, pos);
  if (Is("=")) {
    // The names are read before "=" or "in" reveals the kind of loop, so a second name can be
    // refused no earlier than here. Both numeric checks report the position of "for".
    if (names.size() > 1) return Fail("numeric for takes one variable", pos);
    Next();
    LUA_TRY(bounds, Expressions());
    if (bounds.size() != 2 && bounds.size() != 3) {
      return Fail("numeric for requires two or three bounds", pos);
    }
    s.values = std::move(bounds);
  } else {
    LUA_TRY_VOID(Consume("in"));
    s.kind = StmtKind::GenericFor;
    LUA_TRY(iterators, Expressions());
    s.values = std::move(iterators);
  }
  s.names = std::move(names);
  LUA_TRY_VOID(Consume("do"));
  LUA_TRY(body, Block());
  s.body = std::move(body);
  LUA_TRY_VOID(Consume("end"));
  return s;
}

// Each elseif branch is an "if" nested in the previous branch's else part.
// The chain is read in a loop and linked afterwards, so a long chain costs no
// recursion.
Compiled<Statement> Parser::If() {
  std::vector<Statement> chain;
  std::vector<Statement> last_else;
  while (true) {
    Statement s(StmtKind::If, Current().pos);
    Next();  // if or elseif
    LUA_TRY(condition, Expr());
    s.condition = std::move(condition);
    LUA_TRY_VOID(Consume("then"));
    LUA_TRY(body, Block());
    s.body = std::move(body);
    chain.push_back(std::move(s));
    if (Is("elseif")) continue;
    if (Is("else")) {
      Next();
      LUA_TRY(other, Block());
      last_else = std::move(other);
    }
    LUA_TRY_VOID(Consume("end"));
    break;
  }
  // The closing else belongs to the last branch read, which is the "if" itself when there was no
  // elseif.
  chain.back().other = std::move(last_else);
  // Linking runs from the back so that a branch is complete before it is moved: with three
  // branches, 2 goes into 1 and then 1 into 0. Front to back, 1 would be gone before it received
  // 2. The chain holds at least one branch, so the subtraction cannot wrap.
  for (size_t i = chain.size() - 1; i > 0; --i) {
    chain[i - 1].other.push_back(std::move(chain[i]));
  }
  return std::move(chain.front());
}

Compiled<Statement> Parser::ExpressionStatement() {
  const Position pos = Current().pos;
  LUA_TRY(first, Expr());
  // A call with no "=" or "," after it is a statement of its own; other expressions must go on to
  // "=", so a lone x fails. "f() = 1" passes here as an Assign whose target is a call.
  if (first->kind == ExprKind::Call && !Is("=") && !Is(",")) {
    Statement s(StmtKind::Call, pos);
    s.values.push_back(std::move(first));
    return s;
  }
  Statement s(StmtKind::Assign, pos);
  s.targets.push_back(std::move(first));
  while (Is(",")) {
    Next();
    LUA_TRY(target, Expr());
    s.targets.push_back(std::move(target));
  }
  LUA_TRY_VOID(Consume("="));
  LUA_TRY(values, Expressions());
  s.values = std::move(values);
  return s;
}

Compiled<ExprPtr> Parser::FunctionBody(Position pos) {
  ExprPtr function = MakeExpr(ExprKind::Function, pos);
  LUA_TRY_VOID(Consume("("));
  if (!Is(")")) {
    while (true) {
      // "..." leaves the loop, so a parameter after it fails at the closing parenthesis. After a
      // comma the loop expects another parameter, which rules out a trailing comma.
      if (Is("...")) {
        Next();
        function->variadic = true;
        break;
      }
      if (!IsPlainName()) return Fail("expected parameter name", Current().pos);
      function->parameters.push_back(Current().text);
      if (function->parameters.size() > kMaxListValues) return Fail("parameter limit exceeded", pos);
      Next();
      LUA_TRY_VOID(OptionalAnnotation(false));
      if (!Is(",")) break;
      Next();
    }
  }
  LUA_TRY_VOID(Consume(")"));
  LUA_TRY_VOID(OptionalAnnotation(true));
  LUA_TRY(body, Block());
  function->body = std::move(body);
  LUA_TRY_VOID(Consume("end"));
  return function;
}

Compiled<std::vector<ExprPtr>> Parser::Expressions() {
  std::vector<ExprPtr> list;
  LUA_TRY(first, Expr());
  list.push_back(std::move(first));
  while (Is(",")) {
    Next();
    LUA_TRY(next, Expr());
    // Copied first, because next is empty once it has been moved. The 65th value is thus reported
    // at its own position.
    const Position at = next->pos;
    list.push_back(std::move(next));
    if (list.size() > kMaxListValues) return Fail("value list limit exceeded", at);
  }
  return list;
}

}  // namespace lua
