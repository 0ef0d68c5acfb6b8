// The annotation half of the parser. Annotations are checked for form and
// dropped: nothing here builds a node, and nothing reaches the compiler.
#include "lua/frontend/parser.h"
#include "lua/frontend/try.h"

namespace lua {

Compiled<void> Parser::OptionalAnnotation(bool return_list) {
  // An absent annotation is a success that consumes no token, so callers can call this
  // unconditionally.
  if (!Is(":")) return {};
  Next();
  LUA_TRY(list, Annotation(return_list));
  (void)list;
  return {};
}

// The result is true when what was parsed is a parenthesised return list rather than one type.
// That can happen only with return_list set.
Compiled<bool> Parser::Annotation(bool return_list) {
  // Annotations nest through parentheses, arrows, unions and tables, so the depth test comes
  // before any recursion.
  if (expression_depth_ >= kMaxExpressionDepth) {
    return Fail("annotation depth exceeded", Current().pos);
  }
  DepthGuard guard(expression_depth_);
  LUA_TRY(is_list, AnnotationPrimary(return_list));
  while (Is("?")) {
    if (is_list) return Fail("return list cannot be optional", Current().pos);
    Next();
  }
  // The inner call also takes any later bars, so A | B | C nests to the right and each bar costs a
  // depth level.
  while (Is("|")) {
    if (is_list) return Fail("return list cannot be unioned", Current().pos);
    Next();
    LUA_TRY(member, Annotation(false));
    (void)member;
  }
  return is_list;
}

Compiled<bool> Parser::AnnotationPrimary(bool return_list) {
  const Token& t = Current();
  if (Is("(")) {
    Next();
    int count = 0;
    if (!Is(")")) {
      while (true) {
        LUA_TRY(inner, Annotation(false));
        (void)inner;
        ++count;
        if (!Is(",")) break;
        Next();
      }
    }
    LUA_TRY_VOID(Consume(")"));
    if (Is("->")) {
      Next();
      // The result is parsed as a return list, so (A) -> (B, C) is accepted. It also absorbs a
      // following ? or |, which then belongs to the result, not to the function type.
      LUA_TRY(result, Annotation(true));
      (void)result;
      return false;
    }
    // Without an arrow, (A) is just a grouped type, while () and (A, B) are valid only as return
    // lists.
    if (count == 1) return false;
    if (return_list) return true;
    return Fail("expected function type arrow", Current().pos);
  }
  if (Is("{")) {
    LUA_TRY_VOID(TableType());
    return false;
  }
  if (t.kind == "literal") {
    if (std::holds_alternative<double>(t.value.v)) return Fail("invalid literal type", t.pos);
    Next();
    return false;
  }
  if (IsPlainName() || Is("nil") || Is("true") || Is("false")) {
    Next();
    while (Is(".")) {
      Next();
      if (!IsPlainName()) return Fail("expected qualified type name", Current().pos);
      Next();
    }
    return false;
  }
  return Fail("expected type annotation", t.pos);
}

// {} , {T} , {[K]: V, name: T, ...} with an optional trailing ",".
Compiled<void> Parser::TableType() {
  // The caller has already seen the opening brace.
  Next();  // {
  if (Is("}")) {
    Next();
    return {};
  }
  while (true) {
    if (Is("[")) {
      Next();
      LUA_TRY(key, Annotation(false));
      (void)key;
      LUA_TRY_VOID(Consume("]"));
      LUA_TRY_VOID(Consume(":"));
      LUA_TRY(value, Annotation(false));
      (void)value;
    } else if (IsName() && Ahead(1).kind == ":") {
      Next();
      Next();
      LUA_TRY(field, Annotation(false));
      (void)field;
    } else {
      // A single element type ends the table type.
      LUA_TRY(element, Annotation(false));
      (void)element;
      // No comma may follow an element type: {T} passes and {T, U} does not.
      return Consume("}");
    }
    if (!Is(",")) return Consume("}");
    Next();
    if (Is("}")) {
      Next();
      return {};
    }
  }
}

}  // namespace lua
