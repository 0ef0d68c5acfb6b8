// The compiler of one function: syntax tree to register bytecode. Every value
// goes to a fresh register and registers are never reused; constants and
// global names are appended per occurrence and never pooled. The instruction
// stream is part of the interpreter's contract (instructions are charged to a
// script's budget), so nothing here optimises.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lua/frontend/lexical.h"
#include "lua/frontend/syntax.h"
#include "lua/frontend/verify.h"

namespace lua {

class FunctionCompiler {
 public:
  // The chunk's compiler: variadic, no parameters, no parent.
  FunctionCompiler();
  // A function literal's compiler, nested in parent.
  FunctionCompiler(FunctionCompiler* parent, const Expression& function);

  std::shared_ptr<Program> program() const { return program_; }

  // Statements (compile_statements.cpp).
  Compiled<void> Block(const std::vector<Statement>& statements);
  Compiled<void> Scope(const std::vector<Statement>& statements);

  // Instruction and register allocation.
  Compiled<int64_t> Append(Instruction ins);
  Compiled<int64_t> Emit(Instruction ins);
  Compiled<int64_t> Literal(Position pos, Constant value);

 private:
  struct Resolved {
    bool local = false;
    int64_t index = 0;
  };
  using Locals = std::unordered_map<std::string, int64_t>;

  // A scope is the locals map as it stood on entry. Rather than copying the
  // map per scope, each declaration logs what it shadowed and leaving a scope
  // undoes the log back to its mark, on every way out.
  class ScopeGuard {
   public:
    explicit ScopeGuard(FunctionCompiler& c) : c_(c), mark_(c.shadowed_.size()) {}
    ~ScopeGuard() { c_.LeaveScope(mark_); }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
   private:
    FunctionCompiler& c_;
    size_t mark_;
  };
  void Declare(const std::string& name, int64_t reg);
  void LeaveScope(size_t mark);

  std::optional<Resolved> Lookup(const std::string& name);

  // Expressions (compile_expressions.cpp).
  Compiled<int64_t> Expr(const Expression& e);
  Compiled<int64_t> Multi(const Expression& e);
  Compiled<int64_t> List(const std::vector<ExprPtr>& exprs, Position pos);
  Compiled<int64_t> Call(const Expression& e, bool multi, bool tail);
  bool IsIntrinsicCall(const Expression& e);
  // The rest of a node whose left operand is already in register left; lets
  // Expr walk left-leaning chains in a loop.
  Compiled<int64_t> Finish(const Expression& e, int64_t left);
  Compiled<int64_t> FinishCall(const Expression& e, int64_t left, bool multi, bool tail);
  Compiled<int64_t> ShortCircuit(const Expression& e, int64_t left);
  Compiled<int64_t> TableConstructor(const Expression& e);
  Compiled<int64_t> CompileFunction(const Expression& e);

  Compiled<void> Statement(const lua::Statement& s);
  Compiled<void> If(const lua::Statement& s);
  Compiled<void> While(const lua::Statement& s);
  Compiled<void> Repeat(const lua::Statement& s);
  Compiled<void> Assignment(const lua::Statement& s);
  Compiled<void> Return(const lua::Statement& s);
  Compiled<void> NumericFor(const lua::Statement& s);
  Compiled<void> GenericFor(const lua::Statement& s);
  void PatchBreaks(int64_t exit);

  std::shared_ptr<Program> program_;
  Locals locals_;
  std::vector<std::pair<std::string, std::optional<int64_t>>> shadowed_;
  std::vector<std::vector<int64_t>> breaks_;
  FunctionCompiler* parent_ = nullptr;
  Locals upvalue_names_;
};

}  // namespace lua
