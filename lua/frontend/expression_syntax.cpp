// The expression half of the parser: precedence climbing, primaries, table
// constructors and the suffix chain of field access, indexing and calls.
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

// Binding strength of a binary operator; 0 for anything else.
int Precedence(const Token& t) {
  // Word operators arrive as "name" tokens with the word in text, symbols as their own kind. A
  // string literal "and" has kind "literal", so it is not taken for an operator.
  const std::string& op = t.kind == "name" ? t.text : t.kind;
  if (op == "or") return 1;
  if (op == "and") return 2;
  if (op == "<" || op == ">" || op == "<=" || op == ">=" || op == "~=" || op == "==") return 3;
  if (op == "..") return 4;
  if (op == "+" || op == "-") return 5;
  if (op == "*" || op == "/" || op == "//" || op == "%") return 6;
  if (op == "^") return 8;
  return 0;
}

// Sits between * (6) and ^ (8), so -a^2 parses as -(a^2) but -a*b as (-a)*b.
constexpr int kUnaryPrecedence = 7;

// Tells whether an expression may be called with a bare string or table argument. Parentheses are
// looked through, so (f)"x" is a call but ("a")"x" is not.
bool PrefixExpression(const Expression& e) {
  switch (e.kind) {
    case ExprKind::Name:
    case ExprKind::Index:
    case ExprKind::Call:
      return true;
    case ExprKind::Paren:
      return PrefixExpression(*e.left);
    default:
      return false;
  }
}

}  // namespace

bool Parser::SugarArgument() const {
  return Is("{") ||
         (Current().kind == "literal" && std::holds_alternative<std::string>(Current().value.v));
}

// Precedence climbing: reads one operand, then keeps folding in operators that bind at least as
// tightly as min_precedence. A weaker operator is left unread for the caller. The depth check
// bounds the recursion, so deeply nested input gives an error instead of exhausting the stack.
Compiled<ExprPtr> Parser::Binary(int min_precedence) {
  if (expression_depth_ >= kMaxExpressionDepth) {
    return Fail("expression depth exceeded", Current().pos);
  }
  DepthGuard guard(expression_depth_);
  ExprPtr left;
  if (Is("-") || Is("not") || Is("#")) {
    const Token& op = Current();
    left = MakeExpr(ExprKind::Unary, op.pos);
    left->name = op.kind == "name" ? op.text : op.kind;
    Next();
    LUA_TRY(operand, Binary(kUnaryPrecedence));
    left->left = std::move(operand);
  } else {
    LUA_TRY(primary, PrimarySuffix(true));
    left = std::move(primary);
  }
  while (true) {
    const Token& op = Current();
    const int p = Precedence(op);
    if (p == 0 || p < min_precedence) return left;
    ExprPtr node = MakeExpr(ExprKind::Binary, op.pos);
    node->name = op.kind == "name" ? op.text : op.kind;
    Next();
    const bool right_assoc = node->name == ".." || node->name == "^";
    // A left-associative operator asks for something stronger on its right: in a - b - c the right
    // side is read at 6, stops at the second minus, and gives (a - b) - c. With .. and ^ the same
    // level is allowed, so a .. b .. c becomes a .. (b .. c).
    LUA_TRY(right, Binary(right_assoc ? p : p + 1));
    node->left = std::move(left);
    node->right = std::move(right);
    left = std::move(node);
  }
}

// With suffixes false only the bare primary is read. CallSuffix relies on this for f"x".y, where
// .y must apply to the call's result and not to the string.
Compiled<ExprPtr> Parser::PrimarySuffix(bool suffixes) {
  const Token& t = Current();
  ExprPtr e;
  if (Is("function")) {
    const Position pos = t.pos;
    Next();
    LUA_TRY(function, FunctionBody(pos));
    e = std::move(function);
  } else if (Is("...")) {
    e = MakeExpr(ExprKind::Varargs, t.pos);
    Next();
  } else if (t.kind == "literal") {
    e = MakeExpr(ExprKind::Literal, t.pos);
    e->value = t.value;
    Next();
  } else if (Is("nil") || Is("true") || Is("false")) {
    e = MakeExpr(ExprKind::Literal, t.pos);
    // For nil the node's value is left as constructed.
    if (t.text != "nil") e->value.v = t.text == "true";
    Next();
  } else if (Is("(")) {
    e = MakeExpr(ExprKind::Paren, t.pos);
    Next();
    LUA_TRY(inner, Expr());
    e->left = std::move(inner);
    LUA_TRY_VOID(Consume(")"));
  } else if (Is("{")) {
    LUA_TRY(table, Table());
    e = std::move(table);
  } else if (IsPlainName()) {
    e = MakeExpr(ExprKind::Name, t.pos);
    e->name = t.text;
    Next();
  } else {
    return Fail("expected expression", t.pos);
  }
  if (!suffixes) return e;

  while (true) {
    if (Is("::")) {
      Next();
      LUA_TRY(list, Annotation(false));
      (void)list;
      // The annotation is parsed and then dropped, but the expression is wrapped as if it stood in
      // parentheses.
      ExprPtr paren = MakeExpr(ExprKind::Paren, e->pos);
      paren->left = std::move(e);
      e = std::move(paren);
    } else if (Is(".")) {
      Next();
      if (!IsName()) return Fail("expected field name", Current().pos);
      ExprPtr key = MakeExpr(ExprKind::Literal, Current().pos);
      // The name becomes a string literal key, so a.b and a["b"] give trees of the same shape.
      key->value.v = Current().text;
      Next();
      ExprPtr index = MakeExpr(ExprKind::Index, e->pos);
      index->left = std::move(e);
      index->right = std::move(key);
      e = std::move(index);
    } else if (Is("[")) {
      Next();
      LUA_TRY(key, Expr());
      LUA_TRY_VOID(Consume("]"));
      ExprPtr index = MakeExpr(ExprKind::Index, e->pos);
      index->left = std::move(e);
      index->right = std::move(key);
      e = std::move(index);
    } else if (Is("(") || Is(":") || (PrefixExpression(*e) && SugarArgument())) {
      // e is moved into the call, so it must not be touched again until the result is assigned
      // back.
      LUA_TRY(call, CallSuffix(std::move(e)));
      e = std::move(call);
    } else {
      return e;
    }
  }
}

Compiled<ExprPtr> Parser::CallSuffix(ExprPtr callee) {
  ExprPtr call = MakeExpr(ExprKind::Call, callee->pos);
  call->left = std::move(callee);
  if (Is(":")) {
    // Looks past the colon without consuming it, so a bad or reserved name is reported at its own
    // position.
    const Token& method = Ahead(1);
    if (method.kind != "name" || !PlainName(method.text)) {
      return Fail("expected method name", method.pos);
    }
    call->name = method.text;
    Next();
    Next();
    if (!Is("(") && !SugarArgument()) return Fail("expected method arguments", Current().pos);
  }
  if (SugarArgument()) {
    LUA_TRY(arg, PrimarySuffix(false));
    call->args.push_back(std::move(arg));
    return call;
  }
  LUA_TRY_VOID(Consume("("));
  if (!Is(")")) {
    while (true) {
      LUA_TRY(arg, Expr());
      call->args.push_back(std::move(arg));
      if (!Is(",")) break;
      // Tested only when another argument is announced by a comma, so exactly kMaxListValues
      // arguments are accepted and one more is refused.
      if (call->args.size() >= kMaxListValues) return Fail("call argument limit exceeded", call->pos);
      Next();
    }
  }
  LUA_TRY_VOID(Consume(")"));
  return call;
}

Compiled<ExprPtr> Parser::Table() {
  ExprPtr table = MakeExpr(ExprKind::Table, Current().pos);
  Next();
  // Counts only fields without a key: {10, x = 5, 20} gets the keys 1, "x" and 2.
  int64_t positional = 1;
  while (!Is("}")) {
    TableField field;
    if (Is("[")) {
      Next();
      LUA_TRY(key, Expr());
      LUA_TRY_VOID(Consume("]"));
      LUA_TRY_VOID(Consume("="));
      field.key = std::move(key);
    } else if (IsName() && Ahead(1).kind == "=") {
      // One token of lookahead separates {x = 1} from {x}. The scanner makes "==" a single token,
      // so {x == 1} is still a positional value.
      field.key = MakeExpr(ExprKind::Literal, Current().pos);
      field.key->value.v = Current().text;
      Next();
      Next();
    } else {
      field.key = MakeExpr(ExprKind::Literal, Current().pos);
      field.key->value.v = positional++;
      field.array = true;
    }
    LUA_TRY(value, Expr());
    field.value = std::move(value);
    table->fields.push_back(std::move(field));
    // After a separator the loop test runs again, which is what permits a trailing comma or
    // semicolon before the closing brace.
    if (!Is(",") && !Is(";")) break;
    Next();
  }
  LUA_TRY_VOID(Consume("}"));
  return table;
}

}  // namespace lua
