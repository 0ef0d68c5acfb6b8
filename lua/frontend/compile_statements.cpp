// The statement half of the compiler: blocks and scopes, assignment, control
// flow, loops and their exits.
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

// A target of -1 stands for an exit not yet known and must be patched once it is. With an empty
// word the callers count on BRANCH jumping when the register is false; "or" makes it jump when
// true.
Instruction Jump(Opcode op, Position pos, int64_t target, int64_t condition = 0,
                 std::string word = {}) {
  Instruction ins = Make(op, pos);
  ins.target = target;
  ins.operand = condition;
  ins.operator_ = std::move(word);
  return ins;
}

Instruction WithArgs(Opcode op, Position pos, std::vector<int64_t> args, int64_t operand = 0) {
  Instruction ins = Make(op, pos);
  ins.args = std::move(args);
  ins.operand = operand;
  return ins;
}

// Checks the shape only, so pairs(a, b) fails it; GenericFor tests for shadowing itself.
bool IsIteratorIntrinsic(const Expression& e) {
  return e.kind == ExprKind::Call && e.name.empty() && e.left->kind == ExprKind::Name &&
         (e.left->name == "pairs" || e.left->name == "ipairs") && e.args.size() == 1;
}

}  // namespace

// Opens no scope of its own, because the repeat and for loops need names that live alongside those
// of the body.
Compiled<void> FunctionCompiler::Block(const std::vector<lua::Statement>& statements) {
  for (const auto& s : statements) LUA_TRY_VOID(Statement(s));
  return {};
}

Compiled<void> FunctionCompiler::Scope(const std::vector<lua::Statement>& statements) {
  ScopeGuard guard(*this);
  return Block(statements);
}

// Binds a name without emitting code and logs what it hid, nullopt meaning nothing.
void FunctionCompiler::Declare(const std::string& name, int64_t reg) {
  const auto it = locals_.find(name);
  shadowed_.emplace_back(name, it == locals_.end() ? std::nullopt : std::optional<int64_t>(it->second));
  locals_[name] = reg;
}

// Undoes declarations newest first, which matters when one scope declares a name twice: with x at
// 3 outside and at 7 and then 9 inside, it goes back to 7 and then to 3. name refers into the last
// entry, so the pop comes last.
void FunctionCompiler::LeaveScope(size_t mark) {
  while (shadowed_.size() > mark) {
    auto& [name, previous] = shadowed_.back();
    if (previous) {
      locals_[name] = *previous;
    } else {
      locals_.erase(name);
    }
    shadowed_.pop_back();
  }
}

// Points the innermost loop's breaks at exit and closes its list, so a loop calls this once, after
// its last instruction.
void FunctionCompiler::PatchBreaks(int64_t exit) {
  for (int64_t jump : breaks_.back()) program_->code[jump].target = exit;
  breaks_.pop_back();
}

Compiled<void> FunctionCompiler::Statement(const lua::Statement& s) {
  switch (s.kind) {
    case StmtKind::Do:
      return Scope(s.body);
    case StmtKind::If:
      return If(s);
    case StmtKind::While:
      return While(s);
    case StmtKind::Repeat:
      return Repeat(s);
    case StmtKind::For:
      return NumericFor(s);
    case StmtKind::GenericFor:
      return GenericFor(s);
    case StmtKind::Call: {
      LUA_TRY_VOID(Expr(*s.values[0]));
      return {};
    }
    case StmtKind::Break: {
      // The list belongs to one function's compiler, so a break in a function written inside a
      // loop finds it empty.
      if (breaks_.empty()) return Fail("break outside loop", s.pos);
      LUA_TRY(jump, Append(Jump(Opcode::JMP, s.pos, -1)));
      breaks_.back().push_back(jump);
      return {};
    }
    case StmtKind::Local:
    case StmtKind::Assign:
      return Assignment(s);
    case StmtKind::Return:
      return Return(s);
    case StmtKind::LocalFunction: {
      // The name is declared before the body is compiled so that the function can refer to itself
      // by capturing this local. The closure is then moved into the same register, with Append and
      // not Emit, since a new register would leave the captured one nil.
      LUA_TRY(nil, Literal(s.pos, Constant{}));
      Instruction declare = Make(Opcode::NEWLOCAL, s.pos);
      declare.operand = nil;
      LUA_TRY(local, Emit(std::move(declare)));
      Declare(s.names[0], local);
      LUA_TRY(function, Expr(*s.values[0]));
      Instruction move = Make(Opcode::MOVE, s.pos);
      move.dst = local;
      move.operand = function;
      LUA_TRY_VOID(Append(std::move(move)));
      return {};
    }
    case StmtKind::TypeAlias:
      return {};
  }
  return {};
}

// An elseif chain arrives as an "if" alone in the else part of the one
// before; it is compiled in a loop, which gives the same code as recursion
// (entering a scope emits nothing) without one stack frame per branch.
Compiled<void> FunctionCompiler::If(const lua::Statement& first) {
  std::vector<int64_t> exits;
  const lua::Statement* s = &first;
  while (true) {
    LUA_TRY(condition, Expr(*s->condition));
    LUA_TRY(branch, Append(Jump(Opcode::BRANCH, s->pos, -1, condition)));
    LUA_TRY_VOID(Scope(s->body));
    // Written after each branch, even with no else part, where it just goes to the next
    // instruction. The false branch is aimed past it, at the next test or the else part.
    LUA_TRY(exit, Append(Jump(Opcode::JMP, s->pos, -1)));
    exits.push_back(exit);
    program_->code[branch].target = static_cast<int64_t>(program_->code.size());
    if (s->other.size() == 1 && s->other[0].kind == StmtKind::If) {
      s = &s->other[0];
      continue;
    }
    LUA_TRY_VOID(Scope(s->other));
    break;
  }
  for (int64_t exit : exits) program_->code[exit].target = static_cast<int64_t>(program_->code.size());
  return {};
}

Compiled<void> FunctionCompiler::While(const lua::Statement& s) {
  // Taken before the condition is compiled, so that the jump back evaluates it again.
  const auto head = static_cast<int64_t>(program_->code.size());
  breaks_.emplace_back();
  LUA_TRY(condition, Expr(*s.condition));
  LUA_TRY(branch, Append(Jump(Opcode::BRANCH, s.pos, -1, condition)));
  LUA_TRY_VOID(Scope(s.body));
  LUA_TRY_VOID(Append(Jump(Opcode::JMP, s.pos, head)));
  const auto exit = static_cast<int64_t>(program_->code.size());
  program_->code[branch].target = exit;
  PatchBreaks(exit);
  return {};
}

Compiled<void> FunctionCompiler::Repeat(const lua::Statement& s) {
  const auto head = static_cast<int64_t>(program_->code.size());
  breaks_.emplace_back();
  {
    // The condition sees the body's locals.
    ScopeGuard guard(*this);
    LUA_TRY_VOID(Block(s.body));
    LUA_TRY(condition, Expr(*s.condition));
    // head is already known, so nothing needs patching: a false condition goes back, a true one
    // falls through to the exit.
    LUA_TRY_VOID(Append(Jump(Opcode::BRANCH, s.pos, head, condition)));
  }
  PatchBreaks(static_cast<int64_t>(program_->code.size()));
  return {};
}

// Works in four steps: object and key of each indexed target, then the values, then one SELECT per
// name, then the stores. Reading everything before the first store makes t[i], i = 10, 20 use the
// old i and lets a, b = b, a swap.
Compiled<void> FunctionCompiler::Assignment(const lua::Statement& s) {
  const bool local = s.kind == StmtKind::Local;
  struct Target {
    int64_t object = 0;
    int64_t key = 0;
  };
  std::vector<Target> targets;
  for (const auto& target : s.targets) {
    Target t;
    if (target->kind == ExprKind::Index) {
      LUA_TRY(object, Expr(*target->left));
      LUA_TRY(key, Expr(*target->right));
      t = Target{object, key};
    } else if (target->kind != ExprKind::Name) {
      return Fail("invalid assignment target", target->pos);
    }
    // A plain name pushes zeros, which are not read, so that positions still match s.targets.
    targets.push_back(t);
  }
  const size_t n = local ? s.names.size() : s.targets.size();
  LUA_TRY(values, List(s.values, s.pos));
  std::vector<int64_t> selected;
  for (size_t i = 0; i < n; ++i) {
    // The position travels in args and the list register in operand. With local a, b = 1 the
    // second SELECT asks for index 1 of a one-value list.
    LUA_TRY(reg, Emit(WithArgs(Opcode::SELECT, s.pos, {static_cast<int64_t>(i)}, values)));
    selected.push_back(reg);
  }
  for (size_t j = 0; j < n; ++j) {
    if (local) {
      Instruction declare = Make(Opcode::NEWLOCAL, s.pos);
      declare.operand = selected[j];
      LUA_TRY(reg, Emit(std::move(declare)));
      // Names are bound only after the values are compiled, so local x = x reads the outer x. In
      // local x, x = 1, 2 the later one wins.
      Declare(s.names[j], reg);
      continue;
    }
    const Expression& target = *s.targets[j];
    if (target.kind == ExprKind::Index) {
      LUA_TRY_VOID(Append(WithArgs(Opcode::SET, s.pos, {targets[j].object, targets[j].key, selected[j]})));
      continue;
    }
    if (const auto found = Lookup(target.name)) {
      if (found->local) {
        Instruction move = Make(Opcode::MOVE, s.pos);
        move.dst = found->index;
        move.operand = selected[j];
        LUA_TRY_VOID(Append(std::move(move)));
      } else {
        LUA_TRY_VOID(Append(WithArgs(Opcode::SETUPVAL, s.pos, {selected[j]}, found->index)));
      }
      continue;
    }
    program_->names.push_back(target.name);
    const auto name = static_cast<int64_t>(program_->names.size()) - 1;
    LUA_TRY_VOID(Append(WithArgs(Opcode::SETGLOBAL, s.pos, {selected[j]}, name)));
  }
  return {};
}

Compiled<void> FunctionCompiler::Return(const lua::Statement& s) {
  // Only a lone bare call becomes a tail call. return (f(x)) holds a Paren and return f(x), 1 has
  // two values, so both build a LIST.
  if (s.values.size() == 1 && s.values[0]->kind == ExprKind::Call) {
    LUA_TRY_VOID(Call(*s.values[0], true, true));
    return {};
  }
  LUA_TRY(values, List(s.values, s.pos));
  Instruction ret = Make(Opcode::RETURN, s.pos);
  ret.operand = values;
  LUA_TRY_VOID(Append(std::move(ret)));
  return {};
}

Compiled<void> FunctionCompiler::NumericFor(const lua::Statement& s) {
  // Without a step the loop counts by the integer 1, compiled as if the
  // source had written it at the statement.
  auto one = std::make_unique<Expression>();
  one->kind = ExprKind::Literal;
  one->pos = s.pos;
  one->value.v = int64_t{1};
  std::vector<const Expression*> bounds;
  for (const auto& b : s.values) bounds.push_back(b.get());
  // The added step takes the last place in the list, so in for i = 1, f() the call gives one
  // value.
  if (bounds.size() == 2) bounds.push_back(one.get());
  Instruction list = Make(Opcode::LIST, s.pos);
  for (size_t i = 0; i < bounds.size(); ++i) {
    LUA_TRY(reg, i + 1 < bounds.size() ? Expr(*bounds[i]) : Multi(*bounds[i]));
    list.args.push_back(reg);
  }
  LUA_TRY(v, Emit(std::move(list)));
  LUA_TRY(control, Emit(WithArgs(Opcode::SELECT, s.pos, {0}, v)));
  LUA_TRY(limit, Emit(WithArgs(Opcode::SELECT, s.pos, {1}, v)));
  LUA_TRY(step, Emit(WithArgs(Opcode::SELECT, s.pos, {2}, v)));
  const std::vector<int64_t> loop = {control, limit, step};
  // Runs once, ahead of head; the jump back goes to FORTEST. In for i = 1, 3 do if i then break
  // end end these are instructions 7 and 8, and the closing jump, 17, returns to 8.
  LUA_TRY_VOID(Append(WithArgs(Opcode::FORPREP, s.pos, loop)));
  ScopeGuard guard(*this);
  breaks_.emplace_back();
  const auto head = static_cast<int64_t>(program_->code.size());
  LUA_TRY(test, Emit(WithArgs(Opcode::FORTEST, s.pos, loop)));
  LUA_TRY(leave, Append(Jump(Opcode::BRANCH, s.pos, -1, test)));
  // The variable is a copy of control in another register, so assigning to it in the body leaves
  // the count alone.
  Instruction declare = Make(Opcode::NEWLOCAL, s.pos);
  declare.operand = control;
  LUA_TRY(variable, Emit(std::move(declare)));
  Declare(s.names[0], variable);
  LUA_TRY_VOID(Block(s.body));
  LUA_TRY(stepped, Emit(WithArgs(Opcode::FORSTEP, s.pos, loop)));
  // A false result from FORSTEP also ends the loop; listing the branch with the breaks gets it
  // patched with them.
  LUA_TRY(overflow, Append(Jump(Opcode::BRANCH, s.pos, -1, stepped)));
  breaks_.back().push_back(overflow);
  LUA_TRY_VOID(Append(Jump(Opcode::JMP, s.pos, head)));
  const auto exit = static_cast<int64_t>(program_->code.size());
  program_->code[leave].target = exit;
  PatchBreaks(exit);
  return {};
}

// Only for names in pairs(x) / ipairs(x), with the intrinsic unshadowed, is a
// loop; every other iterator form compiles to a call of the refusing
// intrinsic, after evaluating the iterator expressions for their effects.
Compiled<void> FunctionCompiler::GenericFor(const lua::Statement& s) {
  const bool intrinsic_form = s.values.size() == 1 && IsIteratorIntrinsic(*s.values[0]);
  // Lookup runs only for the intrinsic form, where left is known to be a plain name.
  const bool accepted = intrinsic_form && !Lookup(s.values[0]->left->name);
  if (!accepted) {
    // A shadowed pairs or ipairs skips this, so the t in pairs(t) is not even read.
    if (!intrinsic_form) LUA_TRY_VOID(List(s.values, s.pos));
    program_->names.push_back("(reject iterator)");
    Instruction get = Make(Opcode::GETGLOBAL, s.pos);
    get.operand = static_cast<int64_t>(program_->names.size()) - 1;
    LUA_TRY(reject, Emit(std::move(get)));
    Instruction call = Make(Opcode::CALL, s.pos);
    call.operand = reject;
    LUA_TRY_VOID(Emit(std::move(call)));
    return {};
  }
  // Being last in the list, the pairs or ipairs call is left open, and its values become the
  // iterator, state and control.
  LUA_TRY(v, List(s.values, s.pos));
  LUA_TRY(iterator, Emit(WithArgs(Opcode::SELECT, s.pos, {0}, v)));
  LUA_TRY(state, Emit(WithArgs(Opcode::SELECT, s.pos, {1}, v)));
  LUA_TRY(control, Emit(WithArgs(Opcode::SELECT, s.pos, {2}, v)));
  ScopeGuard guard(*this);
  breaks_.emplace_back();
  const auto head = static_cast<int64_t>(program_->code.size());
  // The results stay open because the loop may name more than the key; the names pick theirs by
  // position below.
  Instruction call = WithArgs(Opcode::CALL, s.pos, {state, control}, iterator);
  call.multi = true;
  LUA_TRY(results, Emit(std::move(call)));
  LUA_TRY(key, Emit(WithArgs(Opcode::SELECT, s.pos, {0}, results)));
  Instruction advance = Make(Opcode::MOVE, s.pos);
  // The next round's call gets this key. The loop names have registers of their own, so assigning
  // to them in the body does not disturb the walk.
  advance.dst = control;
  advance.operand = key;
  LUA_TRY_VOID(Append(std::move(advance)));
  LUA_TRY(nil, Literal(s.pos, Constant{}));
  Instruction done = WithArgs(Opcode::BINARY, s.pos, {key, nil});
  done.operator_ = "==";
  LUA_TRY(finished, Emit(std::move(done)));
  // The word "or" makes the branch leave when key == nil is true; with an empty word the loop
  // would end on the first real key.
  LUA_TRY(leave, Append(Jump(Opcode::BRANCH, s.pos, -1, finished, "or")));
  for (size_t j = 0; j < s.names.size(); ++j) {
    LUA_TRY(value, Emit(WithArgs(Opcode::SELECT, s.pos, {static_cast<int64_t>(j)}, results)));
    Instruction declare = Make(Opcode::NEWLOCAL, s.pos);
    declare.operand = value;
    LUA_TRY(variable, Emit(std::move(declare)));
    Declare(s.names[j], variable);
  }
  LUA_TRY_VOID(Block(s.body));
  LUA_TRY_VOID(Append(Jump(Opcode::JMP, s.pos, head)));
  const auto exit = static_cast<int64_t>(program_->code.size());
  program_->code[leave].target = exit;
  PatchBreaks(exit);
  return {};
}

}  // namespace lua
