// The expression half of the compiler: allocation, name resolution,
// expressions, calls and function literals.
#include "lua/frontend/compiler.h"
#include "lua/frontend/try.h"

namespace lua {
namespace {

std::unexpected<CompileError> Fail(std::string message, Position pos) {
  return std::unexpected(CompileError(std::move(message), pos));
}

Instruction Make(Opcode op, Position pos) {
  Instruction ins;
  ins.op = op;
  ins.pos = pos;
  return ins;
}

bool IsIntrinsicName(const std::string& name) {
  return name == "pcall" || name == "xpcall" || name == "pairs" || name == "ipairs";
}

}  // namespace

// The main chunk has no parent, so names Lookup cannot find become globals, and it is variadic, so
// ... compiles at the top level.
FunctionCompiler::FunctionCompiler() : program_(std::make_shared<Program>()) {
  program_->variadic = true;
}

// Parameters own registers 0 to count - 1, and the first Emit takes register count. A repeated
// name keeps its last index: for f(x, x) the map ends with x at 1.
FunctionCompiler::FunctionCompiler(FunctionCompiler* parent, const Expression& function)
    : program_(std::make_shared<Program>()), parent_(parent) {
  const auto count = static_cast<int64_t>(function.parameters.size());
  program_->parameters = count;
  program_->registers = count;
  program_->variadic = function.variadic;
  for (int64_t i = 0; i < count; ++i) locals_[function.parameters[i]] = i;
}

// Adds an instruction without giving it a register and returns its index in code, which callers
// keep to patch a jump target later.
Compiled<int64_t> FunctionCompiler::Append(Instruction ins) {
  if (static_cast<int64_t>(program_->code.size()) >= kMaxFunctionItems) {
    return Fail("bytecode limit exceeded", ins.pos);
  }
  program_->code.push_back(std::move(ins));
  return static_cast<int64_t>(program_->code.size()) - 1;
}

// Gives the result a register of its own; registers are not reused within a function. The count
// rises only after Append has succeeded.
Compiled<int64_t> FunctionCompiler::Emit(Instruction ins) {
  if (program_->registers >= kMaxFunctionItems) return Fail("register limit exceeded", ins.pos);
  const int64_t dst = program_->registers;
  ins.dst = dst;
  LUA_TRY_VOID(Append(std::move(ins)));
  ++program_->registers;
  return dst;
}

// Each use adds its own constant, with no search for an equal one: {1, 2, 3} stores six, since
// keys and values are listed separately.
Compiled<int64_t> FunctionCompiler::Literal(Position pos, Constant value) {
  program_->constants.push_back(std::move(value));
  Instruction ins = Make(Opcode::LOADK, pos);
  ins.operand = static_cast<int64_t>(program_->constants.size()) - 1;
  return Emit(std::move(ins));
}

// Tries locals, then names already captured, then the enclosing functions. A hit further out
// changes state: the recursion records a capture in every function between, each referring to a
// register or capture index of its own parent. Later lookups find the index in upvalue_names_ and
// add nothing.
std::optional<FunctionCompiler::Resolved> FunctionCompiler::Lookup(const std::string& name) {
  if (auto it = locals_.find(name); it != locals_.end()) return Resolved{true, it->second};
  if (auto it = upvalue_names_.find(name); it != upvalue_names_.end()) {
    return Resolved{false, it->second};
  }
  if (parent_ == nullptr) return std::nullopt;
  const auto outer = parent_->Lookup(name);
  if (!outer) return std::nullopt;
  program_->captures.push_back(Capture{outer->local, outer->index});
  const auto index = static_cast<int64_t>(program_->captures.size()) - 1;
  upvalue_names_[name] = index;
  return Resolved{false, index};
}

// Nodes that compile their left operand first and then finish on top of it
// form the left spine; a chain of them is walked in a loop, deepest first.
Compiled<int64_t> FunctionCompiler::Expr(const Expression& e) {
  // For a + b + c the spine holds the outer + and then the inner one, with a at the bottom. The
  // code for a comes first, then the nodes are finished in reverse order, each on the register of
  // its left side.
  std::vector<const Expression*> spine;
  const Expression* bottom = &e;
  while (true) {
    const ExprKind k = bottom->kind;
    const bool chained = k == ExprKind::Binary || k == ExprKind::Index || k == ExprKind::Paren ||
                         k == ExprKind::Unary || (k == ExprKind::Call && !IsIntrinsicCall(*bottom));
    if (!chained) break;
    spine.push_back(bottom);
    bottom = bottom->left.get();
  }
  int64_t reg;
  switch (bottom->kind) {
    case ExprKind::Name: {
      // A local is copied to a new register instead of being used in place, so in x + f(), where f
      // assigns x, the left operand keeps the value already read.
      if (const auto found = Lookup(bottom->name)) {
        Instruction ins = Make(found->local ? Opcode::MOVE : Opcode::GETUPVAL, bottom->pos);
        ins.operand = found->index;
        LUA_TRY(r, Emit(std::move(ins)));
        reg = r;
        break;
      }
      program_->names.push_back(bottom->name);
      Instruction ins = Make(Opcode::GETGLOBAL, bottom->pos);
      ins.operand = static_cast<int64_t>(program_->names.size()) - 1;
      LUA_TRY(r, Emit(std::move(ins)));
      reg = r;
      break;
    }
    case ExprKind::Literal: {
      LUA_TRY(r, Literal(bottom->pos, bottom->value));
      reg = r;
      break;
    }
    case ExprKind::Varargs: {
      if (!program_->variadic) return Fail("varargs outside variadic function", bottom->pos);
      LUA_TRY(r, Emit(Make(Opcode::VARARGS, bottom->pos)));
      reg = r;
      break;
    }
    case ExprKind::Function: {
      LUA_TRY(r, CompileFunction(*bottom));
      reg = r;
      break;
    }
    case ExprKind::Table: {
      LUA_TRY(r, TableConstructor(*bottom));
      reg = r;
      break;
    }
    case ExprKind::Call: {  // an intrinsic call
      LUA_TRY(r, Call(*bottom, false, false));
      reg = r;
      break;
    }
    default:
      return Fail("unsupported expression", bottom->pos);
  }
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    LUA_TRY(r, Finish(**it, reg));
    reg = r;
  }
  return reg;
}

// left is the register of e.left, compiled by the caller. Parentheses emit nothing; a call inside
// them is cut to one value because Multi sees a Paren, not a Call.
Compiled<int64_t> FunctionCompiler::Finish(const Expression& e, int64_t left) {
  switch (e.kind) {
    case ExprKind::Paren:
      return left;
    case ExprKind::Unary: {
      Instruction ins = Make(Opcode::UNARY, e.pos);
      ins.operand = left;
      ins.operator_ = e.name;
      return Emit(std::move(ins));
    }
    case ExprKind::Binary: {
      // Must come before the right operand is compiled, because ShortCircuit has to place a branch
      // ahead of that code.
      if (e.name == "and" || e.name == "or") return ShortCircuit(e, left);
      LUA_TRY(right, Expr(*e.right));
      Instruction ins = Make(Opcode::BINARY, e.pos);
      ins.args = {left, right};
      ins.operator_ = e.name;
      return Emit(std::move(ins));
    }
    case ExprKind::Index: {
      LUA_TRY(key, Expr(*e.right));
      Instruction ins = Make(Opcode::GET, e.pos);
      ins.args = {left, key};
      return Emit(std::move(ins));
    }
    case ExprKind::Call:
      return FinishCall(e, left, false, false);
    default:
      return Fail("unsupported expression", e.pos);
  }
}

Compiled<int64_t> FunctionCompiler::Multi(const Expression& e) {
  if (e.kind == ExprKind::Call) return Call(e, true, false);
  if (e.kind == ExprKind::Varargs) {
    if (!program_->variadic) return Fail("varargs outside variadic function", e.pos);
    Instruction ins = Make(Opcode::VARARGS, e.pos);
    ins.multi = true;
    return Emit(std::move(ins));
  }
  return Expr(e);
}

// Only the last expression may expand: in f(x), 1 the call is cut to one value. An empty vector
// gives a LIST with no args, which a bare return uses.
Compiled<int64_t> FunctionCompiler::List(const std::vector<ExprPtr>& exprs, Position pos) {
  Instruction ins = Make(Opcode::LIST, pos);
  for (size_t i = 0; i < exprs.size(); ++i) {
    LUA_TRY(reg, i + 1 < exprs.size() ? Expr(*exprs[i]) : Multi(*exprs[i]));
    ins.args.push_back(reg);
  }
  return Emit(std::move(ins));
}

// D := L; if L decides the result, skip the right operand; else D := R.
Compiled<int64_t> FunctionCompiler::ShortCircuit(const Expression& e, int64_t left) {
  Instruction move = Make(Opcode::MOVE, e.pos);
  move.operand = left;
  LUA_TRY(dst, Emit(std::move(move)));
  Instruction branch = Make(Opcode::BRANCH, e.pos);
  branch.operand = left;
  branch.operator_ = e.name;
  branch.target = -1;
  LUA_TRY(branch_at, Append(std::move(branch)));
  LUA_TRY(right, Expr(*e.right));
  Instruction join = Make(Opcode::MOVE, e.pos);
  join.dst = dst;
  join.operand = right;
  LUA_TRY_VOID(Append(std::move(join)));
  // The target is the instruction after the join. In x = a and b or c the first branch is
  // instruction 2 and its join 4, so it goes to 5.
  program_->code[branch_at].target = static_cast<int64_t>(program_->code.size());
  return dst;
}

Compiled<int64_t> FunctionCompiler::TableConstructor(const Expression& e) {
  LUA_TRY(table, Emit(Make(Opcode::NEWTABLE, e.pos)));
  for (size_t i = 0; i < e.fields.size(); ++i) {
    const TableField& field = e.fields[i];
    // Only an array item in the last place may expand. In {f(), n = 1} another field follows the
    // call, so it gives one value.
    const bool spread = field.array && i + 1 == e.fields.size();
    LUA_TRY(key, Expr(*field.key));
    LUA_TRY(value, spread ? Multi(*field.value) : Expr(*field.value));
    Instruction store = Make(spread ? Opcode::SETLIST : Opcode::SET, e.pos);
    store.args = {table, key, value};
    LUA_TRY_VOID(Append(std::move(store)));
  }
  return table;
}

// pcall, xpcall, pairs and ipairs called by their plain name, when no local
// or upvalue shadows them, go to the intrinsics.
bool FunctionCompiler::IsIntrinsicCall(const Expression& e) {
  const Expression& callee = *e.left;
  // Method calls are ruled out by their non-empty name. Lookup may record a capture here, but only
  // for a callee that is about to be read through it.
  return e.name.empty() && callee.kind == ExprKind::Name && !Lookup(callee.name) &&
         IsIntrinsicName(callee.name);
}

Compiled<int64_t> FunctionCompiler::Call(const Expression& e, bool multi, bool tail) {
  if (IsIntrinsicCall(e)) {
    // No identifier can contain parentheses or a space, so this entry stays apart from a global
    // called pcall, and assigning to that global writes another name.
    program_->names.push_back("(builtin " + e.left->name + ")");
    Instruction get = Make(Opcode::GETGLOBAL, e.pos);
    get.operand = static_cast<int64_t>(program_->names.size()) - 1;
    LUA_TRY(function, Emit(std::move(get)));
    return FinishCall(e, function, multi, tail);
  }
  LUA_TRY(left, Expr(*e.left));
  return FinishCall(e, left, multi, tail);
}

// left is the callee, or for a method call the receiver, which is also the
// first argument.
Compiled<int64_t> FunctionCompiler::FinishCall(const Expression& e, int64_t left, bool multi,
                                               bool tail) {
  Instruction ins = Make(tail ? Opcode::TAILCALL : Opcode::CALL, e.pos);
  ins.operand = left;
  // The receiver is evaluated once and its register used twice: obj:m(1) fetches m from obj, then
  // calls it with obj and 1. The fetch comes before the arguments are evaluated.
  if (!e.name.empty()) {
    LUA_TRY(method_name, Literal(e.pos, Constant{e.name}));
    Instruction get = Make(Opcode::GET, e.pos);
    get.args = {left, method_name};
    LUA_TRY(method, Emit(std::move(get)));
    ins.operand = method;
    ins.args.push_back(left);
  }
  for (size_t i = 0; i < e.args.size(); ++i) {
    LUA_TRY(reg, i + 1 < e.args.size() ? Expr(*e.args[i]) : Multi(*e.args[i]));
    ins.args.push_back(reg);
  }
  ins.multi = multi;
  // A tail call has no result register, so what comes back is its index in code. Return drops it.
  if (tail) return Append(std::move(ins));
  return Emit(std::move(ins));
}

// The inner compiler has this one as its parent, so compiling the body can add captures to this
// function too. An empty LIST and a RETURN close the body, so falling off its end gives no values,
// unlike the one nil of the main chunk.
Compiled<int64_t> FunctionCompiler::CompileFunction(const Expression& e) {
  FunctionCompiler inner(this, e);
  LUA_TRY_VOID(inner.Block(e.body));
  LUA_TRY(none, inner.Emit(Make(Opcode::LIST, e.pos)));
  Instruction ret = Make(Opcode::RETURN, e.pos);
  ret.operand = none;
  LUA_TRY_VOID(inner.Append(std::move(ret)));
  program_->prototypes.push_back(inner.program());
  Instruction closure = Make(Opcode::CLOSURE, e.pos);
  closure.operand = static_cast<int64_t>(program_->prototypes.size()) - 1;
  return Emit(std::move(closure));
}

}  // namespace lua
