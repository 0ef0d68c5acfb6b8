// The recursive-descent parser: tokens to the syntax tree. Statements,
// expressions and type annotations are one parser sharing one state; the
// annotation half lives in type_syntax.cpp.
#pragma once

#include <vector>

#include "lua/frontend/lexical.h"
#include "lua/frontend/syntax.h"

namespace lua {

inline constexpr int kMaxBlockDepth = 64;
inline constexpr int kMaxExpressionDepth = 64;
inline constexpr size_t kMaxListValues = 64;

// The chunk's statements. tokens must end with the "eof" token, as Scan makes it.
Compiled<std::vector<Statement>> Parse(const std::vector<Token>& tokens);

class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}
  Compiled<std::vector<Statement>> Chunk();

 private:
  // Raises a depth count for one scope and restores it on every way out.
  class DepthGuard {
   public:
    explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
   private:
    int& depth_;
  };

  const Token& Current() const { return tokens_[index_]; }
  const Token& Ahead(size_t n) const {
    return tokens_[index_ + n < tokens_.size() ? index_ + n : tokens_.size() - 1];
  }
  void Next() {
    if (index_ + 1 < tokens_.size()) ++index_;
  }
  bool AtEnd() const { return Current().kind == "eof"; }
  // A symbol by its kind, or a keyword or contextual word by a name's text.
  bool Is(std::string_view text) const;
  bool IsName() const { return Current().kind == "name"; }
  bool IsPlainName() const;
  bool AtBlockEnd() const;
  Compiled<void> Consume(std::string_view text);
  static std::unexpected<CompileError> Fail(std::string message, Position pos) {
    return std::unexpected(CompileError(std::move(message), pos));
  }

  // Statements (parser.cpp).
  Compiled<std::vector<Statement>> Block();
  Compiled<Statement> ParseStatement();
  Compiled<Statement> TypeAlias();
  Compiled<Statement> Local();
  Compiled<Statement> FunctionStatement();
  Compiled<Statement> For();
  Compiled<Statement> If();
  Compiled<Statement> ExpressionStatement();
  Compiled<ExprPtr> FunctionBody(Position pos);
  Compiled<std::vector<ExprPtr>> Expressions();

  // Expressions (expression_syntax.cpp).
  Compiled<ExprPtr> Expr() { return Binary(1); }
  Compiled<ExprPtr> Binary(int min_precedence);
  Compiled<ExprPtr> PrimarySuffix(bool suffixes);
  Compiled<ExprPtr> Table();
  Compiled<ExprPtr> CallSuffix(ExprPtr callee);
  bool SugarArgument() const;

  // Type annotations (type_syntax.cpp).
  Compiled<void> OptionalAnnotation(bool return_list);
  Compiled<bool> Annotation(bool return_list);
  Compiled<bool> AnnotationPrimary(bool return_list);
  Compiled<void> TableType();

  const std::vector<Token>& tokens_;
  size_t index_ = 0;
  int expression_depth_ = 0;
  int block_depth_ = 0;
};

}  // namespace lua
