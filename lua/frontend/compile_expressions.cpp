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

FunctionCompiler::FunctionCompiler() : program_(std::make_shared<Program>()) {
  program_->variadic = true;
}

FunctionCompiler::FunctionCompiler(FunctionCompiler* parent, const Expression& function)
    : program_(std::make_shared<Program>()), parent_(parent) {
  const auto count = static_cast<int64_t>(function.parameters.size());
  program_->parameters = count;
  program_->registers = count;
  program_->variadic = function.variadic;
  for (int64_t i = 0; i < count; ++i) locals_[function.parameters[i]] = i;
}

Compiled<int64_t> FunctionCompiler::Append(Instruction ins) {
  if (static_cast<int64_t>(program_->code.size()) >= kMaxFunctionItems) {
    return Fail("bytecode limit exceeded", ins.pos);
  }
  program_->code.push_back(std::move(ins));
  return static_cast<int64_t>(program_->code.size()) - 1;
}

Compiled<int64_t> FunctionCompiler::Emit(Instruction ins) {
  if (program_->registers >= kMaxFunctionItems) return Fail("register limit exceeded", ins.pos);
  const int64_t dst = program_->registers;
  ins.dst = dst;
  LUA_TRY_VOID(Append(std::move(ins)));
  ++program_->registers;
  return dst;
}

Compiled<int64_t> FunctionCompiler::Literal(Position pos, Constant value) {
  program_->constants.push_back(std::move(value));
  Instruction ins = Make(Opcode::LOADK, pos);
  ins.operand = static_cast<int64_t>(program_->constants.size()) - 1;
  return Emit(std::move(ins));
}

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

Compiled<int64_t> FunctionCompiler::Expr(const Expression& e) {
  switch (e.kind) {
    case ExprKind::Name: {
      if (const auto found = Lookup(e.name)) {
        Instruction ins = Make(found->local ? Opcode::MOVE : Opcode::GETUPVAL, e.pos);
        ins.operand = found->index;
        return Emit(std::move(ins));
      }
      program_->names.push_back(e.name);
      Instruction ins = Make(Opcode::GETGLOBAL, e.pos);
      ins.operand = static_cast<int64_t>(program_->names.size()) - 1;
      return Emit(std::move(ins));
    }
    case ExprKind::Literal:
      return Literal(e.pos, e.value);
    case ExprKind::Varargs:
      if (!program_->variadic) return Fail("varargs outside variadic function", e.pos);
      return Emit(Make(Opcode::VARARGS, e.pos));
    case ExprKind::Function:
      return CompileFunction(e);
    case ExprKind::Table:
      return TableConstructor(e);
    case ExprKind::Unary: {
      LUA_TRY(operand, Expr(*e.left));
      Instruction ins = Make(Opcode::UNARY, e.pos);
      ins.operand = operand;
      ins.operator_ = e.name;
      return Emit(std::move(ins));
    }
    case ExprKind::Binary: {
      if (e.name == "and" || e.name == "or") return ShortCircuit(e);
      LUA_TRY(left, Expr(*e.left));
      LUA_TRY(right, Expr(*e.right));
      Instruction ins = Make(Opcode::BINARY, e.pos);
      ins.args = {left, right};
      ins.operator_ = e.name;
      return Emit(std::move(ins));
    }
    case ExprKind::Index: {
      LUA_TRY(object, Expr(*e.left));
      LUA_TRY(key, Expr(*e.right));
      Instruction ins = Make(Opcode::GET, e.pos);
      ins.args = {object, key};
      return Emit(std::move(ins));
    }
    case ExprKind::Paren:
      return Expr(*e.left);
    case ExprKind::Call:
      return Call(e, false, false);
  }
  return Fail("unsupported expression", e.pos);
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

Compiled<int64_t> FunctionCompiler::List(const std::vector<ExprPtr>& exprs, Position pos) {
  Instruction ins = Make(Opcode::LIST, pos);
  for (size_t i = 0; i < exprs.size(); ++i) {
    LUA_TRY(reg, i + 1 < exprs.size() ? Expr(*exprs[i]) : Multi(*exprs[i]));
    ins.args.push_back(reg);
  }
  return Emit(std::move(ins));
}

// D := L; if L decides the result, skip the right operand; else D := R.
Compiled<int64_t> FunctionCompiler::ShortCircuit(const Expression& e) {
  LUA_TRY(left, Expr(*e.left));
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
  program_->code[branch_at].target = static_cast<int64_t>(program_->code.size());
  return dst;
}

Compiled<int64_t> FunctionCompiler::TableConstructor(const Expression& e) {
  LUA_TRY(table, Emit(Make(Opcode::NEWTABLE, e.pos)));
  for (size_t i = 0; i < e.fields.size(); ++i) {
    const TableField& field = e.fields[i];
    const bool spread = field.array && i + 1 == e.fields.size();
    LUA_TRY(key, Expr(*field.key));
    LUA_TRY(value, spread ? Multi(*field.value) : Expr(*field.value));
    Instruction store = Make(spread ? Opcode::SETLIST : Opcode::SET, e.pos);
    store.args = {table, key, value};
    LUA_TRY_VOID(Append(std::move(store)));
  }
  return table;
}

Compiled<int64_t> FunctionCompiler::Call(const Expression& e, bool multi, bool tail) {
  const Expression& callee = *e.left;
  const bool intrinsic = e.name.empty() && callee.kind == ExprKind::Name &&
                         !Lookup(callee.name) && IsIntrinsicName(callee.name);
  Instruction ins = Make(tail ? Opcode::TAILCALL : Opcode::CALL, e.pos);
  if (!e.name.empty()) {
    LUA_TRY(object, Expr(callee));
    LUA_TRY(method_name, Literal(e.pos, Constant{e.name}));
    Instruction get = Make(Opcode::GET, e.pos);
    get.args = {object, method_name};
    LUA_TRY(method, Emit(std::move(get)));
    ins.operand = method;
    ins.args.push_back(object);
  } else if (intrinsic) {
    program_->names.push_back("(builtin " + callee.name + ")");
    Instruction get = Make(Opcode::GETGLOBAL, e.pos);
    get.operand = static_cast<int64_t>(program_->names.size()) - 1;
    LUA_TRY(function, Emit(std::move(get)));
    ins.operand = function;
  } else {
    LUA_TRY(function, Expr(callee));
    ins.operand = function;
  }
  for (size_t i = 0; i < e.args.size(); ++i) {
    LUA_TRY(reg, i + 1 < e.args.size() ? Expr(*e.args[i]) : Multi(*e.args[i]));
    ins.args.push_back(reg);
  }
  ins.multi = multi;
  if (tail) return Append(std::move(ins));
  return Emit(std::move(ins));
}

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
