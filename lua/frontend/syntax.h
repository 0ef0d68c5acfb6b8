// The syntax tree the parser builds and the compiler walks. It lives for one
// Compile call; no node has two parents.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lua/frontend/program.h"

namespace lua {

enum class ExprKind { Name, Literal, Varargs, Function, Paren, Table, Index, Call, Unary, Binary };

enum class StmtKind {
  Local, LocalFunction, Assign, Call, Return, For, GenericFor,
  While, Repeat, Do, If, Break, TypeAlias,
};

struct Expression;
struct Statement;
using ExprPtr = std::unique_ptr<Expression>;

struct TableField {
  ExprPtr key;
  ExprPtr value;
  bool array = false;  // a positional entry
};

struct Statement {
  StmtKind kind = StmtKind::Do;
  std::vector<std::string> names;
  std::vector<ExprPtr> targets;
  std::vector<ExprPtr> values;
  ExprPtr condition;
  std::vector<Statement> body;
  std::vector<Statement> other;
  Position pos;

  Statement() = default;
  Statement(StmtKind k, Position p) : kind(k), pos(p) {}
  Statement(Statement&&) = default;
  Statement& operator=(Statement&&) = default;
  // An elseif chain nests one "if" per branch and can be thousands deep;
  // unlink it here so destruction does not recurse once per branch.
  ~Statement();
};

struct Expression {
  ExprKind kind = ExprKind::Literal;
  std::string name;  // variable, method name, or operator text
  Constant value;
  ExprPtr left;
  ExprPtr right;
  std::vector<ExprPtr> args;
  std::vector<TableField> fields;
  Position pos;
  std::vector<std::string> parameters;
  bool variadic = false;
  std::vector<Statement> body;

  Expression() = default;
  Expression(Expression&&) = default;
  Expression& operator=(Expression&&) = default;
  // Left-leaning chains (a.b.c..., f()()..., 1 + 1 + ...) are as long as the
  // token limit allows; unlink them here instead of recursing per link.
  ~Expression() {
    while (left != nullptr && left->left != nullptr) {
      ExprPtr next = std::move(left->left);
      left = std::move(next);
    }
  }
};

inline Statement::~Statement() {
  while (other.size() == 1 && other[0].kind == StmtKind::If) {
    std::vector<Statement> next = std::move(other[0].other);
    other = std::move(next);
  }
}

}  // namespace lua
