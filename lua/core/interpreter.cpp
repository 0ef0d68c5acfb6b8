// The bytecode interpreter: one loop over an explicit frame stack, so script
// calls never recurse on the C++ stack.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "lua/core/execution.h"
#include "lua/core/proto.h"

#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)
#if defined(__SANITIZE_THREAD__)
#define LUA_SHORT_RETURN __attribute__((noinline))
#else
#define LUA_SHORT_RETURN LUA_INLINE
#endif

namespace lua {
namespace {

// Native code that calls back into scripts (pcall, hooks, library callbacks)
// re-enters the loop on the C++ stack; this bounds that nesting whatever
// call depth a host allows.
constexpr int64_t kMaxReentry = 200;

// Registers a frame's end checks at once for references to drop.
constexpr size_t kClearGroup = 8;

// An argument list left in registers is named by its stack index in 31 bits
// (see Value::RegisterArgsRef).
constexpr size_t kMaxRegisterArgsBase = size_t{1} << 31;

Op BinaryOpcode(const std::string& text) {
  BinaryOp op;
  if (!ParseBinaryOp(text, op)) return Op::BadBinary;
  return static_cast<Op>(static_cast<int>(Op::Add) + static_cast<int>(op));
}

// Floor division and modulo of integers by a positive divisor q.
LUA_INLINE int64_t FloorDiv(int64_t p, int64_t q) {
  int64_t r = p / q;
  if (p % q < 0) --r;
  return r;
}
LUA_INLINE int64_t FloorMod(int64_t p, int64_t q) {
  int64_t r = p % q;
  if (r < 0) r += q;
  return r;
}

// The numeric cases of the fusible operators; false sends the caller to the
// single steps (other kinds, integer overflow).
LUA_INLINE bool FastArith(Op op, const Value& x, const Value& y, Value& out) {
  if (x.IsInteger() && y.IsInteger()) {
    int64_t p = x.AsInteger(), q = y.AsInteger(), r;
    switch (op) {
      case Op::Add: if (__builtin_add_overflow(p, q, &r)) return false; out = Value::Integer(r); return true;
      case Op::Sub: if (__builtin_sub_overflow(p, q, &r)) return false; out = Value::Integer(r); return true;
      case Op::Mul: if (__builtin_mul_overflow(p, q, &r)) return false; out = Value::Integer(r); return true;
      case Op::Div: out = Value::Number(static_cast<double>(p) / static_cast<double>(q)); return true;
      // Floor division and modulo by a positive divisor; the rest (zero,
      // negative divisors and their errors) is left to the single step.
      case Op::IDiv:
        if (q <= 0) return false;
        out = Value::Integer(FloorDiv(p, q));
        return true;
      case Op::Mod:
        if (q <= 0) return false;
        out = Value::Integer(FloorMod(p, q));
        return true;
      case Op::Eq: out = Value::Boolean(p == q); return true;
      case Op::Ne: out = Value::Boolean(p != q); return true;
      case Op::Lt: out = Value::Boolean(p < q); return true;
      case Op::Le: out = Value::Boolean(p <= q); return true;
      case Op::Gt: out = Value::Boolean(p > q); return true;
      case Op::Ge: out = Value::Boolean(p >= q); return true;
      default: return false;
    }
  }
  if (x.IsNumber() && y.IsNumber()) {
    double p = x.AsNumber(), q = y.AsNumber();
    switch (op) {
      case Op::Add: out = Value::Number(p + q); return true;
      case Op::Sub: out = Value::Number(p - q); return true;
      case Op::Mul: out = Value::Number(p * q); return true;
      case Op::Div: out = Value::Number(p / q); return true;
      case Op::Eq: out = Value::Boolean(p == q); return true;
      case Op::Ne: out = Value::Boolean(p != q); return true;
      case Op::Lt: out = Value::Boolean(p < q); return true;
      case Op::Le: out = Value::Boolean(p <= q); return true;
      case Op::Gt: out = Value::Boolean(p > q); return true;
      case Op::Ge: out = Value::Boolean(p >= q); return true;
      default: return false;
    }
  }
  return false;
}

bool IsNominalTable(const Value& v) { return v.IsTable() && !v.AsTable()->nominal.empty(); }

// Operands of a concatenation that need no operator lookup.
LUA_INLINE bool IsJoinable(const Value& v) {
  return v.kind() == Kind::String || v.kind() == Kind::Integer || v.kind() == Kind::Number;
}

// Steps whose fast road neither fails, calls out, makes transient values nor
// moves the pc elsewhere; a stretch of them (and the one step that ends it)
// is charged in one go.
bool IsLightStep(Op op) {
  switch (op) {
    case Op::LoadK: case Op::LoadKString: case Op::GetGlobal: case Op::SetGlobal: case Op::Move: case Op::NewLocal:
    case Op::Not: case Op::Neg: case Op::Len: case Op::Add: case Op::Sub: case Op::Mul: case Op::Div:
    case Op::Eq: case Op::Ne: case Op::Lt: case Op::Gt: case Op::Le: case Op::Ge:
    case Op::Get: case Op::Set: case Op::GetUpval: case Op::SetUpval: case Op::Select:
    case Op::ForPrep: case Op::ForTest: case Op::ForStep: case Op::Nop:
    case Op::ListSelect: case Op::NotJmp:
    case Op::MoveGet: case Op::UpvalGet: case Op::MoveSet: case Op::ArithKeyGet: case Op::MoveGetField:
    case Op::FusedAdd: case Op::FusedSub: case Op::FusedMul: case Op::FusedDiv: case Op::FusedMod:
    case Op::FusedIDiv: case Op::FusedEq: case Op::FusedNe: case Op::FusedLt: case Op::FusedGt:
    case Op::FusedLe: case Op::FusedGe:
    case Op::LoadAdd: case Op::LoadSub: case Op::LoadMul: case Op::LoadDiv: case Op::LoadMod: case Op::LoadIDiv:
    case Op::LoadsAdd: case Op::LoadsSub: case Op::LoadsMul: case Op::LoadsDiv: case Op::LoadsMod:
    case Op::LoadsIDiv: case Op::RegMod: case Op::RegIDiv:
    case Op::EqJmp: case Op::NeJmp: case Op::LtJmp: case Op::GtJmp: case Op::LeJmp: case Op::GeJmp:
    case Op::LoadEqJmp: case Op::LoadNeJmp: case Op::LoadLtJmp: case Op::LoadGtJmp: case Op::LoadLeJmp:
    case Op::LoadGeJmp: case Op::LoadsEqJmp: case Op::LoadsNeJmp: case Op::LoadsLtJmp: case Op::LoadsGtJmp:
    case Op::LoadsLeJmp: case Op::LoadsGeJmp: case Op::RegAdd: case Op::RegSub: case Op::RegMul: case Op::RegDiv:
    case Op::PlainMove: case Op::PlainLoadK: case Op::ListForPrep:
    case Op::MoveBranch: case Op::NotMoveBranch: case Op::LoadKBranch: case Op::SwapElements:
    case Op::MoveGetIndex: case Op::UpvalGetIndex:
    case Op::CleanLoadAdd: case Op::CleanLoadSub: case Op::CleanLoadMul: case Op::CleanLoadDiv:
    case Op::CleanLoadMod: case Op::CleanLoadIDiv: case Op::CleanLoadsAdd: case Op::CleanLoadsSub:
    case Op::CleanLoadsMul: case Op::CleanLoadsDiv: case Op::CleanLoadsMod: case Op::CleanLoadsIDiv:
    case Op::CleanRegAdd: case Op::CleanRegSub: case Op::CleanRegMul: case Op::CleanRegDiv:
    case Op::CleanRegMod: case Op::CleanRegIDiv:
    case Op::CleanEqJmp: case Op::CleanNeJmp: case Op::CleanLtJmp: case Op::CleanGtJmp: case Op::CleanLeJmp:
    case Op::CleanGeJmp: case Op::CleanLoadEqJmp: case Op::CleanLoadNeJmp: case Op::CleanLoadLtJmp:
    case Op::CleanLoadGtJmp: case Op::CleanLoadLeJmp: case Op::CleanLoadGeJmp: case Op::CleanLoadsEqJmp:
    case Op::CleanLoadsNeJmp: case Op::CleanLoadsLtJmp: case Op::CleanLoadsGtJmp: case Op::CleanLoadsLeJmp:
    case Op::CleanLoadsGeJmp: case Op::CleanMoveGetIndex: case Op::CleanUpvalGetIndex:
    case Op::CleanMoveGetIndexNot: case Op::CleanUpvalGetIndexNot:
    case Op::CleanMoveGetIndexK: case Op::CleanUpvalGetIndexK: case Op::MoveLoadName: case Op::FieldUpdate: case Op::FieldUpdateNested:
    case Op::EqIntKJmp: case Op::NeIntKJmp: case Op::LtIntKJmp: case Op::GtIntKJmp: case Op::LeIntKJmp:
    case Op::GeIntKJmp: case Op::EqFloatKJmp: case Op::NeFloatKJmp: case Op::LtFloatKJmp: case Op::GtFloatKJmp:
    case Op::LeFloatKJmp: case Op::GeFloatKJmp:
    case Op::CleanSwapCrossed: case Op::UpvalArithSet:
      return true;
    default:
      return false;
  }
}

// A value list of the values [first, last), in a list object whose spent
// buffer is reused.
Value ListOf(const Value* first, const Value* last) {
  ValueList* l = NewList();
  l->values.assign(first, last);
  return Value::Object(Kind::List, l);
}

bool WritesDst(Opcode op) {
  switch (op) {
    case Opcode::LOADK: case Opcode::GETGLOBAL: case Opcode::CALL: case Opcode::MOVE: case Opcode::UNARY:
    case Opcode::BINARY: case Opcode::NEWTABLE: case Opcode::GET: case Opcode::NEWLOCAL: case Opcode::CLOSURE:
    case Opcode::GETUPVAL: case Opcode::VARARGS: case Opcode::LIST: case Opcode::SELECT: case Opcode::FORTEST:
    case Opcode::FORSTEP:
      return true;
    default:
      return false;
  }
}

// LIST at i of n plain values, read only by the n SELECTs after it (in
// order, elements 0..n-1), then up to n NEWLOCAL or MOVE steps that take
// those selections in the same order: the number of such steps, or -1 when
// the shape does not hold. The SELECT registers must be written nowhere
// else and lie above the list's, so the collector meets the values there
// first, as it would meet them before the list.
int32_t ListAssignTails(const std::vector<Ins>& code, size_t i, const std::vector<int32_t>& argPool,
                        const std::vector<int32_t>& reads, const std::vector<int32_t>& writes) {
  constexpr int32_t kMaxValues = 8;
  const Ins& list = code[i];
  int32_t n = list.d;
  if (list.op != Op::List || (list.flags & kInsSlow) || n < 1 || n > kMaxValues) return -1;
  if (reads[list.a] != n || writes[list.a] != 1 || i + 1 + n > code.size()) return -1;
  const int32_t* args = argPool.data() + list.c;
  auto isArg = [&](int32_t r) { return std::find(args, args + n, r) != args + n; };
  for (int32_t j = 0; j < n; ++j) {
    const Ins& sel = code[i + 1 + j];
    if (sel.op != Op::Select || (sel.flags & kInsSlow) || sel.b != list.a || sel.c != j) return -1;
    if (sel.a <= list.a || writes[sel.a] != 1 || isArg(sel.a)) return -1;
  }
  auto isSelection = [&](int32_t r) {
    for (int32_t j = 0; j < n; ++j) {
      if (code[i + 1 + j].a == r) return true;
    }
    return false;
  };
  int32_t tails = 0;
  while (tails < n && i + 1 + n + tails < code.size()) {
    const Ins& t = code[i + 1 + n + tails];
    if ((t.op != Op::NewLocal && t.op != Op::Move) || (t.flags & kInsSlow) || t.b != code[i + 1 + tails].a ||
        isSelection(t.a)) {
      break;
    }
    ++tails;
  }
  return tails;
}

// Whether the LIST at i heads a numeric loop: its start, limit and step,
// each SELECTed into the register the FORPREP after them reads. The loop
// writes those registers again, which an assignment's selections may not
// be; the fused head takes only numbers, which hold nothing the collector
// could meet in a different order.
bool IsLoopHead(const std::vector<Ins>& code, size_t i, const std::vector<int32_t>& argPool,
                const std::vector<int32_t>& reads, const std::vector<int32_t>& writes) {
  const Ins& list = code[i];
  if (list.op != Op::List || (list.flags & kInsSlow) || list.d != 3 || i + 4 >= code.size()) return false;
  if (reads[list.a] != 3 || writes[list.a] != 1) return false;
  const Ins& prep = code[i + 4];
  if (prep.op != Op::ForPrep || (prep.flags & kInsSlow)) return false;
  const int32_t* args = argPool.data() + list.c;
  for (int32_t j = 0; j < 3; ++j) {
    const Ins& sel = code[i + 1 + j];
    if (sel.op != Op::Select || (sel.flags & kInsSlow) || sel.b != list.a || sel.c != j) return false;
    if (sel.a <= list.a || argPool[prep.c + j] != sel.a || std::find(args, args + 3, sel.a) != args + 3) return false;
  }
  return true;
}

// Where a fused GET finds its table or key: a register, a constant, a
// pooled string constant or an upvalue, and its index.
constexpr int32_t kSourceRegister = 0, kSourceConstant = 1, kSourceString = 2, kSourceUpvalue = 3;
constexpr int32_t GetSource(int32_t kind, int32_t index) { return kind << 24 | index; }
// On a MoveSet, the GET's bit says the same of a store: the key is a
// register and the value a register or a constant.
constexpr uint8_t kInsPlainStore = kInsPlainKey;
// On such a MoveSet: it is the whole body of the fused numeric loop whose
// step follows its parts, as in `for i = a, b do t[i] = v end`, so the
// store's step turns the loop itself while both fast roads hold.
constexpr uint8_t kInsStoreLoop = 4;
// On a one-value ListSelect that ends in its SET: it is the heart of a
// loop whose whole body is `t[i] = u[i]` (see Decode), run as the copy
// loop below.
constexpr uint8_t kInsCopyLoop = kInsTwoLoads;
// On a fused numeric loop step whose turn runs the loop's test too: the
// results of the step and of the test are read by their BRANCHes alone,
// so a whole turn leaves those registers as they were (booleans, or nil).
constexpr uint8_t kInsUnreadLoopTests = 8;
// A field read's or a SET's hint before its first lookup: no entry.
constexpr int32_t kNoFieldHint = -1;
// Where a step keeps the hint of its string-key lookup (see
// Table::FindStringHinted), in operands its step never reads: a SET where
// it last found its key, in place of its count of operands (always three);
// a field read (MoveGetField) where it last found the metatables'
// "__index", in the c of its key's LOADK. The loop updates them as it runs.
LUA_INLINE uint32_t& SetHint(const Ins& set) { return reinterpret_cast<uint32_t&>(const_cast<Ins&>(set).d); }
LUA_INLINE uint32_t& IndexHookHint(const Ins& keyLoad) {
  return reinterpret_cast<uint32_t&>(const_cast<Ins&>(keyLoad).c);
}

// The value a fused GET reads from a source, or nullptr when a string
// constant is not at hand as a pooled copy that costs nothing to load. A
// plain function, not a lambda: capturing the loop's registers by
// reference would keep them out of machine registers in every step.
LUA_INLINE const Value* FusedSource(int32_t e, const Value* R, const Proto* P, const Closure* self,
                                    int64_t stringBytes) {
  // Tested in turn, most common first: a jump table here costs an indirect
  // jump on every fused step.
  int32_t index = e & 0xffffff;
  int32_t kind = e >> 24;
  if (LIKELY(kind == kSourceRegister)) return &R[index];
  if (kind == kSourceConstant) return &P->constants[index];
  if (kind == kSourceUpvalue) return &self->upvalues[index]->value;
  const Value& c = P->stringCache[index];
  if (!c.IsString() || !c.AsString()->pooled() || c.AsString()->size() >= 16 ||
      static_cast<int64_t>(c.AsString()->size()) > stringBytes) {
    return nullptr;
  }
  return &c;
}

// Nil, a boolean or a number: a value the collector neither follows nor
// counts.
LUA_INLINE bool IsPlainScalar(const Value& v) {
  return IsPlainScalarKind(static_cast<unsigned>(v.kind()));
}

// Copies a table (or a pooled string key) into the register a fused step
// loads it to. In a loop that register already holds the same object on
// every pass after the first: leaving it be spares the count going up and
// straight down again.
LUA_INLINE void LoadTable(Value& dst, const Value& src) {
  if (!dst.SameBits(src)) dst = src;
}

// Copies a value read from a table into a register: when neither holds a
// counted reference (the usual case for arrays of numbers and flags) one
// test of both kinds covers what the two counts would have checked.
LUA_INLINE void AssignRead(Value& dst, const Value& src) {
  if (LIKELY(IsPlainScalarKind(static_cast<unsigned>(dst.kind()) | static_cast<unsigned>(src.kind())))) {
    dst.CopyScalarOverScalar(src);
  } else {
    dst = src;
  }
}

// What a read of an absent field gives.
const Value kAbsentField;

// The stand-in of a list of n values, over whatever the register held (a
// list the single steps left there is let go). Out of line: it is rare.
template <int n>
__attribute__((noinline, cold)) void StandInFor(Value& dst) { dst = Value::Phantom(n); }

// The fused step of a fusible operator.
Op FusedOperator(Op op) {
  switch (op) {
    case Op::Add: return Op::FusedAdd;
    case Op::Sub: return Op::FusedSub;
    case Op::Mul: return Op::FusedMul;
    case Op::Div: return Op::FusedDiv;
    case Op::Mod: return Op::FusedMod;
    case Op::IDiv: return Op::FusedIDiv;
    case Op::Eq: return Op::FusedEq;
    case Op::Ne: return Op::FusedNe;
    case Op::Lt: return Op::FusedLt;
    case Op::Gt: return Op::FusedGt;
    case Op::Le: return Op::FusedLe;
    default: return Op::FusedGe;
  }
}

// Whether op lies in the run of opcodes from lo to hi (proto.h keeps each
// family of shaped steps together, in operator order).
bool OpWithin(Op op, Op lo, Op hi) {
  return static_cast<int>(op) >= static_cast<int>(lo) && static_cast<int>(op) <= static_cast<int>(hi);
}

// The step of its own for a fused operator of a common shape (see proto.h),
// or the fused operator itself. loads is 0, 1 (the right operand) or 2
// (both, in order).
Op ShapedOperator(Op fused, int loads, bool thenBranch) {
  auto index = [&](Op first) { return static_cast<int>(fused) - static_cast<int>(first); };
  bool arith = OpWithin(fused, Op::FusedAdd, Op::FusedIDiv);
  bool compare = OpWithin(fused, Op::FusedEq, Op::FusedGe);
  if (arith && !thenBranch) {
    Op first = loads == 0 ? Op::RegAdd : loads == 1 ? Op::LoadAdd : Op::LoadsAdd;
    return static_cast<Op>(static_cast<int>(first) + index(Op::FusedAdd));
  }
  if (compare && thenBranch) {
    Op first = loads == 0 ? Op::EqJmp : loads == 1 ? Op::LoadEqJmp : Op::LoadsEqJmp;
    return static_cast<Op>(static_cast<int>(first) + index(Op::FusedEq));
  }
  return fused;
}

// Whether a step is the fused form of one or two loads and an operator, with
// the operands' sources in c and d (see the operand pass of Decode).
bool IsLoadsThenArith(const Ins& x) {
  return !(x.flags & kInsNoLoads) &&
         (OpWithin(x.op, Op::FusedAdd, Op::FusedGe) || OpWithin(x.op, Op::LoadAdd, Op::LoadsIDiv));
}

// The loads a shaped arithmetic step makes before its operator (0, 1 or 2),
// or -1 for any other step.
int ShapedArithLoads(Op op) {
  if (OpWithin(op, Op::RegAdd, Op::RegIDiv)) return 0;
  if (OpWithin(op, Op::LoadAdd, Op::LoadIDiv)) return 1;
  if (OpWithin(op, Op::LoadsAdd, Op::LoadsIDiv)) return 2;
  return -1;
}

// The clean form of a shaped arithmetic step (see proto.h), and back.
Op CleanOperator(Op shaped) {
  if (OpWithin(shaped, Op::RegAdd, Op::RegIDiv)) {
    return static_cast<Op>(static_cast<int>(Op::CleanRegAdd) + static_cast<int>(shaped) - static_cast<int>(Op::RegAdd));
  }
  return static_cast<Op>(static_cast<int>(Op::CleanLoadAdd) + static_cast<int>(shaped) - static_cast<int>(Op::LoadAdd));
}

// The same for a shaped comparison and its BRANCH.
int ShapedCompareLoads(Op op) {
  if (OpWithin(op, Op::EqJmp, Op::GeJmp)) return 0;
  if (OpWithin(op, Op::LoadEqJmp, Op::LoadGeJmp)) return 1;
  if (OpWithin(op, Op::LoadsEqJmp, Op::LoadsGeJmp)) return 2;
  return -1;
}

// The clean form of a shaped compare-and-branch step (see proto.h).
Op CleanCompare(Op shaped) {
  return static_cast<Op>(static_cast<int>(Op::CleanEqJmp) + static_cast<int>(shaped) - static_cast<int>(Op::EqJmp));
}

// The step of its own for a clean comparison with loads (see proto.h) of a
// register against a constant of one numeric kind.
Op ConstantCompare(Op clean, bool integer) {
  const Op family = OpWithin(clean, Op::CleanLoadsEqJmp, Op::CleanLoadsGeJmp) ? Op::CleanLoadsEqJmp : Op::CleanLoadEqJmp;
  const Op first = integer ? Op::EqIntKJmp : Op::EqFloatKJmp;
  return static_cast<Op>(static_cast<int>(first) + static_cast<int>(clean) - static_cast<int>(family));
}

// Per instruction (and the end), whether a JMP or BRANCH lands there.
std::vector<bool> JumpTargets(const Program& prog) {
  std::vector<bool> target(prog.code.size() + 1, false);
  for (const Instruction& in : prog.code) {
    if ((in.op == Opcode::JMP || in.op == Opcode::BRANCH) && in.target >= 0 &&
        static_cast<size_t>(in.target) < target.size()) {
      target[static_cast<size_t>(in.target)] = true;
    }
  }
  return target;
}

// Whether the step at i is a BRANCH on register r.
bool BranchesOn(const std::vector<Ins>& code, size_t i, int32_t r) {
  return i < code.size() && (code[i].op == Op::JmpIfNot || code[i].op == Op::JmpIf) && !(code[i].flags & kInsSlow) &&
         code[i].b == r;
}

// The statement `T1[K1], T2[K2] = T3[K3], T4[K4]` at i, each table a local
// or an upvalue and each key a local or an integer constant: its loads,
// the GETs of the right side, the LIST of their results, its two SELECTs
// and the two SETs, fifteen instructions in all. Returns the source of
// each of the eight loads (see GetSource) or nothing. Every register the
// statement writes is written there alone and read by no load, so the
// fused step may read every source before it writes.
constexpr size_t kSwapLength = 15;
std::optional<std::array<int32_t, 8>> SwapSources(const Program& prog, size_t i, const std::vector<Value>& constants,
                                                  const std::vector<int32_t>& writes) {
  if (i + kSwapLength > prog.code.size()) return std::nullopt;
  const Instruction* c = prog.code.data() + i;
  auto load = [&](const Instruction& in, bool key) -> std::optional<int32_t> {
    if (in.op == Opcode::MOVE) return GetSource(kSourceRegister, static_cast<int32_t>(in.operand));
    if (!key && in.op == Opcode::GETUPVAL) return GetSource(kSourceUpvalue, static_cast<int32_t>(in.operand));
    if (key && in.op == Opcode::LOADK && constants[in.operand].IsInteger()) {
      return GetSource(kSourceConstant, static_cast<int32_t>(in.operand));
    }
    return std::nullopt;
  };
  // Positions of the eight loads, tables and keys by turns.
  constexpr size_t kLoads[8] = {0, 1, 2, 3, 4, 5, 7, 8};
  std::array<int32_t, 8> sources;
  for (size_t k = 0; k < 8; ++k) {
    auto s = load(c[kLoads[k]], k % 2 == 1);
    if (!s) return std::nullopt;
    sources[k] = *s;
  }
  const Instruction &get1 = c[6], &get2 = c[9], &list = c[10], &sel1 = c[11], &sel2 = c[12], &set1 = c[13],
                    &set2 = c[14];
  auto is = [](const Instruction& in, Opcode op, size_t args) { return in.op == op && in.args.size() == args; };
  if (!is(get1, Opcode::GET, 2) || !is(get2, Opcode::GET, 2) || !is(list, Opcode::LIST, 2) ||
      !is(sel1, Opcode::SELECT, 1) || !is(sel2, Opcode::SELECT, 1) || !is(set1, Opcode::SET, 3) ||
      !is(set2, Opcode::SET, 3)) {
    return std::nullopt;
  }
  if (get1.args[0] != c[4].dst || get1.args[1] != c[5].dst || get2.args[0] != c[7].dst || get2.args[1] != c[8].dst ||
      list.args[0] != get1.dst || list.args[1] != get2.dst || sel1.operand != list.dst || sel1.args[0] != 0 ||
      sel2.operand != list.dst || sel2.args[0] != 1 || set1.args[0] != c[0].dst || set1.args[1] != c[1].dst ||
      set1.args[2] != sel1.dst || set2.args[0] != c[2].dst || set2.args[1] != c[3].dst || set2.args[2] != sel2.dst) {
    return std::nullopt;
  }
  std::vector<int64_t> written;
  for (size_t k = 0; k < 13; ++k) written.push_back(c[k].dst);
  for (size_t k = 0; k < written.size(); ++k) {
    const int64_t r = written[k];
    if (r < 0 || static_cast<size_t>(r) >= writes.size() || writes[r] != 1) return std::nullopt;
    if (std::count(written.begin(), written.end(), r) != 1) return std::nullopt;
  }
  for (size_t k = 0; k < 8; ++k) {
    const Instruction& in = c[kLoads[k]];
    if (in.op == Opcode::MOVE && std::count(written.begin(), written.end(), in.operand) != 0) return std::nullopt;
  }
  return sources;
}

// Longest stretch charged at once; the fuel comes in larger slices, so a
// stretch is nearly always paid in one go.
constexpr uint8_t kMaxStretch = 255;

void MarkStretches(std::vector<Ins>& code) {
  uint8_t after = 0;  // length of the stretch that starts at the next step
  for (size_t i = code.size(); i-- > 0;) {
    Ins& in = code[i];
    in.run = IsLightStep(in.op) ? static_cast<uint8_t>(std::min<int>(after + 1, kMaxStretch)) : 1;
    after = in.run;
  }
}

// For each instruction, one past the highest register that some path from
// the entry may have written by the end of it: a frame that ends there has
// nothing to clear above. (Other writes, of the loop instructions and of
// closures boxing a register, touch registers already written.)
std::vector<int32_t> RegistersInUse(const Program& prog) {
  const size_t n = prog.code.size();
  std::vector<int32_t> top(n, -1);
  std::vector<size_t> work;
  auto reach = [&](size_t k, int32_t in) {
    if (k < n && in > top[k]) {
      top[k] = in;
      work.push_back(k);
    }
  };
  if (n > 0) reach(0, static_cast<int32_t>(prog.parameters));
  while (!work.empty()) {
    size_t k = work.back();
    work.pop_back();
    const Instruction& in = prog.code[k];
    int32_t out = top[k];
    if (WritesDst(in.op)) out = std::max(out, static_cast<int32_t>(in.dst) + 1);
    top[k] = out;
    if (in.op == Opcode::JMP || in.op == Opcode::BRANCH) reach(static_cast<size_t>(in.target), out);
    if (in.op != Opcode::JMP && in.op != Opcode::RETURN && in.op != Opcode::TAILCALL) reach(k + 1, out);
  }
  for (int32_t& t : top) t = std::max(t, 0);
  return top;
}

// Whether no step of a function without varargs writes or boxes one of its
// parameters.
bool ParametersKept(const Program& prog, const std::vector<bool>& boxable) {
  if (prog.variadic) return false;
  const auto params = static_cast<int64_t>(prog.parameters);
  for (int64_t r = 0; r < params && r < static_cast<int64_t>(boxable.size()); ++r) {
    if (boxable[r]) return false;
  }
  auto isParam = [&](int64_t r) { return r >= 0 && r < params; };
  for (const Instruction& in : prog.code) {
    if (WritesDst(in.op) && isParam(in.dst)) return false;
    if (in.op == Opcode::FORPREP || in.op == Opcode::FORSTEP) {
      for (int64_t r : in.args) {
        if (isParam(r)) return false;
      }
    }
  }
  return true;
}

// Per register: whether it never holds a value list. Lists are made only
// by a LIST and by VARARGS and calls that keep all their values; every
// other step that writes a register leaves one value there, and a MOVE or
// NEWLOCAL leaves what its source holds. Parameters hold values, never lists.
std::vector<bool> SingleValueRegisters(const Program& prog) {
  const auto n = static_cast<size_t>(std::max<int64_t>(prog.registers, 1));
  std::vector<bool> single(n, true);
  auto inRange = [&](int64_t r) { return r >= 0 && static_cast<size_t>(r) < n; };
  auto mayHoldList = [&](const Instruction& in) {
    switch (in.op) {
      case Opcode::CALL: case Opcode::VARARGS: return in.multi;
      case Opcode::LIST: return true;
      case Opcode::MOVE: case Opcode::NEWLOCAL: return !inRange(in.operand) || !single[in.operand];
      default: return false;
    }
  };
  // A copy of a register that may hold a list may hold one too: until no
  // more registers change.
  for (bool changed = true; changed;) {
    changed = false;
    for (const Instruction& in : prog.code) {
      if (!WritesDst(in.op) || !inRange(in.dst) || !single[in.dst] || !mayHoldList(in)) continue;
      single[in.dst] = false;
      changed = true;
    }
  }
  return single;
}

}  // namespace

Value ConstantValue(const Constant& c) {
  switch (c.v.index()) {
    case 1: return Value::Integer(std::get<int64_t>(c.v));
    case 2: return Value::Number(std::get<double>(c.v));
    case 3: return StringObject::Make(std::get<std::string>(c.v));
    case 4: return Value::Boolean(std::get<bool>(c.v));
    default: return Value();
  }
}

Proto* Execution::Decode(const std::shared_ptr<const Program>& prog) {
  if (auto it = protoIndex_.find(prog.get()); it != protoIndex_.end()) return it->second;
  auto p = std::make_unique<Proto>();
  Proto* P = p.get();
  protos_.push_back(std::move(p));
  protoIndex_[prog.get()] = P;
  P->program = prog;
  P->registers = static_cast<int32_t>(prog->registers);
  P->parameters = static_cast<int32_t>(prog->parameters);
  P->variadic = prog->variadic;
  P->captures = prog->captures;
  P->names = prog->names;
  P->globalSlots.assign(prog->names.size(), nullptr);
  for (const Constant& c : prog->constants) P->constants.push_back(ConstantValue(c));
  P->stringCache.assign(P->constants.size(), Value());
  for (const auto& child : prog->prototypes) P->children.push_back(Decode(child));
  P->registersInUse = RegistersInUse(*prog);
  P->registersInUse.push_back(P->registers);  // the End sentinel

  // Registers captured by a closure may be boxed; instructions touching them
  // take the checked road.
  std::vector<bool> boxable(static_cast<size_t>(std::max<int64_t>(prog->registers, 1)), false);
  for (const Instruction& in : prog->code) {
    if (in.op != Opcode::CLOSURE) continue;
    const Program& child = *prog->prototypes[in.operand];
    for (const Capture& cap : child.captures) {
      if (cap.local) {
        boxable[cap.index] = true;
        P->mayBox = true;
      }
    }
  }
  auto isBoxable = [&](int64_t r) { return r >= 0 && r < static_cast<int64_t>(boxable.size()) && boxable[r]; };
  P->parametersKept = ParametersKept(*prog, boxable);

  for (const Instruction& in : prog->code) {
    Ins o;
    o.a = static_cast<int32_t>(in.dst);
    o.b = static_cast<int32_t>(in.operand);
    if (in.multi) o.flags |= kInsMulti;
    bool slow = isBoxable(in.dst);
    auto pack = [&]() {
      o.c = static_cast<int32_t>(P->argPool.size());
      o.d = static_cast<int32_t>(in.args.size());
      for (int64_t r : in.args) {
        P->argPool.push_back(static_cast<int32_t>(r));
        slow = slow || isBoxable(r);
      }
    };
    switch (in.op) {
      case Opcode::LOADK:
        o.op = P->constants[in.operand].IsString() ? Op::LoadKString : Op::LoadK;
        break;
      case Opcode::GETGLOBAL: o.op = Op::GetGlobal; break;
      case Opcode::CALL: o.op = Op::Call; pack(); slow = slow || isBoxable(in.operand); break;
      case Opcode::TAILCALL: o.op = Op::TailCall; pack(); slow = slow || isBoxable(in.operand); break;
      case Opcode::RETURN: o.op = Op::Return; slow = slow || isBoxable(in.operand); break;
      case Opcode::MOVE: o.op = Op::Move; slow = slow || isBoxable(in.operand); break;
      case Opcode::UNARY:
        o.op = in.operator_ == "-" ? Op::Neg : in.operator_ == "not" ? Op::Not : in.operator_ == "#" ? Op::Len : Op::BadUnary;
        slow = slow || isBoxable(in.operand);
        break;
      case Opcode::BINARY:
        o.op = BinaryOpcode(in.operator_);
        o.c = static_cast<int32_t>(in.args.size() > 0 ? in.args[0] : 0);
        o.d = static_cast<int32_t>(in.args.size() > 1 ? in.args[1] : 0);
        slow = slow || isBoxable(o.c) || isBoxable(o.d);
        break;
      case Opcode::JMP: o.op = Op::Jmp; o.c = static_cast<int32_t>(in.target); slow = false; break;
      case Opcode::BRANCH:
        o.op = in.operator_ == "or" ? Op::JmpIf : Op::JmpIfNot;
        o.c = static_cast<int32_t>(in.target);
        slow = isBoxable(in.operand);
        break;
      case Opcode::NEWTABLE: o.op = Op::NewTable; break;
      case Opcode::GET: o.op = Op::Get; pack(); break;
      case Opcode::SET:
        o.op = Op::Set;
        pack();
        slow = slow && (isBoxable(in.args[0]) || isBoxable(in.args[1]) || isBoxable(in.args[2]));
        o.d = kNoFieldHint;  // its count of operands is always three (see SetHint)
        break;
      case Opcode::NEWLOCAL: o.op = Op::NewLocal; slow = slow || isBoxable(in.operand); break;
      case Opcode::CLOSURE: o.op = Op::Closure; slow = true; break;
      case Opcode::GETUPVAL: o.op = Op::GetUpval; break;
      case Opcode::SETUPVAL: o.op = Op::SetUpval; pack(); break;
      case Opcode::VARARGS: o.op = Op::Varargs; break;
      case Opcode::LIST: o.op = Op::List; pack(); break;
      case Opcode::SELECT:
        o.op = Op::Select;
        o.c = static_cast<int32_t>(in.args.empty() ? 0 : in.args[0]);
        slow = slow || isBoxable(in.operand);
        break;
      case Opcode::FORPREP: o.op = Op::ForPrep; pack(); slow = false; break;
      case Opcode::FORTEST: o.op = Op::ForTest; pack(); slow = false; break;
      case Opcode::FORSTEP: o.op = Op::ForStep; pack(); slow = false; break;
      case Opcode::SETGLOBAL: o.op = Op::SetGlobal; pack(); break;
      case Opcode::SETLIST: o.op = Op::SetList; pack(); break;
      default: o.op = Op::Nop; slow = false; break;
    }
    // Numeric for registers are never captured (the loop copies the control
    // into a fresh local), so the for instructions stay on the fast road.
    if (in.op == Opcode::FORPREP || in.op == Opcode::FORTEST || in.op == Opcode::FORSTEP) {
      for (int64_t r : in.args) slow = slow || isBoxable(r);
      slow = slow || isBoxable(in.dst);
    }
    if (slow) o.flags |= kInsSlow;
    P->code.push_back(o);
    P->pos.push_back(in.pos);
  }
  // How often each register is read, for the LIST + SELECT fusion below.
  std::vector<int32_t> reads(static_cast<size_t>(std::max<int64_t>(prog->registers, 1)), 0);
  auto countRead = [&](int64_t r) {
    if (r >= 0 && r < static_cast<int64_t>(reads.size())) ++reads[r];
  };
  for (const Instruction& in : prog->code) {
    switch (in.op) {
      case Opcode::MOVE: case Opcode::UNARY: case Opcode::CALL: case Opcode::TAILCALL: case Opcode::RETURN:
      case Opcode::NEWLOCAL: case Opcode::SELECT: case Opcode::BRANCH:
        countRead(in.operand);
        break;
      default:
        break;
    }
    if (in.op != Opcode::SELECT) {
      for (int64_t r : in.args) countRead(r);
    }
    if (in.op == Opcode::CLOSURE) {
      for (const Capture& cap : prog->prototypes[in.operand]->captures) {
        if (cap.local) countRead(cap.index);
      }
    }
  }
  // How often each register is written, so a stand-in list is known to sit
  // beside the only copies of its values.
  std::vector<int32_t> writes(reads.size(), 0);
  auto countWrite = [&](int64_t r) {
    if (r >= 0 && r < static_cast<int64_t>(writes.size())) ++writes[r];
  };
  for (const Instruction& in : prog->code) {
    countWrite(in.dst);
    if (in.op == Opcode::FORPREP || in.op == Opcode::FORSTEP) {
      for (int64_t r : in.args) countWrite(r);
    }
  }
  if (!fuse_) {
    Ins end;
    end.op = Op::End;
    P->code.push_back(end);
    P->pos.push_back(prog->code.empty() ? Position{} : prog->code.back().pos);
    return P;
  }
  // Numeric loops: FORTEST + BRANCH, and FORSTEP + BRANCH + JMP. The parts
  // stay in place, so jumps into them and budget edges still run them alone.
  // The test's and the step's results are booleans on every road, and the
  // loop variable's NEWLOCAL copies the control, a number once the head
  // has passed: where nothing else writes those registers, they never hold
  // a reference, and the fused steps store over them without a look.
  auto writesOnly = [&](int32_t r) {
    return r >= 0 && static_cast<size_t>(r) < writes.size() && writes[r] == 1;
  };
  for (size_t i = 0; i + 1 < P->code.size(); ++i) {
    Ins& in = P->code[i];
    const Ins& next = P->code[i + 1];
    bool branchOnDst = next.op == Op::JmpIfNot && next.b == in.a && !(next.flags & kInsSlow);
    if (in.op == Op::ForTest && branchOnDst && !(in.flags & kInsSlow)) {
      in.op = Op::ForTestJmp;
      in.b = next.c;
      // The body's first step copies the control into the loop variable.
      in.d = -1;
      if (i + 2 < P->code.size()) {
        const Ins& body = P->code[i + 2];
        if (body.op == Op::NewLocal && !(body.flags & kInsSlow) && body.b == P->argPool[in.c]) in.d = body.a;
      }
      if (in.d >= 0 && writesOnly(in.a) && writesOnly(in.d)) in.flags |= kInsPlainLoopRegisters;
    } else if (int32_t tails = ListAssignTails(P->code, i, P->argPool, reads, writes); tails >= 0) {
      // An assignment: the list is read by its SELECTs alone, so the
      // register keeps a stand-in that the collector counts as the list.
      in.op = Op::ListSelect;
      in.b = tails;
      // Stores of the selections, one SET each in their order, as in
      // `t[i], t[j] = t[j], t[i]`.
      if (tails == 0 && i + 1 + 2 * static_cast<size_t>(in.d) <= P->code.size()) {
        bool stores = true;
        for (int32_t j = 0; j < in.d && stores; ++j) {
          const Ins& set = P->code[i + 1 + in.d + j];
          stores = set.op == Op::Set && !(set.flags & kInsSlow) && P->argPool[set.c + 2] == P->code[i + 1 + j].a;
        }
        if (stores) in.flags |= kInsStoreTail;
      }
    } else if (IsLoopHead(P->code, i, P->argPool, reads, writes)) {
      in.op = Op::ListForPrep;
    } else if (in.op == Op::List && (in.d == 0 || in.d == 1) && !(in.flags & kInsSlow) && next.op == Op::Return &&
               next.b == in.a && !(next.flags & kInsSlow) && reads[in.a] == 1) {
      // A return of no value or of one: the list is read by this RETURN
      // alone. b keeps the registers the frame may have written by then.
      in.op = Op::ListReturn;
      in.b = std::min(P->registersInUse[i + 1], P->registers);
    } else if (in.op == Op::ForStep && branchOnDst && !(in.flags & kInsSlow) && i + 2 < P->code.size() &&
               P->code[i + 2].op == Op::Jmp) {
      in.op = Op::ForStepLoop;
      in.b = next.c;
      in.d = P->code[i + 2].c;
      // The loop's own fused test, on the same registers, which copies the
      // control into the loop variable: a whole turn can run as one step
      // (the test was fused above, earlier in the code).
      const Ins& test = P->code[static_cast<size_t>(in.d)];
      if (test.op == Op::ForTestJmp && test.d >= 0 &&
          std::equal(&P->argPool[in.c], &P->argPool[in.c] + 3, &P->argPool[test.c])) {
        in.sub = Op::ForTestJmp;
        if (writesOnly(in.a) && writesOnly(test.a) && writesOnly(test.d)) {
          in.flags |= kInsPlainLoopRegisters;
          if (reads[in.a] == 1 && reads[test.a] == 1) in.flags |= kInsUnreadLoopTests;
        }
      }
    }
  }
  {
    const std::vector<bool> single = SingleValueRegisters(*prog);
    for (Ins& in : P->code) {
      if (in.op != Op::Call || (in.flags & kInsSlow)) continue;
      in.flags |= kInsEnterDirect;
      if (in.d == 0 || single[static_cast<size_t>(P->argPool[in.c + in.d - 1])]) in.flags |= kInsUnsplicedArgs;
    }
  }
  // `local x = f()`: a call whose whole result list is read by one fused
  // LIST and SELECT of its first value. When the callee returns one value,
  // its return runs those parts too and leaves stand-ins for both lists;
  // the selected register lies above both, so the collector meets the
  // value there before the stand-ins, as it would before the lists. Jumps
  // never enter between the parts.
  {
    const std::vector<bool> target = JumpTargets(*prog);
    for (size_t i = 0; i + 2 < P->code.size(); ++i) {
      Ins& call = P->code[i];
      const Ins& list = P->code[i + 1];
      if (call.op != Op::Call || !(call.flags & kInsMulti) || (call.flags & kInsSlow)) continue;
      if (list.op != Op::ListSelect || list.d != 1 || (list.flags & kInsStoreTail) || P->argPool[list.c] != call.a) {
        continue;
      }
      if (reads[call.a] != 1 || P->code[i + 2].a <= call.a || target[i + 1] || target[i + 2]) continue;
      call.flags |= kInsCallSelect;
    }
    // `local a, b = g(), f()`: the same for a call whose result list is the
    // last value of a fused LIST of several; its return runs the LIST, the
    // SELECTs and the locals after them. Every selected register lies above
    // the call's and the list's, so the collector meets the values there
    // before either stand-in, as it would before either list.
    for (size_t i = 0; i + 2 < P->code.size(); ++i) {
      Ins& call = P->code[i];
      const Ins& list = P->code[i + 1];
      if (call.op != Op::Call || !(call.flags & kInsMulti) || (call.flags & kInsSlow)) continue;
      if (list.op != Op::ListSelect || list.d < 2 || (list.flags & kInsStoreTail) ||
          P->argPool[list.c + list.d - 1] != call.a || reads[call.a] != 1) {
        continue;
      }
      const auto parts = static_cast<size_t>(list.d + list.b);
      bool fits = i + 1 + parts < P->code.size();
      for (size_t j = 1; fits && j <= 1 + parts; ++j) fits = !target[i + j];
      for (int32_t j = 0; fits && j < list.d; ++j) fits = P->code[i + 2 + j].a > call.a;
      if (fits) call.sub = Op::ListSelect;
    }
    // `return f(g(x))`: a call whose whole result list is the one argument
    // of the TAILCALL after it, which no jump enters (see
    // ResumeIntoTailCall).
    for (size_t i = 0; i + 1 < P->code.size(); ++i) {
      Ins& call = P->code[i];
      const Ins& tail = P->code[i + 1];
      if (call.op != Op::Call || !(call.flags & kInsMulti) || (call.flags & kInsSlow) || call.sub != Op::Nop) continue;
      if (tail.op != Op::TailCall || (tail.flags & kInsSlow) || tail.d != 1 || P->argPool[tail.c] != call.a) continue;
      if (reads[call.a] != 1 || tail.b == call.a || target[i + 1]) continue;
      call.sub = Op::TailCall;
    }
  }
  // `-k` of a number constant, as in `-4.0 * x`: a NEG right after the
  // LOADK of k, which no jump enters, always gives -k without a failure, so
  // it loads that constant instead, for the same unit, and the pass below
  // may take it as an operator's load.
  {
    const std::vector<bool> target = JumpTargets(*prog);
    for (size_t i = 0; i + 1 < P->code.size(); ++i) {
      const Ins& load = P->code[i];
      Ins& neg = P->code[i + 1];
      if (load.op != Op::LoadK || neg.op != Op::Neg || neg.b != load.a || target[i + 1]) continue;
      const Value& k = P->constants[load.b];
      Value negated;
      if (k.IsNumber()) {
        negated = Value::Number(-k.AsNumber());
      } else if (k.IsInteger() && k.AsInteger() != std::numeric_limits<int64_t>::min()) {
        negated = Value::Integer(-k.AsInteger());
      } else {
        continue;
      }
      neg.op = Op::LoadK;
      neg.b = static_cast<int32_t>(P->constants.size());
      P->constants.push_back(negated);
      P->stringCache.push_back(Value());
    }
  }
  // Operands loaded for an operator: one or two MOVE or LOADK steps and the
  // arithmetic or comparison after them. The fused form keeps where each
  // operand comes from in the first load's c and d (a register, or -1 - k
  // for constant k) and reads the later parts where they stand.
  auto fusibleArith = [](Op op) {
    return op == Op::Add || op == Op::Sub || op == Op::Mul || op == Op::Div || op == Op::Mod || op == Op::IDiv ||
           op == Op::Eq || op == Op::Ne || op == Op::Lt || op == Op::Le || op == Op::Gt || op == Op::Ge;
  };
  auto fast = [](const Ins& x) { return !(x.flags & kInsSlow); };
  auto isLoad = [&](const Ins& x) { return (x.op == Op::Move || x.op == Op::LoadK) && fast(x); };
  auto source = [](const Ins& load) { return load.op == Op::LoadK ? -1 - load.b : load.b; };
  for (size_t i = 0; i + 1 < P->code.size(); ++i) {
    Ins& first = P->code[i];
    if (!isLoad(first)) continue;
    const Ins& second = P->code[i + 1];
    bool two = i + 2 < P->code.size() && isLoad(second) && fusibleArith(P->code[i + 2].op) &&
               fast(P->code[i + 2]) && !(second.op == Op::Move && second.b == first.a);
    const Ins& op = P->code[i + (two ? 2 : 1)];
    if (!two && !(fusibleArith(op.op) && fast(op))) continue;
    auto operand = [&](int32_t r) {
      if (two && r == second.a) return source(second);
      return r == first.a ? source(first) : r;
    };
    int32_t x = operand(op.c), y = operand(op.d);
    if (two) {
      first.flags |= kInsTwoLoads;
      if (second.op == Op::LoadK) first.flags |= kInsSecondIsK;
    }
    if (first.op == Op::LoadK) first.flags |= kInsFirstIsK;
    first.op = FusedOperator(op.op);
    first.sub = op.op;
    first.c = x;
    first.d = y;
    if (BranchesOn(P->code, i + (two ? 3 : 2), op.a)) first.flags |= kInsThenBranch;
    // The loads of the shaped steps are the operands themselves.
    bool inOrder = two ? op.c == first.a && op.d == second.a && first.a != second.a
                       : op.d == first.a && op.c != first.a;
    if (inOrder) first.op = ShapedOperator(first.op, two ? 2 : 1, first.flags & kInsThenBranch);
  }
  // A table and a key loaded for a GET: MOVE or GETUPVAL of the table, maybe
  // one more load, then the GET. As above, c and d say where the table and
  // the key come from (see GetSource).
  auto getSource = [](const Ins& load) {
    switch (load.op) {
      case Op::Move: return GetSource(kSourceRegister, load.b);
      case Op::LoadK: return GetSource(kSourceConstant, load.b);
      case Op::LoadKString: return GetSource(kSourceString, load.b);
      default: return GetSource(kSourceUpvalue, load.b);
    }
  };
  auto isGetLoad = [&](const Ins& x) {
    return (x.op == Op::Move || x.op == Op::LoadK || x.op == Op::LoadKString || x.op == Op::GetUpval) && fast(x);
  };
  for (size_t i = 0; i + 1 < P->code.size(); ++i) {
    Ins& first = P->code[i];
    if (!((first.op == Op::Move || first.op == Op::GetUpval) && fast(first))) continue;
    const Ins& second = P->code[i + 1];
    bool two = i + 2 < P->code.size() && isGetLoad(second) && P->code[i + 2].op == Op::Get && fast(P->code[i + 2]) &&
               !(second.op == Op::Move && second.b == first.a) && !(first.op == Op::Move && second.a == first.b);
    const Ins& get = P->code[i + (two ? 2 : 1)];
    if (!two && !(get.op == Op::Get && fast(get))) continue;
    auto resolve = [&](int32_t r) {
      if (two && r == second.a) return getSource(second);
      return r == first.a ? getSource(first) : GetSource(kSourceRegister, r);
    };
    int32_t table = resolve(P->argPool[get.c]), key = resolve(P->argPool[get.c + 1]);
    // A string constant is checked only where it is read as the key.
    if (two && second.op == Op::LoadKString && key != getSource(second)) continue;
    if (two) {
      first.flags |= kInsTwoLoads;
      first.sub = second.op;
    }
    const bool tableLoaded = table == getSource(first);
    if (tableLoaded && (key >> 24) == kSourceRegister && (!two || second.op == Op::Move)) {
      first.flags |= kInsPlainKey;
    }
    first.op = first.op == Op::Move ? Op::MoveGet : Op::UpvalGet;
    first.c = table;
    first.d = key;
    // `o.name` with a short name: the step of its own keeps, in c and d,
    // where the name was last found in the object and up its chain of
    // __index tables.
    if (first.op == Op::MoveGet && two && second.op == Op::LoadKString && tableLoaded &&
        P->constants[second.b].AsString()->size() < 16) {
      first.op = Op::MoveGetField;
      first.c = kNoFieldHint;
      first.d = kNoFieldHint;
      P->code[i + 1].c = kNoFieldHint;  // IndexHookHint
    }
  }
  // A whole one-value store `t[k] = v`: MOVE of the table, a load of the
  // key, a load of the value, then the fused LIST SELECT SET that stores
  // it. Registers written by a load may not be read by a later one, so the
  // step can read every source before writing.
  for (size_t i = 0; i + 5 < P->code.size(); ++i) {
    Ins& first = P->code[i];
    const Ins& key = P->code[i + 1];
    const Ins& val = P->code[i + 2];
    const Ins& list = P->code[i + 3];
    const Ins& sel = P->code[i + 4];
    const Ins& set = P->code[i + 5];
    if (first.op != Op::Move || !fast(first) || !isGetLoad(key) || !isGetLoad(val)) continue;
    if (list.op != Op::ListSelect || !(list.flags & kInsStoreTail) || list.d != 1 || P->argPool[list.c] != val.a) {
      continue;
    }
    if (sel.op != Op::Select || set.op != Op::Set) continue;
    const int32_t* sr = P->argPool.data() + set.c;
    if (sr[0] != first.a || sr[1] != key.a || sr[2] != sel.a) continue;
    if (first.a == key.a || first.a == val.a || key.a == val.a) continue;
    auto reads = [](const Ins& load, int32_t r) { return load.op == Op::Move && load.b == r; };
    if (reads(key, first.a) || reads(val, first.a) || reads(val, key.a)) continue;
    first.op = Op::MoveSet;
    first.c = getSource(key);
    first.d = getSource(val);
    if (key.op == Op::Move && (val.op == Op::Move || val.op == Op::LoadK)) first.flags |= kInsPlainStore;
  }
  // A plain store that is a loop's whole body: the loop's fused step right
  // after its parts, whose turn goes on into this store. No jump enters
  // the parts but the loop's own (the body has no other statement).
  for (size_t i = 0; i + 6 < P->code.size(); ++i) {
    Ins& store = P->code[i];
    const Ins& step = P->code[i + 6];
    if (store.op != Op::MoveSet || !(store.flags & kInsPlainStore)) continue;
    if (step.op != Op::ForStepLoop || step.sub != Op::ForTestJmp || !(step.flags & kInsPlainLoopRegisters)) continue;
    if (step.d < 0 || static_cast<size_t>(step.d) + 3 != i) continue;
    // The key is the loop variable; the table, the value and the loop's
    // limit and step are read from registers that no part of the loop
    // writes, so they stay as they are from turn to turn.
    const Ins& test = P->code[static_cast<size_t>(step.d)];
    const int32_t* loop = P->argPool.data() + step.c;
    if ((store.c >> 24) != kSourceRegister || (store.c & 0xffffff) != test.d) continue;
    std::vector<int32_t> written = {loop[0], step.a, test.a, test.d};
    for (size_t k = 0; k < 5; ++k) written.push_back(P->code[i + k].a);
    std::vector<int32_t> kept = {store.b, loop[1], loop[2]};
    if ((store.d >> 24) == kSourceRegister) kept.push_back(store.d & 0xffffff);
    bool apart = true;
    for (int32_t r : kept) apart = apart && std::find(written.begin(), written.end(), r) == written.end();
    if (apart) store.flags |= kInsStoreLoop;
  }
  // An operator or a `not` whose result only decides the BRANCH after it;
  // other arithmetic operators of plain registers on a road of their own.
  for (size_t i = 0; i + 1 < P->code.size(); ++i) {
    Ins& in = P->code[i];
    if (!fast(in)) continue;
    if (!BranchesOn(P->code, i + 1, in.a)) {
      Op shaped = fusibleArith(in.op) ? ShapedOperator(FusedOperator(in.op), 0, false) : Op::Nop;
      if (shaped != Op::Nop && shaped != FusedOperator(in.op)) {
        in.sub = in.op;
        in.op = shaped;
      }
      continue;
    }
    if (fusibleArith(in.op)) {
      in.sub = in.op;
      in.op = ShapedOperator(FusedOperator(in.op), 0, true);
      in.flags |= kInsNoLoads | kInsThenBranch;
    } else if (in.op == Op::Not) {
      in.op = Op::NotJmp;
    }
  }
  // A table loaded for a GET whose key one operator computes from loads,
  // as in `a[i + 1]`: MOVE or GETUPVAL of the table, then the fused loads
  // and operator above, then the GET of their result. The table's source
  // goes to c (see GetSource); the first part's own step to sub.
  for (size_t i = 0; i + 3 < P->code.size(); ++i) {
    Ins& first = P->code[i];
    if (!((first.op == Op::Move || first.op == Op::GetUpval) && fast(first))) continue;
    const Ins& ar = P->code[i + 1];
    if (!IsLoadsThenArith(ar) || (ar.flags & kInsThenBranch)) continue;
    bool two = ar.flags & kInsTwoLoads;
    size_t after = i + 1 + (two ? 3 : 2);
    if (after >= P->code.size()) continue;
    const Ins& op = P->code[after - 1];
    const Ins& get = P->code[after];
    if (get.op != Op::Get || !fast(get)) continue;
    if (P->argPool[get.c] != first.a || P->argPool[get.c + 1] != op.a) continue;
    // The table's register keeps the table until the GET, and the operator
    // reads nothing the table's load writes.
    if (ar.a == first.a || op.a == first.a || (two && P->code[i + 2].a == first.a)) continue;
    if (ar.c == first.a || ar.d == first.a) continue;
    first.sub = first.op;
    first.c = first.op == Op::Move ? GetSource(kSourceRegister, first.b) : GetSource(kSourceUpvalue, first.b);
    first.op = Op::ArithKeyGet;
  }
  // `x = a op b`: a shaped arithmetic step whose result is the one value of
  // the fused LIST SELECT after it runs that assignment too; the same for
  // the last of two values, as in `local a, b = x * x, y * y`, once the
  // step is clean (below).
  for (size_t i = 0; i < P->code.size(); ++i) {
    Ins& ar = P->code[i];
    if (!fast(ar)) continue;
    int loads = ShapedArithLoads(ar.op);
    if (loads < 0 || i + loads + 1 >= P->code.size()) continue;
    const Ins& list = P->code[i + loads + 1];
    if (list.op == Op::ListSelect && (list.d == 1 || (list.d == 2 && list.b == 2)) &&
        !(list.flags & kInsStoreTail) && P->argPool[list.c + list.d - 1] == P->code[i + loads].a) {
      ar.flags |= kInsThenAssign;
    }
  }
  // Shaped steps whose loads feed the operator alone: registers written
  // once and read once, by that operator, which no jump enters.
  {
    const std::vector<bool> target = JumpTargets(*prog);
    auto onlyFeedsOperator = [&](int32_t r) {
      return r >= 0 && static_cast<size_t>(r) < reads.size() && reads[r] == 1 && writes[r] == 1;
    };
    for (size_t i = 0; i < P->code.size(); ++i) {
      Ins& ar = P->code[i];
      int loads = std::max(ShapedArithLoads(ar.op), ShapedCompareLoads(ar.op));
      if (loads < 1 || !fast(ar)) continue;
      bool dead = onlyFeedsOperator(ar.a) && !target[i + 1];
      if (loads == 2) dead = dead && onlyFeedsOperator(P->code[i + 1].a) && !target[i + 2];
      if (dead) ar.flags |= kInsDeadLoads;
    }
    // Shaped arithmetic whose parts write nothing a reference could be
    // left in, or seen in, by any step but the next part: see proto.h. The
    // key of a fused read runs its own loads.
    for (size_t i = 0; i < P->code.size(); ++i) {
      Ins& ar = P->code[i];
      const int loads = ShapedArithLoads(ar.op);
      if (loads < 0 || !fast(ar) || (loads > 0 && !(ar.flags & kInsDeadLoads))) continue;
      if (i > 0 && P->code[i - 1].op == Op::ArithKeyGet) continue;
      const int32_t result = P->code[i + loads].a;
      if (!(result >= 0 && static_cast<size_t>(result) < writes.size() && writes[result] == 1)) continue;
      if (ar.flags & kInsThenAssign) {
        // The LIST SELECT of one value and the one local it feeds, or of
        // two and their two locals, entered from the operator alone: the
        // result and the selections are read there and nowhere else.
        const size_t list = i + loads + 1;
        const int32_t values = P->code[list].d;
        bool alone = P->code[list].b == values && onlyFeedsOperator(result);
        for (int32_t j = 0; j < values; ++j) alone = alone && onlyFeedsOperator(P->code[list + 1 + j].a);
        for (size_t j = 0; j <= 2 * static_cast<size_t>(values); ++j) alone = alone && !target[list + j];
        if (!alone) continue;
      }
      ar.op = CleanOperator(ar.op);
    }
    // Shaped compare-and-branch steps whose truth only their BRANCH reads,
    // with loads that feed the comparison alone: see proto.h.
    for (size_t i = 0; i < P->code.size(); ++i) {
      Ins& cmp = P->code[i];
      const int loads = ShapedCompareLoads(cmp.op);
      if (loads < 0 || !fast(cmp) || (loads > 0 && !(cmp.flags & kInsDeadLoads))) continue;
      if (i > 0 && P->code[i - 1].op == Op::ArithKeyGet) continue;
      const int32_t truth = P->code[i + loads].a;
      const size_t branch = i + loads + 1;
      if (!onlyFeedsOperator(truth) || !BranchesOn(P->code, branch, truth) || target[branch]) continue;
      cmp.op = CleanCompare(cmp.op);
      // Of a register against a number constant, branching away when the
      // test fails: the constant's kind and the way of the branch known here.
      if (loads == 0 || cmp.c < 0 || cmp.d >= 0 || P->code[branch].op != Op::JmpIfNot) continue;
      const Value& k = P->constants[static_cast<size_t>(-1 - cmp.d)];
      if (k.IsInteger() || k.IsNumber()) cmp.op = ConstantCompare(cmp.op, k.IsInteger());
    }
  }
  // Short circuits: `x and y` and `x or y` copy x to the result's register
  // and branch on x; where the right operand is copied there, an `if` on
  // the result branches on that register. Loops like `while true do` load
  // a constant to branch on. No pass above looks for such a MOVE or LOADK,
  // and the BRANCH stays in place for jumps and budget edges.
  for (size_t i = 0; i + 1 < P->code.size(); ++i) {
    Ins& mv = P->code[i];
    const Ins& br = P->code[i + 1];
    if (!fast(mv)) continue;
    if (mv.op == Op::Move && (BranchesOn(P->code, i + 1, mv.b) || BranchesOn(P->code, i + 1, mv.a))) {
      mv.op = Op::MoveBranch;
    } else if (mv.op == Op::LoadK && BranchesOn(P->code, i + 1, mv.a)) {
      mv.op = Op::LoadKBranch;
    } else {
      continue;
    }
    mv.sub = br.op;
    mv.c = br.c;
  }
  for (size_t i = 0; i + 1 < P->code.size(); ++i) {
    Ins& no = P->code[i];
    const Ins& mv = P->code[i + 1];
    if (no.op == Op::Not && fast(no) && mv.op == Op::MoveBranch && mv.b == no.a && mv.a != no.a) {
      no.op = Op::NotMoveBranch;
    }
  }
  // Loads that stay loads, once no pass above looks for them any more.
  for (Ins& in : P->code) {
    if (fast(in) && in.op == Op::Move) in.op = Op::PlainMove;
    if (fast(in) && in.op == Op::LoadK) in.op = Op::PlainLoadK;
  }
  // `for i = a, b do t[i] = u[i] end`: a loop whose whole body is the
  // loads of t and i, the fused read of u[i], the one-value LIST SELECT and
  // its SET, and the loop's fused step. The key is the loop variable both
  // times; t, u and the loop's limit and step are read from registers that
  // no part of the loop writes.
  for (size_t i = 0; i + 8 < P->code.size(); ++i) {
    const Ins* b = &P->code[i];
    const Ins& step = b[8];
    if (b[0].op != Op::PlainMove || b[1].op != Op::PlainMove || b[2].op != Op::MoveGet) continue;
    if (step.op != Op::ForStepLoop || step.sub != Op::ForTestJmp || !(step.flags & kInsPlainLoopRegisters)) continue;
    if (step.d < 0 || static_cast<size_t>(step.d) + 3 != i) continue;
    const Ins& test = P->code[static_cast<size_t>(step.d)];
    const Ins &get = b[2], &list = b[5], &set = b[7];
    if (!(get.flags & kInsPlainKey) || !(get.flags & kInsTwoLoads) || get.sub != Op::Move || b[3].b != test.d) continue;
    if (b[4].op != Op::Get || P->argPool[b[4].c] != get.a || P->argPool[b[4].c + 1] != b[3].a) continue;
    if (b[1].b != test.d || (get.c >> 24) != kSourceRegister) continue;
    if (list.op != Op::ListSelect || list.d != 1 || list.b != 0 || !(list.flags & kInsStoreTail)) continue;
    if (P->argPool[list.c] != b[4].a || b[6].op != Op::Select || set.op != Op::Set) continue;
    const int32_t* sr = P->argPool.data() + set.c;
    if (sr[0] != b[0].a || sr[1] != b[1].a || sr[2] != b[6].a) continue;
    if (!std::all_of(b, b + 9, fast)) continue;
    const int32_t* loop = P->argPool.data() + step.c;
    std::vector<int32_t> written = {loop[0], step.a, test.a, test.d};
    for (size_t k = 0; k < 7; ++k) written.push_back(b[k].a);
    bool apart = true;
    for (int32_t r : {b[0].b, get.c & 0xffffff, loop[1], loop[2]}) {
      apart = apart && std::find(written.begin(), written.end(), r) == written.end();
    }
    if (apart) P->code[i + 5].flags |= kInsCopyLoop;
  }
  // Swaps of table elements, over the steps the passes above made of
  // their parts, which stay in place; the first part's own step goes to
  // sub, the loads' sources to the argument pool from c.
  const std::vector<bool> swapTargets = JumpTargets(*prog);
  for (size_t i = 0; i + kSwapLength <= prog->code.size(); ++i) {
    Ins& first = P->code[i];
    if (first.op != Op::PlainMove && first.op != Op::GetUpval) continue;
    if (!std::all_of(&P->code[i], &P->code[i] + kSwapLength, fast)) continue;
    auto sources = SwapSources(*prog, i, P->constants, writes);
    if (!sources) continue;
    first.sub = first.op;
    first.op = Op::SwapElements;
    first.c = static_cast<int32_t>(P->argPool.size());
    P->argPool.insert(P->argPool.end(), sources->begin(), sources->end());
    // Then whether every source is a register, read there without a look
    // at its kind, and whether the statement is the plain swap
    // `t[x], t[y] = t[y], t[x]`: one table, read and written under the
    // same two keys.
    // Keys that are constants of one value count as the same key.
    const std::array<int32_t, 8>& e = *sources;
    auto same = [&](int32_t x, int32_t y) {
      if (x == y) return true;
      if ((x >> 24) != kSourceConstant || (y >> 24) != kSourceConstant) return false;
      return P->constants[x & 0xffffff].SameBits(P->constants[y & 0xffffff]);
    };
    P->argPool.push_back(std::all_of(e.begin(), e.end(), [](int32_t s) { return (s >> 24) == kSourceRegister; }));
    P->argPool.push_back(e[0] == e[2] && e[0] == e[4] && e[0] == e[6] && same(e[1], e[7]) && same(e[3], e[5]));
    // Then whether the registers that carry its keys and values are read
    // by its own parts alone (see ScratchSettled).
    bool alone = true;
    for (size_t k : {1, 3, 5, 6, 8, 9, 11, 12}) alone = alone && reads[static_cast<size_t>(P->code[i + k].a)] == 1;
    P->argPool.push_back(alone);
    // The plain swap whose scratch registers nothing else sees, entered
    // at its first part alone, runs clean (see proto.h).
    bool entered = false;
    for (size_t k = 1; k < kSwapLength; ++k) entered = entered || swapTargets[i + k];
    if (P->argPool.back() != 0 && P->argPool[first.c + 9] != 0 && !entered) first.op = Op::CleanSwapCrossed;
  }
  // Reads `t[i]` with the key in a register, once no pass above looks for
  // their general form any more.
  for (Ins& in : P->code) {
    if (!(in.flags & kInsPlainKey)) continue;
    if (in.op == Op::MoveGet) in.op = Op::MoveGetIndex;
    if (in.op == Op::UpvalGet) in.op = Op::UpvalGetIndex;
  }
  // Those whose key's register only carries the key from its MOVE to the
  // GET: written there alone, read there alone, and no jump enters either.
  // The same for reads of the table as loaded under an integer constant.
  {
    const std::vector<bool> target = JumpTargets(*prog);
    for (size_t i = 0; i + 2 < P->code.size(); ++i) {
      Ins& in = P->code[i];
      const bool byConstant = (in.op == Op::MoveGet || in.op == Op::UpvalGet) && (in.flags & kInsTwoLoads) &&
                              in.sub == Op::LoadK && (in.d >> 24) == kSourceConstant &&
                              P->constants[in.d & 0xffffff].IsInteger() &&
                              in.c == GetSource(in.op == Op::MoveGet ? kSourceRegister : kSourceUpvalue, in.b);
      if (!byConstant && ((in.op != Op::MoveGetIndex && in.op != Op::UpvalGetIndex) || !(in.flags & kInsTwoLoads))) {
        continue;
      }
      const auto key = static_cast<size_t>(P->code[i + 1].a);
      if (key >= reads.size() || reads[key] != 1 || writes[key] != 1 || target[i + 1] || target[i + 2]) continue;
      if (byConstant) {
        in.op = in.op == Op::MoveGet ? Op::CleanMoveGetIndexK : Op::CleanUpvalGetIndexK;
        continue;
      }
      in.op = in.op == Op::MoveGetIndex ? Op::CleanMoveGetIndex : Op::CleanUpvalGetIndex;
      // Then `not` of the value read, and the BRANCH on its truth.
      const Ins& no = P->code[i + 3];
      auto carries = [&](int32_t r) {
        return r >= 0 && static_cast<size_t>(r) < reads.size() && reads[r] == 1 && writes[r] == 1;
      };
      if (i + 4 < P->code.size() && no.op == Op::NotJmp && no.b == P->code[i + 2].a && carries(no.b) &&
          carries(no.a) && BranchesOn(P->code, i + 4, no.a) && !target[i + 3] && !target[i + 4]) {
        in.op = in.op == Op::CleanMoveGetIndex ? Op::CleanMoveGetIndexNot : Op::CleanUpvalGetIndexNot;
      }
    }
  }
  // A field store's object and name, each loaded by a step of its own.
  // Only a MOVE that stays a load: the passes above have had their look.
  for (size_t i = 0; i + 1 < P->code.size(); ++i) {
    Ins& move = P->code[i];
    const Ins& name = P->code[i + 1];
    if (move.op == Op::PlainMove && name.op == Op::LoadKString && fast(name) &&
        P->constants[name.b].AsString()->size() < 16) {
      move.op = Op::MoveLoadName;
    }
  }
  // `n = n + k` on an upvalue: GETUPVAL of it, a shaped arithmetic step
  // whose one load is not of that register, the one-value LIST SELECT of
  // the result and the SETUPVAL of the selection into the same upvalue.
  {
    const std::vector<bool> target = JumpTargets(*prog);
    for (size_t i = 0; i + 5 < P->code.size(); ++i) {
      Ins& get = P->code[i];
      const Ins *ar = &P->code[i + 1], *list = ar + 2, *sel = ar + 3, *set = ar + 4;
      if (get.op != Op::GetUpval || !fast(get) || ShapedArithLoads(ar->op) != 1 || !fast(*ar)) continue;
      if (!(ar->flags & kInsThenAssign) || ar->c != get.a || (!(ar->flags & kInsFirstIsK) && ar->b == get.a)) continue;
      if (list->op != Op::ListSelect || list->d != 1 || list->b != 0 || (list->flags & kInsStoreTail) ||
          P->argPool[list->c] != ar[1].a) {
        continue;
      }
      if (sel->op != Op::Select || sel->b != list->a || set->op != Op::SetUpval || !fast(*set) || set->b != get.b ||
          P->argPool[set->c] != sel->a) {
        continue;
      }
      if (std::find(target.begin() + static_cast<ptrdiff_t>(i + 1), target.begin() + static_cast<ptrdiff_t>(i + 6),
                    true) != target.begin() + static_cast<ptrdiff_t>(i + 6)) {
        continue;
      }
      get.op = Op::UpvalArithSet;
    }
  }
  // `o.k = o.k op v` and `o.k = o.k op (u op v)`: the object and the name
  // for the store, the fused read of the same name, the shaped operator of
  // the value read (after one of its own two loads, in the second form),
  // and the one-value assignment that ends in the store.
  auto plainArith = [](Op op, Op shaped, Op clean) {
    const Op base = OpWithin(op, clean, static_cast<Op>(static_cast<int>(clean) + 3))
                        ? static_cast<Op>(static_cast<int>(shaped) + static_cast<int>(op) - static_cast<int>(clean))
                        : op;
    if (!OpWithin(base, shaped, static_cast<Op>(static_cast<int>(shaped) + 3))) return Op::Nop;
    return static_cast<Op>(static_cast<int>(Op::Add) + static_cast<int>(base) - static_cast<int>(shaped));
  };
  auto readsItsOwnField = [&](const Ins* parts) {
    if (parts[0].op != Op::MoveLoadName || parts[2].op != Op::MoveGetField || parts[2].b != parts[0].b) return false;
    const Value& stored = P->constants[parts[1].b];
    const Value& read = P->constants[parts[3].b];
    return stored.SameBits(read) || stored.AsString()->view() == read.AsString()->view();
  };
  // The LIST SELECT at parts[at] of the result, then its SET into the
  // object under the name; and the object's and the name's registers keep
  // them until the store.
  auto endsInItsStore = [&](const Ins* parts, size_t at) {
    const Ins& list = parts[at];
    if (list.op != Op::ListSelect || list.d != 1 || list.b != 0 || !(list.flags & kInsStoreTail) ||
        (list.flags & kInsCopyLoop) || P->argPool[list.c] != parts[at - 1].a) {
      return false;
    }
    const Ins& set = parts[at + 2];
    const int32_t* sr = P->argPool.data() + set.c;
    if (set.op != Op::Set || sr[0] != parts[0].a || sr[1] != parts[1].a || sr[2] != parts[at + 1].a) return false;
    bool apart = parts[0].a != parts[1].a && parts[1].a != parts[0].b;
    for (size_t k = 2; k <= at + 1; ++k) apart = apart && parts[k].a != parts[0].a && parts[k].a != parts[1].a;
    return apart;
  };
  // Neither form's parts before the operator write what it loads.
  auto keepsOperand = [](const Ins* parts, int32_t reg) {
    for (size_t k = 0; k <= 4; ++k) {
      if (parts[k].a == reg) return false;
    }
    return true;
  };
  for (size_t i = 0; i + 9 < P->code.size(); ++i) {
    Ins& first = P->code[i];
    const Ins* parts = &first;
    if (!readsItsOwnField(parts)) continue;
    const Ins& op = parts[5];
    const Op arith = plainArith(op.op, Op::LoadAdd, Op::CleanLoadAdd);
    if (arith == Op::Nop || op.c != parts[4].a || (op.flags & kInsThenAssign)) continue;
    if (!endsInItsStore(parts, 7) || !keepsOperand(parts, op.d)) continue;
    first.op = Op::FieldUpdate;
    first.sub = arith;
  }
  for (size_t i = 0; i + 11 < P->code.size(); ++i) {
    Ins& first = P->code[i];
    const Ins* parts = &first;
    if (!readsItsOwnField(parts)) continue;
    const Ins& value = parts[5];
    const Ins& last = parts[8];
    if ((value.flags & kInsThenAssign) || plainArith(value.op, Op::LoadsAdd, Op::CleanLoadsAdd) == Op::Nop) continue;
    const Op outer = plainArith(last.op, Op::RegAdd, Op::CleanRegAdd);
    if (outer == Op::Nop || (last.flags & kInsThenAssign) || last.c != parts[4].a || last.d != parts[7].a) continue;
    if (!endsInItsStore(parts, 9) || !keepsOperand(parts, value.c) || !keepsOperand(parts, value.d)) continue;
    first.op = Op::FieldUpdateNested;
    first.sub = outer;
  }
  MarkStretches(P->code);
  Ins end;
  end.op = Op::End;
  P->code.push_back(end);
  P->pos.push_back(prog->code.empty() ? Position{} : prog->code.back().pos);
  return P;
}

base::Result<Value> Execution::Load(const ProgramPtr& program) {
  if (!program) return base::Fail("nil program");
  if (!program->verified) return base::Fail("program is not verified");
  auto shared = std::const_pointer_cast<Program>(program);
  programs_.push_back(shared);
  Proto* P = Decode(shared);
  auto* c = new Closure();
  c->proto = P;
  c->owner = this;
  Value v = Value::Object(Kind::Function, c);
  Track(c);
  if (!P->pos.empty()) position_ = P->pos[0];
  return v;
}

// ---- the loop ----

class Interpreter {
 public:
  explicit Interpreter(Execution& ex) : ex_(ex) {}

  // Pushes a frame for closure fn whose argument list is the top of the
  // argument stack from argBase; a failure drops that list.
  LUA_INLINE base::Status Push(Value fn, uint32_t argBase, uint32_t argCount, bool argsInTransient, int32_t retDst,
                    bool retMulti) {
    Execution& ex = ex_;
    if (ex.depth_ >= ex.limits_.CallDepth) {
      DropArgs(argBase, argsInTransient);
      return std::unexpected(ex.Failure(kind::CallDepthExceeded, "script call depth exceeded"));
    }
    size_t base = 0;
    if (!ex.frames_.empty()) {
      const auto& top = ex.frames_.back();
      base = top.base + static_cast<size_t>(top.registerBytes / 16);
    }
    ex.depth_ += 1;
    Execution::Frame& f = ex.frames_.emplace_back();
    f.proto = fn.AsClosure()->proto;
    f.closure = std::move(fn);
    f.base = base;
    f.argBase = argBase;
    f.argFloor = argBase;
    f.argCount = argCount;
    f.argsInTransient = argsInTransient;
    f.transientMark = ex.transient_.size();
    f.retDst = retDst;
    f.retMulti = retMulti;
    if (auto st = Setup(f); !st) {
      Pop();
      return st;
    }
    return {};
  }

  // The argument list that no frame took after all.
  void DropArgs(uint32_t argBase, bool argsInTransient) {
    ReleaseArgs(argBase);
    if (argsInTransient) ex_.transient_.pop_back();
  }

  // Room for n more arguments at the top of the argument stack.
  Value* ReserveArgs(size_t n) {
    Execution& ex = ex_;
    size_t need = ex.argTop_ + n;
    if (UNLIKELY(ex.argStack_.size() < need)) ex.argStack_.resize(std::max<size_t>({need, ex.argStack_.size() * 2, 64}));
    return ex.argStack_.data() + ex.argTop_;
  }

  // Drops the argument lists from argBase up.
  LUA_INLINE void ReleaseArgs(uint32_t argBase) {
    Execution& ex = ex_;
    Value* a = ex.argStack_.data();
    for (uint32_t i = argBase; i < ex.argTop_; ++i) {
      if (a[i].IsHeap()) a[i] = Value();
      else a[i].ClearScalar();
    }
    ex.argTop_ = argBase;
  }

  // Registers for the frame's current closure; also the target of tail calls.
  LUA_INLINE base::Status Setup(Execution::Frame& f) {
    Execution& ex = ex_;
    if (f.registerBytes > 0) {  // a tail call reuses the frame
      ClearRegisters(f, RegistersInUse(f));
      ex.Free(f.registerBytes);
      f.registerBytes = 0;
    }
    const Proto* P = f.closure.AsClosure()->proto;
    // The frame is at the callee's first step before anything can fail (its
    // pop reads the pc), so refused registers fail there, whether the frame
    // is new or a tail call reuses it.
    f.proto = P;
    f.pc = P->code.data();
    int64_t bytes = 16 * static_cast<int64_t>(P->registers);
    if (auto st = ex.Allocate(bytes); !st) return st;
    f.registerBytes = bytes;
    PlaceParameters(f.base, P, f.argBase, f.argCount);
    return {};
  }

  // Room for the registers of a frame at base, and its parameters from its
  // argument list. Registers above the caller's hold no references (see
  // ClearRegisters); parameters without an argument are nil.
  LUA_INLINE void PlaceParameters(size_t base, const Proto* P, uint32_t argBase, uint32_t argCount) {
    Execution& ex = ex_;
    size_t need = base + static_cast<size_t>(P->registers);
    if (UNLIKELY(ex.stack_.size() < need + kClearGroup)) GrowStack(need);
    auto params = static_cast<uint32_t>(P->parameters);
    uint32_t n = std::min(argCount, params);
    Value* R = ex.stack_.data() + base;
    const Value* args = ex.argStack_.data() + argBase;
    for (uint32_t i = 0; i < n; ++i) R[i].AssignOverScalar(args[i]);
    for (uint32_t i = n; i < params; ++i) R[i].ClearScalar();
  }

  // Room for registers up to need, and for the group that ClearRegisters
  // reads past the last one.
  void GrowStack(size_t need) {
    Execution& ex = ex_;
    size_t grow = std::max(need + kClearGroup, ex.stack_.size() * 2);
    ex.stack_.resize(grow);
    ex.cells_.resize(grow, nullptr);
  }

  // The registers a frame ending at its current instruction may have
  // written.
  static size_t RegistersInUse(const Execution::Frame& f) {
    // registerBytes is never negative: a shift, not a signed division.
    auto n = static_cast<size_t>(f.registerBytes) / 16;
    return std::min(n, static_cast<size_t>(f.proto->registersInUse[f.PcIndex()]));
  }

  // Drops the references of a frame's first n registers. Numbers and
  // booleans may stay behind: the verifier proves every register is written
  // before it is read, and the collector counts a scalar exactly as nil.
  // kHasProto: f is known to have its function (every frame entered by a
  // script call has).
  // kNoCells: f's function never boxes a register.
  template <bool kHasProto = false, bool kNoCells = false>
  LUA_INLINE void ClearRegisters(Execution::Frame& f, size_t n) {
    Execution& ex = ex_;
    Value* regs = ex.stack_.data() + f.base;
    auto kind = [](const Value& v) { return static_cast<unsigned>(v.kind()); };
    auto clear = [&](Value& v) {
      if (LIKELY(IsPlainScalarKind(kind(v)))) return;
      const bool heap = v.IsHeap();
      GcObject* o = v.AsObject();
      v.ForgetAsNil();
      if (heap) Release(o);
    };
    // A group at a time: most registers hold scalars. The last group may
    // reach past n into registers this frame never wrote, or above every
    // frame: they hold no references, and the stack keeps a group of room.
    // A group that holds a reference is looked at by halves: a frame's
    // references are few, so most halves are scalars too.
    auto quad = [&](Value* q) { return kind(q[0]) | kind(q[1]) | kind(q[2]) | kind(q[3]); };
    // A pointer, not an index, walks the groups: the loop then needs one
    // machine register fewer, and an index would be spilled to the stack.
    const Value* const end = regs + n;
    for (Value* g = regs; g < end; g += kClearGroup) {
      static_assert(kClearGroup == 8);
      const unsigned low = quad(g), high = quad(g + 4);
      if (LIKELY(IsPlainScalarKind(low | high))) continue;
      if (!IsPlainScalarKind(low)) {
        for (size_t j = 0; j < 4; ++j) clear(g[j]);
      }
      if (!IsPlainScalarKind(high)) {
        for (size_t j = 4; j < 8; ++j) clear(g[j]);
      }
    }
    if (!kNoCells && (kHasProto || f.proto) && f.proto->mayBox) {
      Cell** cells = ex.cells_.data() + f.base;
      for (size_t i = 0; i < n; ++i) {
        if (Cell* c = cells[i]) {
          cells[i] = nullptr;
          Release(c);
        }
      }
    }
  }

  // Ends the innermost frame; after a failure, its whole register set is
  // cleared.
  void Pop() { PopAt(static_cast<size_t>(ex_.frames_.back().registerBytes / 16)); }
  // Ends the innermost frame at a return of its current instruction.
  LUA_INLINE void PopReturning() { PopAt(RegistersInUse(ex_.frames_.back())); }

  // kToScript: the frame returns to a script caller, so at least one other
  // frame stays and the current position is not this frame's to keep.
  template <bool kToScript = false>
  LUA_INLINE void PopAt(size_t registersInUse) {
    Execution& ex = ex_;
    Execution::Frame& f = ex.frames_.back();
    ClearRegisters<kToScript>(f, registersInUse);
    ex.Free(f.registerBytes);
    // The caller's next step would drop the argument list's stand-in; no
    // collection can come in between, so it goes with the frame.
    size_t mark = f.transientMark - (f.argsInTransient ? 1 : 0);
    // A tail-calling frame's entry list (below argBase) goes too, though
    // its stand-in stays among the caller's roots until that step's next
    // dispatch: only a script caller keeps such a list (a frame entered
    // from native code has none), and nothing collects before it goes on.
    uint32_t argBase = f.argFloor;
    // With no frame left (depth_ counts the frames), the current position
    // stays this frame's.
    if (!kToScript && ex.depth_ == 1 && f.PcIndex() < f.proto->pos.size()) {
      ex.position_ = f.proto->pos[f.PcIndex()];
    }
    ex.frames_.pop_back();
    TrimTransients(mark);
    ReleaseArgs(argBase);
    ex.depth_ -= 1;
  }

  // Drops the transient roots from mark up: after a return, usually none,
  // or just the argument list's stand-in, which holds no reference.
  LUA_INLINE void TrimTransients(size_t mark) {
    ValueVec& t = ex_.transient_;
    if (LIKELY(t.size() == mark)) return;
    if (t.size() == mark + 1 && !t.back().IsHeap()) {
      t.back().ClearScalar();
      t.pop_back();
      return;
    }
    while (t.size() > mark) t.pop_back();
  }

  // The length of the value list that n argument registers make (a list in
  // the last place is spliced), checked against the limit, its modeled bytes
  // reserved.
  LUA_INLINE base::Result<size_t> ArgListLength(const Value* last, int32_t n) {
    Execution& ex = ex_;
    size_t total = n > 0 ? static_cast<size_t>(n - 1) : 0;
    if (last) total += last->IsList() ? last->AsList()->values.size() : 1;
    if (UNLIKELY(static_cast<int64_t>(total) > ex.limits_.MultiValues)) {
      return std::unexpected(ex.Failure(kind::InvalidArgument, "value list limit exceeded"));
    }
    if (auto st = ex.Allocate(16 * static_cast<int64_t>(total)); !st) return std::unexpected(st.error());
    return total;
  }

  // The argument list of a call to a script closure, onto the argument
  // stack: the checks and the modeled bytes of the value list it stands for.
  LUA_INLINE base::Result<uint32_t> ExpandArgs(const Value* R, Cell* const* C, const int32_t* regs, int32_t n, bool slow) {
    Execution& ex = ex_;
    auto read = [&](int32_t r) -> const Value& { return (slow && C[r]) ? C[r]->value : R[r]; };
    const Value* last = n > 0 ? &read(regs[n - 1]) : nullptr;
    auto length = ArgListLength(last, n);
    if (!length) return std::unexpected(length.error());
    const size_t total = *length;
    Value* out = ReserveArgs(total);
    for (int32_t i = 0; i + 1 < n; ++i) {
      const Value& v = read(regs[i]);
      if (LIKELY(!v.IsList())) {
        *out++ = v;
      } else {
        const ValueVec& vals = v.AsList()->values;
        if (!vals.empty()) *out = vals[0];
        ++out;
      }
    }
    if (last) {
      if (last->IsList()) {
        for (const Value& e : last->AsList()->values) *out++ = e;
      } else {
        *out = *last;
      }
    }
    ex.argTop_ += static_cast<uint32_t>(total);
    return static_cast<uint32_t>(total);
  }

  // The argument list of a call: a value list in the last place is spliced.
  // into, when given, is an empty list to fill instead of a new one.
  base::Result<Value> Expand(const Value* R, Cell* const* C, const int32_t* regs, int32_t n, bool slow,
                             ValueList* into = nullptr) {
    Execution& ex = ex_;
    auto read = [&](int32_t r) -> const Value& { return (slow && C[r]) ? C[r]->value : R[r]; };
    const Value* last = n > 0 ? &read(regs[n - 1]) : nullptr;
    auto length = ArgListLength(last, n);
    if (!length) return std::unexpected(length.error());
    const size_t total = *length;
    if (n == 1 && last->IsList()) {
      // The expansion of one list is that list's values: lists never change
      // once made, and each place that holds one counts it anew, so the
      // list itself serves.
      Value list = *last;
      ex.transient_.push_back(list);
      return list;
    }
    ValueList* l = into ? into : NewList();
    Value list = Value::Object(Kind::List, l);
    ValueVec& out = l->values;
    out.reserve(total);
    for (int32_t i = 0; i + 1 < n; ++i) {
      const Value& v = read(regs[i]);
      if (!v.IsList()) {
        out.push_back(v);
      } else {
        const ValueVec& vals = v.AsList()->values;
        out.push_back(vals.empty() ? Value() : vals[0]);
      }
    }
    if (last) {
      if (last->IsList()) {
        for (const Value& e : last->AsList()->values) out.push_back(e);
      } else {
        out.push_back(*last);
      }
    }
    ex.transient_.push_back(list);
    return list;
  }

  // Stores vals[0, n) under the integer keys k0, k0 + 1, ... of t (a table
  // of this execution, not frozen) as Set would store them one by one, for
  // as long as each store's charge, entry limit and bytes pass with no check
  // or collection: the number stored, the rest left to the generic road.
  __attribute__((noinline)) size_t StoreList(Table* t, int64_t k0, const Value* vals, size_t n) {
    Execution& ex = ex_;
    size_t j = 0;
    for (; j < n; ++j) {
      const Value& v = vals[j];
      if (v.IsNil()) break;
      const TableKey k = TableKey::OfInteger(k0 + static_cast<int64_t>(j));
      if (Value* slot = t->FindMutable(k)) {
        if (ex.fuel_ <= 1) break;
        ex.fuel_ -= 1;
        *slot = v;
        continue;
      }
      if (t->count() >= ex.limits_.TableEntries || ex.limits_.MemoryBytes - ex.memory_ < 32) break;
      // Set's own unit, then the border steps RawSetChecked pays.
      const uint64_t units = 1u + static_cast<uint64_t>(t->GrowthSteps(k));
      if (ex.fuel_ <= units) break;
      ex.fuel_ -= units;
      ex.memory_ += 32;
      t->Insert(k, Value::Integer(k.Integer()), v);
    }
    return j;
  }

  // `o.k = o.k op v` (kNested: `o.k = o.k op (u op v)`) over a number
  // already stored under k in o itself: the parts as their fast roads run
  // them (MoveLoadName, MoveGetField, the shaped operator or two, the LIST
  // SELECT and its SET), with the one lookup the read makes serving the
  // store too. Taken only when every part would take its fast road with
  // nothing to fail: all their units prepaid (the step's credit) but the
  // read's one and the store's two, which the fuel covers; room for the
  // list. False leaves everything as it was. Out of the loop, so the
  // loop's own steps keep their machine registers.
  template <bool kNested>
  __attribute__((noinline)) bool FieldUpdate(const Ins* parts, Value* R, const Proto* P) {
    Execution& ex = ex_;
    const Ins& in = parts[0];
    const Value& tv = R[in.b];
    const Value& name = P->stringCache[parts[1].b];
    if (UNLIKELY(!tv.IsTable() || !name.IsString() || !name.SameBits(P->stringCache[parts[3].b]))) return false;
    StringObject* s = name.AsString();
    Table* t = tv.AsTable();
    if (UNLIKELY(!s->PooledAndCanonical() || static_cast<int64_t>(s->size()) > ex.limits_.StringBytes ||
                 t->frozen || t->isMetatable || t->owner != &ex || !ex.fuse_ || ex.fuel_ < 4 ||
                 ex.limits_.MultiValues < 1 || ex.limits_.MemoryBytes - ex.memory_ < 16)) {
      return false;
    }
    const TableKey k{Kind::String, reinterpret_cast<uint64_t>(s)};
    Value* slot = t->FindStringHintedMutable(k, reinterpret_cast<uint32_t&>(const_cast<Ins&>(parts[2]).c));
    if (UNLIKELY(slot == nullptr)) return false;
    const Ins& value = parts[5];
    const Value& u = !kNested ? *slot : value.c >= 0 ? R[value.c] : P->constants[-1 - value.c];
    const Value& v = value.d >= 0 ? R[value.d] : P->constants[-1 - value.d];
    Value inner, result;
    if constexpr (kNested) {
      if (UNLIKELY(!FastArith(value.sub, u, v, inner) || !FastArith(in.sub, *slot, inner, result))) return false;
    } else {
      if (UNLIKELY(!FastArith(in.sub, *slot, v, result))) return false;
    }
    ex.fuel_ -= 3;
    // The parts' writes, in their order.
    AssignRead(R[in.a], tv);
    LoadTable(R[parts[1].a], name);
    LoadTable(R[parts[2].a], tv);
    LoadTable(R[parts[3].a], name);
    AssignRead(R[parts[4].a], *slot);
    if constexpr (kNested) {
      Value& first = R[value.a];
      if (!(value.flags & kInsDeadLoads) || !IsPlainScalar(first)) first = u;
      Value& second = R[parts[6].a];
      if (!(value.flags & kInsDeadLoads) || !IsPlainScalar(second)) second = v;
      R[parts[7].a].AssignFromScalar(inner);
      R[parts[8].a].AssignFromScalar(result);
      ex.memory_ += 16;
      R[parts[10].a].AssignFromScalar(result);
      R[parts[9].a] = Value::Phantom(1);
    } else {
      Value& loaded = R[value.a];
      if (!(value.flags & kInsDeadLoads) || !IsPlainScalar(loaded)) loaded = v;
      R[parts[6].a].AssignFromScalar(result);
      ex.memory_ += 16;
      R[parts[8].a].AssignFromScalar(result);
      R[parts[7].a] = Value::Phantom(1);
    }
    AssignRead(*slot, result);
    return true;
  }

  // The common call: a script closure of this execution in a plain
  // register, and the units, modeled bytes, depth and value-list room of
  // every check of the general road at hand. Each of those checks would
  // pass, so they are made once up front and the frame is pushed directly:
  // the new frame, or nullptr, having done nothing. A list in the last place (`f(g(x))`)
  // is spliced as the general road splices it. Out of the loop, so the
  // loop's own steps keep their machine registers.
  __attribute__((noinline)) Execution::Frame* EnterDirect(const Ins& call, const Value* R, const int32_t* argPool,
                                             const Execution::Frame* caller) {
    const int32_t* regs = argPool + call.c;
    if (!(call.flags & kInsUnsplicedArgs) && UNLIKELY(R[regs[call.d - 1]].IsList())) {
      return EnterSpliced(call, R, regs, caller);
    }
    return Enter<false>(call, R, regs, caller);
  }
  __attribute__((noinline)) Execution::Frame* EnterSpliced(const Ins& call, const Value* R, const int32_t* regs,
                                              const Execution::Frame* caller) {
    return Enter<true>(call, R, regs, caller);
  }
  template <bool kSpliced>
  LUA_INLINE Execution::Frame* Enter(const Ins& call, const Value* R, const int32_t* regs,
                                     const Execution::Frame* caller) {
    Execution& ex = ex_;
    const Value& f = R[call.b];
    if (UNLIKELY(!f.IsClosure())) return nullptr;
    const Closure* cl = f.AsClosure();
    const Proto* callee = cl->proto;
    const int32_t n = call.d;
    int64_t total = n;
    if constexpr (kSpliced) total += static_cast<int64_t>(R[regs[n - 1]].AsList()->values.size()) - 1;
    if (UNLIKELY(cl->owner != &ex || !callee || total > ex.limits_.MultiValues ||
                 ex.limits_.MemoryBytes - ex.memory_ < 16 * (total + callee->registers) || ex.fuel_ <= 1 ||
                 ex.depth_ >= ex.limits_.CallDepth)) {
      return nullptr;
    }
    const size_t base = caller->base + static_cast<size_t>(caller->registerBytes) / 16;
    const auto count = static_cast<uint32_t>(total);
    if (callee->parametersKept && total <= callee->parameters && base < kMaxRegisterArgsBase) {
      return &EnterWithArgsInRegisters<kSpliced>(call, caller->base, base, callee, regs, count);
    }
    const uint32_t argBase = ex.argTop_;
    // The slots above the argument stack's top are nil: nothing to release.
    WriteArgs<kSpliced>(ReserveArgs(count), R, regs, n);
    ex.argTop_ += count;
    const int64_t bytes = 16 * static_cast<int64_t>(callee->registers);
    ex.memory_ += 16 * total + bytes;
    ex.fuel_ -= 1;
    ex.depth_ += 1;
    // caller is stale from here
    Execution::Frame& entered = ex.frames_.emplace_back(f, callee, callee->code.data(), base, argBase, count, false,
                                                        ex.transient_.size(), bytes, call.a,
                                                        (call.flags & kInsMulti) != 0);
    PlaceParameters(base, callee, argBase, count);
    return &entered;
  }

  // The argument list that n registers make, written over slots that hold
  // no references: the first value of a list before the last place, every
  // value of one in the last place.
  template <bool kSpliced>
  LUA_INLINE static void WriteArgs(Value* out, const Value* R, const int32_t* regs, int32_t n) {
    for (int32_t i = 0; i + 1 < n; ++i) {
      const Value& v = R[regs[i]];
      if (LIKELY(!v.IsList())) {
        out[i].AssignOverScalar(v);
      } else if (const ValueVec& vals = v.AsList()->values; !vals.empty()) {
        out[i].AssignOverScalar(vals[0]);
      } else {
        out[i].ClearScalar();
      }
    }
    if (n == 0) return;
    const Value& last = R[regs[n - 1]];
    if constexpr (!kSpliced) {
      out[n - 1].AssignOverScalar(last);
    } else {
      Value* o = out + n - 1;
      for (const Value& e : last.AsList()->values) (o++)->AssignOverScalar(e);
    }
  }

  // EnterDirect's road for a callee that never writes its parameters: the
  // count arguments go straight into them and stay the frame's argument
  // list, so the argument stack is not touched.
  template <bool kSpliced>
  LUA_INLINE Execution::Frame& EnterWithArgsInRegisters(const Ins& call, size_t callerBase, size_t base,
                                                        const Proto* callee, const int32_t* regs, uint32_t count) {
    Execution& ex = ex_;
    const size_t need = base + static_cast<size_t>(callee->registers);
    if (UNLIKELY(ex.stack_.size() < need + kClearGroup)) GrowStack(need);
    const Value* R = ex.stack_.data() + callerBase;
    Value* params = ex.stack_.data() + base;
    // Registers above the caller's hold no references: nothing to release.
    WriteArgs<kSpliced>(params, R, regs, call.d);
    for (auto i = static_cast<int32_t>(count); i < callee->parameters; ++i) params[i].ClearScalar();
    const int64_t bytes = 16 * static_cast<int64_t>(callee->registers);
    ex.memory_ += 16 * static_cast<int64_t>(count) + bytes;
    ex.fuel_ -= 1;
    ex.depth_ += 1;
    return ex.frames_.emplace_back(R[call.b], callee, callee->code.data(), base, ex.argTop_, count, true,
                                   ex.transient_.size(), bytes, call.a, (call.flags & kInsMulti) != 0);
  }

  // The common return, a fused LIST and RETURN of one value or none, to a
  // script caller, with the unit and the list's modeled bytes at hand (so
  // no collection can run): the frame ends as on the single steps' road and
  // the caller gets what it asked for (see ResumeWithList). False leaves
  // everything as it was, the frame's pc untouched.
  // One value (kOne) or none: the checks and the move of the value are
  // known. The step's b holds what the RETURN's registersInUse would give,
  // so the frame's pc is not needed: nothing reads it once the frame is
  // gone. The short road (ReturnDirect) is made inside the loop, where the
  // call and the reloads it would cost are a third of its work; every other
  // frame takes ReturnGeneral, out of the loop, as EnterDirect. A
  // ThreadSanitizer build keeps the short road out of the loop too, to keep
  // the loop's stack frame, which nested script calls from native code
  // stack up, as small as it was.
  template <bool kOne>
  LUA_SHORT_RETURN bool ReturnDirect(const Ins& ret, Value* R, const int32_t* argPool) {
    Execution& ex = ex_;
    Execution::Frame& f = ex.frames_.back();
    // A frame entered directly and not tail-called since (only such a
    // frame borrows its closure), for one result, whose function boxes no
    // register: PopAt's work less what such a frame never needs (no cells,
    // no owned closure, no stand-in among the transient roots, a plain
    // register for the result), and the position is the caller's to keep.
    // The step chooses (see ShortReturn); every other frame takes a
    // function of its own, so neither road's machine registers crowd the
    // other's.
    constexpr int32_t n = kOne ? 1 : 0;
    Value* src = kOne ? &R[argPool[ret.c]] : nullptr;
    // A list of one value is within every limit (MultiValues is at least 1).
    if (UNLIKELY(ex.fuel_ == 0 || (kOne && src->IsList()) || ex.limits_.MemoryBytes - ex.memory_ < 16 * n)) {
      return false;
    }
    ex.memory_ += 16 * n;
    ex.fuel_ -= 1;
    // The caller's register lies below this frame's, so it is never src.
    Value& to = ex.stack_[(&f)[-1].base + static_cast<size_t>(f.retDst)];
    GcObject* old = to.IsHeap() ? to.AsObject() : nullptr;
    if constexpr (kOne) {
      to.CopyScalarOverScalar(*src);  // the reference moves with the bits
      src->ClearScalar();
    } else {
      to.ClearScalar();
    }
    if (old) Release(old);
    // b is within the registers of the function whose step this is, the
    // frame's own.
    ClearRegisters<true, true>(f, static_cast<size_t>(ret.b));
    ex.Free(f.registerBytes);
    const size_t mark = f.transientMark;
    const uint32_t argBase = f.argFloor;
    ex.frames_.pop_back();
    TrimTransients(mark);
    ReleaseArgs(argBase);
    ex.depth_ -= 1;
    return true;
  }
  static bool ShortReturn(const Execution::Frame& f) { return f.closureBorrowed && !f.retMulti && !f.proto->mayBox; }
  template <bool kOne>
  __attribute__((noinline)) bool ReturnGeneral(const Ins& ret, Value* R, const int32_t* argPool) {
    Execution& ex = ex_;
    Execution::Frame& f = ex.frames_.back();
    constexpr int32_t n = kOne ? 1 : 0;
    Value* src = kOne ? &R[argPool[ret.c]] : nullptr;
    if (UNLIKELY(f.retDst < 0 || ex.fuel_ == 0 || (kOne && src->IsList()) ||
                 ex.limits_.MemoryBytes - ex.memory_ < 16 * n)) {
      return false;
    }
    ex.memory_ += 16 * n;
    ex.fuel_ -= 1;
    const auto inUse = static_cast<size_t>(ret.b);
    if (LIKELY(!f.retMulti)) {
      // The value goes straight into the caller's register, below this
      // frame's: the frame ends after, with nothing held across its end.
      const size_t slot = (&f)[-1].base + static_cast<size_t>(f.retDst);
      Value& to = (f.retPlain || !ex.cells_[slot]) ? ex.stack_[slot] : ex.cells_[slot]->value;
      if constexpr (kOne) to = std::move(*src);
      else to = Value();
      PopAt<true>(inUse);
      return true;
    }
    Value v = kOne ? std::move(*src) : Value();
    const int32_t dst = f.retDst;
    PopAt<true>(inUse);
    ResumeWithList(ex.frames_.back(), dst, n == 1, std::move(v));
    return true;
  }

  // Back in a script caller that asked for all results of its callee,
  // which gave one value (or none): the list of it goes to register dst. A
  // `local x = f()` whose fused LIST, SELECT and locals' units and list
  // bytes are at hand takes the value straight into its locals instead.
  // The caller goes on at its pc + 1.
  __attribute__((noinline)) void ResumeWithList(Execution::Frame& caller, int32_t dst, bool one, Value v) {
    Execution& ex = ex_;
    Value* R = ex.stack_.data() + caller.base;
    const Ins* call = caller.pc;
    if (one && call->sub == Op::ListSelect && ResumeIntoList(caller, *call, R, v)) return;
    if (one && call->sub == Op::TailCall && ResumeIntoTailCall(*call, R, v)) return;
    if (one && (call->flags & kInsCallSelect)) {
      const Ins& list = call[1];
      const uint64_t units = 2 + static_cast<uint64_t>(list.b);
      if (ex.fuel_ >= units && ex.limits_.MultiValues >= 1 && ex.limits_.MemoryBytes - ex.memory_ >= 16) {
        ex.fuel_ -= units;
        ex.memory_ += 16;
        const Ins* sel = call + 2;
        R[sel[0].a] = std::move(v);
        if (list.b) R[sel[1].a] = R[sel[0].a];
        R[list.a] = Value::Phantom(1);
        R[call->a] = Value::Phantom(1);
        caller.pc += 2 + list.b;
        return;
      }
    }
    Cell* cell = ex.cells_[caller.base + static_cast<size_t>(dst)];
    Value& slot = cell ? cell->value : R[dst];
    if (slot.IsList() && slot.AsList()->refs == 1) {
      // The list the call left there the time before, which nothing else
      // holds (as in a loop): it takes the new value in place of a new
      // list. Lists are never seen by scripts, and its old values go as
      // its end would have let go of them.
      ValueVec& values = slot.AsList()->values;
      values.clear();
      if (one) values.push_back(std::move(v));
      return;
    }
    slot = ListOf(&v, &v + (one ? 1 : 0));
  }

  // A call marked as the whole argument list of the TAILCALL after it, as
  // in `return f(g(x))`, given one value: the value itself goes to the
  // call's register, where the list of it would go. When f is a closure of
  // this execution, the tail call reads that register only to copy its
  // values out, which are the same, and clears it before anything else
  // looks. The one allocation in between, of the tail call's own list of
  // one value, must not collect (it would count a list that is not there):
  // the registers g's frame has just given back leave room for it, and the
  // room is tested here all the same, so that no change to the return
  // roads can break that unseen. False, having done nothing, otherwise.
  bool ResumeIntoTailCall(const Ins& call, Value* R, Value& v) {
    Execution& ex = ex_;
    const Value& f = R[(&call)[1].b];
    if (!f.IsClosure() || f.AsClosure()->owner != &ex || !f.AsClosure()->proto) return false;
    if (ex.limits_.MemoryBytes - ex.memory_ < 16) return false;
    R[call.a] = std::move(v);
    return true;
  }

  // A call marked as the last value of the fused LIST SELECT after it,
  // given one value: the LIST of the other values and v, its SELECTs and
  // the locals they feed, as that step runs them, when their units and the
  // list's bytes are at hand and no other value is a list. False, having
  // done nothing, otherwise.
  bool ResumeIntoList(Execution::Frame& caller, const Ins& call, Value* R, Value& v) {
    Execution& ex = ex_;
    const Ins& list = (&call)[1];
    const int32_t n = list.d;
    const int32_t tails = list.b;
    const int32_t* args = caller.proto->argPool.data() + list.c;
    const uint64_t units = 1 + static_cast<uint64_t>(n + tails);
    if (ex.fuel_ < units || ex.limits_.MultiValues < n || ex.limits_.MemoryBytes - ex.memory_ < 16 * n) return false;
    for (int32_t j = 0; j + 1 < n; ++j) {
      if (R[args[j]].IsList()) return false;
    }
    ex.fuel_ -= units;
    ex.memory_ += 16 * n;
    const Ins* sel = &call + 2;
    if (n == 2 && tails <= 2) {
      // `local a, b = f(), g()`: the same writes in the same order, with
      // no loops.
      R[sel[0].a] = R[args[0]];
      R[sel[1].a] = std::move(v);
      if (tails > 0) R[sel[2].a] = R[sel[0].a];
      if (tails > 1) R[sel[3].a] = R[sel[1].a];
    } else {
      for (int32_t j = 0; j + 1 < n; ++j) R[sel[j].a] = R[args[j]];
      R[sel[n - 1].a] = std::move(v);
      for (int32_t j = 0; j < tails; ++j) R[sel[n + j].a] = R[sel[j].a];
    }
    R[list.a] = Value::Phantom(n);
    R[call.a] = Value::Phantom(1);
    caller.pc += 1 + n + tails;
    return true;
  }

  // The argument list of a call to a host function, as Expand makes it,
  // in the list kept for the current depth of such calls: a call makes and
  // destroys no list of its own. The list stands among the transient roots
  // as a new one would, until the step's end. EndHostArgs empties it once
  // the call returns or fails; its values go a moment before the step's
  // end would have let go of them, and nothing can collect in between.
  base::Result<Value> HostArgs(const Value* R, Cell* const* C, const int32_t* regs, int32_t n, bool slow) {
    Execution& ex = ex_;
    ValueVec& lists = ex.hostArgLists_;
    if (ex.hostCallDepth_ == lists.size()) lists.push_back(Value::Object(Kind::List, NewList()));
    auto r = Expand(R, C, regs, n, slow, lists[ex.hostCallDepth_].AsList());
    if (r) ex.hostCallDepth_ += 1;
    return r;
  }
  void EndHostArgs(const Value& args) {
    Execution& ex = ex_;
    ex.hostCallDepth_ -= 1;
    // A lone value list in the last place serves as the whole list (see
    // Expand): that one is the register's, and stays as it is.
    ValueList* kept = ex.hostArgLists_[ex.hostCallDepth_].AsList();
    if (args.AsList() == kept) kept->values.clear();
  }

  base::Result<ValueVec> Run(size_t entry);

 private:
  // A new integer key stored as the generic road would store it, when the
  // fuel covers its two units and the border steps and the entry's bytes
  // fit: then that road would charge and allocate without a check or a
  // collection. False, having done nothing, otherwise. Out of line: the
  // loop's fast roads stay small.
  __attribute__((noinline)) bool InsertInteger(Table* t, const TableKey& k, const Value& key, const Value& val) {
    Execution& ex = ex_;
    if (t->count() >= ex.limits_.TableEntries || ex.limits_.MemoryBytes - ex.memory_ < 32) return false;
    if (LIKELY(t->AppendsInPlace(k))) {
      // Nothing lies above an appended key: its border step is the only one.
      uint64_t units = 2u + t->AppendMovesBorder();
      if (ex.fuel_ <= units) return false;
      ex.fuel_ -= units;
      ex.memory_ += 32;
      t->AppendInPlace(key, val);
      return true;
    }
    uint64_t units = 2 + static_cast<uint64_t>(t->GrowthSteps(k));
    if (ex.fuel_ <= units) return false;
    ex.fuel_ -= units;
    ex.memory_ += 32;
    t->Insert(k, key, val);
    return true;
  }

  // A string key k absent from t, whose metatable is set, read as
  // ScriptIndex reads it when every __index on the way is a table: each hop
  // charges the key's units (perHop) and each metatable consulted one more.
  // found gets the value, or nullptr when the chain ends without it. Returns
  // the units of the whole read, or 0 when the generic road must run it
  // (a function or an invalid hook, the hop limit, or fuel that would not
  // cover every unit after the loads' own, so that a read stopped by the
  // budget stops where the generic road stops).
  // With hints, each hop's table is read through FindStringHinted (hint)
  // and so is each metatable's "__index" (indexHint).
  LUA_INLINE uint64_t IndexChain(const Table* t, const TableKey& k, uint64_t perHop, uint64_t loads,
                                 uint64_t credit, const Value*& found, uint32_t* hint = nullptr,
                                 uint32_t* indexHint = nullptr) {
    Execution& ex = ex_;
    if (UNLIKELY(ex.indexKey_.IsNil())) return 0;
    const TableKey index{Kind::String, reinterpret_cast<uint64_t>(ex.indexKey_.AsString())};
    uint64_t units = perHop;
    for (int hops = 0;; ++hops) {
      const Table* mt = t->metatable;
      if (!mt) break;
      if (hops > 7) return 0;
      units += 1;
      const Value* h = indexHint ? mt->FindStringHinted(index, *indexHint) : mt->Find(index);
      if (!h) break;
      if (!h->IsTable()) return 0;
      t = h->AsTable();
      units += perHop;
      found = hint ? t->FindStringHinted(k, *hint) : t->Find(k);
      if (found) break;
    }
    const uint64_t fromFuel = units + (loads > credit ? loads - credit : 0);
    return ex.fuel_ > fromFuel ? units : 0;
  }

  // The same for a new string key of a table that is no metatable, as a
  // table constructor's fields or an object's are stored: ScriptSet's and
  // Set's units (the key's units each), one more for the look at the
  // metatable's "__newindex" when there is a metatable (and no such hook),
  // and the entry's bytes, with no border step.
  __attribute__((noinline)) bool InsertString(Table* t, TableKey k, const Value& key, const Value& val) {
    Execution& ex = ex_;
    if (t->count() >= ex.limits_.TableEntries || ex.limits_.MemoryBytes - ex.memory_ < 32) return false;
    uint64_t units = 2 * (key.AsString()->size() / 16 + 1);
    if (const Table* mt = t->metatable) {
      static_assert(std::string_view("__newindex").size() / 16 + 1 == 1);
      if (ex.newindexKey_.IsNil()) return false;
      if (mt->Find(TableKey{Kind::String, reinterpret_cast<uint64_t>(ex.newindexKey_.AsString())})) return false;
      units += 1;
    }
    if (ex.fuel_ <= units) return false;
    ex.fuel_ -= units;
    ex.memory_ += 32;
    if (LIKELY(t->AppendsStringInPlace(k, key))) {
      t->AppendStringInPlace(k, key, val);
    } else {
      t->Insert(k, key, val);
    }
    return true;
  }

  // A swap's bytes and units, taken at once when all are at hand: the
  // parts' own units from the prepaid credit, the charges of the GETs and
  // SETs from the fuel, so the steps after the swap keep theirs. False,
  // having taken nothing, when any is short.
  bool PaySwap(uint64_t& credit) {
    Execution& ex = ex_;
    constexpr uint64_t kCharges = 2 * 1 + 2 * 2;
    if (ex.limits_.MultiValues < 2 || ex.limits_.MemoryBytes - ex.memory_ < 32) return false;
    const uint64_t parts = kSwapLength - 1;
    const uint64_t fromFuel = (credit >= parts ? 0 : parts - credit) + kCharges;
    if (ex.fuel_ <= fromFuel) return false;
    ex.fuel_ -= fromFuel;
    credit = credit >= parts ? credit - parts : 0;
    ex.memory_ += 32;
    return true;
  }

  static unsigned KindBits(const Value& v) { return static_cast<unsigned>(v.kind()); }
  // Whether a swap's registers hold already, as far as anything can tell,
  // what its parts would leave there when the values it reads are plain:
  // each table's register its table, the list's the stand-in for two, and
  // every other register (the keys, the values read and their selections)
  // a plain value. Those others are read by the parts alone (so marked at
  // decode), and to the collector one plain value is as another: the
  // parts' writes of plain values over them may be left out.
  LUA_INLINE static bool ScratchSettled(const Ins* swap, const Value* R, const Value& t1, const Value& t2,
                                        const Value& t3, const Value& t4) {
    auto kind = [&](size_t k) { return KindBits(R[swap[k].a]); };
    return R[swap[0].a].SameBits(t1) && R[swap[2].a].SameBits(t2) && R[swap[4].a].SameBits(t3) &&
           R[swap[7].a].SameBits(t4) && R[swap[10].a].SameBits(Value::Phantom(2)) &&
           IsPlainScalarKind(kind(1) | kind(3) | kind(5) | kind(6) | kind(8) | kind(9) | kind(11) | kind(12));
  }

  // `t[i], u[j] = v[k], w[l]` (the SwapElements step at swap) over integer
  // keys, read from tables without metatable and written where the keys
  // are present, with values that are not nil, when the list's modeled
  // bytes and every unit of the fifteen parts (an index charge for each
  // GET, two for each SET) are at hand: then nothing on the way could
  // fail, call out or collect, and the parts' writes are made here in
  // their order. Returns the credit left, or -1, having done nothing, when
  // the parts must run one by one.
  __attribute__((noinline)) int64_t SwapElements(const Ins* swap, Value* R, const Proto* P, const Closure* self,
                                                 uint64_t credit) {
    Execution& ex = ex_;
    const int32_t* src = P->argPool.data() + swap->c;
    // No source is a string constant, so each is at hand.
    const int64_t bytes = ex.limits_.StringBytes;
    const bool registers = src[8] != 0;
    auto source = [&](int32_t e) -> const Value& {
      return registers ? R[e] : *FusedSource(e, R, P, self, bytes);
    };
    const Value &t1 = source(src[0]), &k1 = source(src[1]);
    const Value &t2 = source(src[2]), &k2 = source(src[3]);
    const Value &t3 = source(src[4]), &k3 = source(src[5]);
    const Value &t4 = source(src[6]), &k4 = source(src[7]);
    if (!(t3.IsTable() && k3.IsInteger() && t4.IsTable() && k4.IsInteger() && t1.IsTable() && k1.IsInteger() &&
          t2.IsTable() && k2.IsInteger())) {
      return -1;
    }
    if (t3.AsTable()->metatable || t4.AsTable()->metatable) return -1;
    Table* w1 = t1.AsTable();
    Table* w2 = t2.AsTable();
    if (w1->frozen || w1->owner != &ex || w2->frozen || w2->owner != &ex) return -1;
    const Value& v1 = t3.AsTable()->GetInteger(k3.AsInteger());
    const Value& v2 = t4.AsTable()->GetInteger(k4.AsInteger());
    Value* slot1 = w1->FindMutable(TableKey::OfInteger(k1.AsInteger()));
    Value* slot2 = w2->FindMutable(TableKey::OfInteger(k2.AsInteger()));
    if (v1.IsNil() || v2.IsNil() || !slot1 || !slot2) return -1;
    if (!PaySwap(credit)) return -1;
    if (src[10] != 0 && IsPlainScalarKind(KindBits(v1) | KindBits(v2)) && ScratchSettled(swap, R, t1, t2, t3, t4)) {
      // Both values are read before either store, which may be over one.
      const Value a = Value::Unowned(v1), b = Value::Unowned(v2);
      *slot1 = a;
      *slot2 = b;
      return static_cast<int64_t>(credit);
    }
    // The keys are integers: nothing to count as they are copied.
    LoadTable(R[swap[0].a], t1);
    R[swap[1].a].AssignFromScalar(k1);
    LoadTable(R[swap[2].a], t2);
    R[swap[3].a].AssignFromScalar(k2);
    LoadTable(R[swap[4].a], t3);
    R[swap[5].a].AssignFromScalar(k3);
    R[swap[6].a] = v1;
    LoadTable(R[swap[7].a], t4);
    R[swap[8].a].AssignFromScalar(k4);
    R[swap[9].a] = v2;
    R[swap[10].a] = Value::Phantom(2);
    R[swap[11].a] = R[swap[6].a];
    R[swap[12].a] = R[swap[9].a];
    // The slots stay where they are: storing over a present key moves
    // nothing, and the registers hold their own copies of the values.
    *slot1 = R[swap[11].a];
    *slot2 = R[swap[12].a];
    return static_cast<int64_t>(credit);
  }

  // What a plain swap `t[x], t[y] = t[y], t[x]` reads: the table, its two
  // integer keys and the places of both elements.
  struct SwapPlaces {
    const Value* table;
    const Value* x;
    const Value* y;
    Value* sx;
    Value* sy;
  };
  // The places when the table is this execution's own, has no metatable, is
  // not frozen and holds both keys; false when a swap must take its parts.
  LUA_INLINE bool FindSwapPlaces(const Ins* swap, Value* R, const Proto* P, const Closure* self, SwapPlaces& p) {
    Execution& ex = ex_;
    const int32_t* src = P->argPool.data() + swap->c;
    const bool registers = src[8] != 0;
    const int64_t bytes = ex.limits_.StringBytes;
    auto source = [&](int32_t e) -> const Value& {
      return registers ? R[e] : *FusedSource(e, R, P, self, bytes);
    };
    const Value& tv = source(src[0]);
    const Value& x = source(src[1]);
    const Value& y = source(src[3]);
    if (!(tv.IsTable() && x.IsInteger() && y.IsInteger())) return false;
    Table* t = tv.AsTable();
    if (t->metatable || t->frozen || t->owner != &ex) return false;
    p = {&tv, &x, &y, t->FindMutable(TableKey::OfInteger(x.AsInteger())),
         t->FindMutable(TableKey::OfInteger(y.AsInteger()))};
    return p.sx && p.sy;
  }

  // The plain swap `t[x], t[y] = t[y], t[x]` (SwapElements with its
  // sources so marked), where FindSwapPlaces finds them: the table read once,
  // each element found once, and the two traded in place, which is what
  // the two SETs leave (x == y included).
  __attribute__((noinline)) int64_t SwapCrossed(const Ins* swap, Value* R, const Proto* P, const Closure* self,
                                                uint64_t credit) {
    const int32_t* src = P->argPool.data() + swap->c;
    SwapPlaces p;
    if (!FindSwapPlaces(swap, R, P, self, p)) return -1;
    const Value& tv = *p.table;
    const Value& x = *p.x;
    const Value& y = *p.y;
    Value* sx = p.sx;
    Value* sy = p.sy;
    if (!PaySwap(credit)) return -1;
    if (src[10] != 0 && IsPlainScalarKind(KindBits(*sx) | KindBits(*sy)) && ScratchSettled(swap, R, tv, tv, tv, tv)) {
      std::swap(*sx, *sy);
      return static_cast<int64_t>(credit);
    }
    // The registers as the parts leave them: the table four times, the
    // keys, the two values read (t[y], then t[x]), the list and its two
    // selections.
    LoadTable(R[swap[0].a], tv);
    R[swap[1].a].AssignFromScalar(x);
    LoadTable(R[swap[2].a], tv);
    R[swap[3].a].AssignFromScalar(y);
    LoadTable(R[swap[4].a], tv);
    R[swap[5].a].AssignFromScalar(y);
    R[swap[6].a] = *sy;
    LoadTable(R[swap[7].a], tv);
    R[swap[8].a].AssignFromScalar(x);
    R[swap[9].a] = *sx;
    R[swap[10].a].AssignFromScalar(Value::Phantom(2));
    R[swap[11].a] = R[swap[6].a];
    R[swap[12].a] = R[swap[9].a];
    // Both values are held by registers too, so trading them frees nothing.
    std::swap(*sx, *sy);
    return static_cast<int64_t>(credit);
  }

  // What SwapCrossedClean returns when it has done nothing: the parts are
  // to run one by one (the form stays clean), or the step is to turn back.
  static constexpr int64_t kSwapByParts = -1;
  static constexpr int64_t kSwapTurnBack = -2;

  // The plain swap in its clean form (see proto.h), when the table has no
  // metatable and both elements are present and plain: with the units and
  // bytes at hand, the two are traded in place and of the parts' registers
  // only the tables' and the list's are written, as the parts would write
  // them, when they do not hold the table and the stand-in for two yet.
  // Short of units or room the parts run one by one: under these
  // conditions they write the table, plain values and the list (or its
  // stand-in), which keeps the form clean.
  __attribute__((noinline)) int64_t SwapCrossedClean(const Ins* swap, Value* R, const Proto* P,
                                                     const Closure* self, uint64_t credit) {
    SwapPlaces p;
    if (!FindSwapPlaces(swap, R, P, self, p)) return kSwapTurnBack;
    const Value& tv = *p.table;
    Value* sx = p.sx;
    Value* sy = p.sy;
    if (!IsPlainScalarKind(KindBits(*sx) | KindBits(*sy))) return kSwapTurnBack;
    if (!PaySwap(credit)) return kSwapByParts;
    if (UNLIKELY(!R[swap[0].a].SameBits(tv))) {
      LoadTable(R[swap[0].a], tv);
      LoadTable(R[swap[2].a], tv);
      LoadTable(R[swap[4].a], tv);
      LoadTable(R[swap[7].a], tv);
    }
    // The collector counts the stand-in as the list it stands for.
    Value& list = R[swap[10].a];
    if (UNLIKELY(!list.SameBits(Value::Phantom(2)))) list = Value::Phantom(2);
    const Value a = Value::Unowned(*sx);
    sx->CopyScalarOverScalar(*sy);
    sy->CopyScalarOverScalar(a);
    return static_cast<int64_t>(credit);
  }

  Execution& ex_;
  Value handoff_;  // the one value a callee returns to a `local x = f()` call
};

base::Result<ValueVec> Execution::RunFrame(const Value& closure, std::span<const Value> args) {
  if (nativeReentry_ >= kMaxReentry) {
    return std::unexpected(Failure(kind::CallDepthExceeded, "script call depth exceeded"));
  }
  ++nativeReentry_;
  struct Guard {
    int64_t& n;
    ~Guard() { --n; }
  } guard{nativeReentry_};
  Interpreter in(*this);
  size_t entry = frames_.size();
  auto argBase = argTop_;
  Value* slots = in.ReserveArgs(args.size());
  for (size_t i = 0; i < args.size(); ++i) slots[i] = args[i];
  argTop_ += static_cast<uint32_t>(args.size());
  if (auto st = in.Push(closure, argBase, static_cast<uint32_t>(args.size()), false, -1, false); !st) {
    return std::unexpected(NormalizeError(st.error()));
  }
  return in.Run(entry);
}


// Global common subexpression elimination hoists loads across the steps of
// the computed-goto loop and keeps them live in every step, which pushes the
// loop's own registers (R, pc, the credit) out to the stack.
__attribute__((optimize("no-gcse"))) base::Result<ValueVec> Interpreter::Run(size_t entry) {
  Execution& ex = ex_;
  Execution::Frame* fr;
  const Proto* P;
  const Ins* code;
  Value* R;
  Cell** C;
  // The instruction being run. The frame's pc is written from it only
  // where something may read it: before a call out or a failure.
  const Ins* ip;
  std::optional<base::Error> err;  // made only on failure: an error allocates
  ValueVec results = std::move(ex.spareResults_);
  // Units already charged for the instructions after the current one in its
  // stretch. Steps that leave their fast road give them back first (SPILL),
  // so every call out sees the budget, the pc and the fuel of a plain run.
  uint64_t credit = 0;
  // The value a short circuit branched on: its truth and two registers
  // known to hold it (see short_circuit).
  bool scTruth = false;
  int32_t scHeld[2] = {-1, -1};

#define RELOAD()                                \
  do {                                          \
    fr = &ex.frames_.back();                    \
    P = fr->proto;                              \
    code = P->code.data();                      \
    R = ex.stack_.data() + fr->base;            \
    C = ex.cells_.data() + fr->base;            \
  } while (0)
// After a frame is popped: back in the caller, the result goes to the
// register its call named and the caller goes on after the call.
#define RESUME_CALLER(dst, out)                         \
  do {                                                  \
    RELOAD();                                           \
    ip = fr->pc;                                        \
    if (C[dst]) C[dst]->value = std::move(out);         \
    else R[dst] = std::move(out);                       \
    ++ip;                                               \
    goto dispatch;                                      \
  } while (0)
#define REFRESH()                         \
  do {                                    \
    fr = &ex.frames_.back();              \
    R = ex.stack_.data() + fr->base;      \
    C = ex.cells_.data() + fr->base;      \
  } while (0)
#define SLOW (in.flags & kInsSlow)
#define RD(r) ((SLOW && C[r]) ? C[r]->value : R[r])
#define WR(r, v)                             \
  do {                                       \
    if (SLOW && C[r]) C[r]->value = (v);     \
    else R[r] = (v);                         \
  } while (0)
#define FAIL(e)        \
  do {                 \
    err = (e);         \
    goto failed;       \
  } while (0)
#define CHECK_ST(expr)                       \
  do {                                       \
    auto _st = (expr);                       \
    if (UNLIKELY(!_st)) FAIL(_st.error());   \
  } while (0)
// Before anything that may fail, call out or make transient values: the
// frame's pc names this instruction and the prepaid units go back to the
// fuel, as if each instruction had been charged on its own.
#define SPILL()          \
  do {                   \
    fr->pc = ip;         \
    ex.fuel_ += credit;  \
    credit = 0;          \
  } while (0)
// A charge made inside a light step: from the fuel when it covers it (the
// units are the same whichever instruction they are counted against), else
// through the budget at this instruction.
#define CHARGE_IN(n)                              \
  do {                                            \
    uint64_t _n = (n);                            \
    if (LIKELY(ex.fuel_ > _n)) {                  \
      ex.fuel_ -= _n;                             \
    } else {                                      \
      SPILL();                                    \
      CHECK_ST(ex.Charge(_n));                    \
    }                                             \
  } while (0)
// Two charges of n in a row, as ScriptSet and Set make them: when the fuel
// covers both, each would be taken from it, so both go at once.
#define CHARGE_TWICE(n)                          \
  do {                                           \
    uint64_t _n2 = (n);                          \
    if (LIKELY(ex.fuel_ > 2 * _n2)) {            \
      ex.fuel_ -= 2 * _n2;                       \
    } else {                                     \
      CHARGE_IN(_n2);                            \
      CHARGE_IN(_n2);                            \
    }                                            \
  } while (0)
// The units of n further parts of a fused step: from the prepaid credit
// first, then from the fuel; jumps to bail when they are not at hand.
#define TAKE(n, bail)                                        \
  do {                                                       \
    uint64_t _n = (n);                                       \
    if (credit >= _n) {                                      \
      credit -= _n;                                          \
    } else if (credit + ex.fuel_ >= _n) {                    \
      ex.fuel_ -= _n - credit;                               \
      credit = 0;                                            \
    } else {                                                 \
      goto bail;                                             \
    }                                                        \
  } while (0)

  RELOAD();
  ip = fr->pc;

  static void* const kLabels[] = {
      &&L_LoadK, &&L_LoadKString, &&L_GetGlobal, &&L_Call, &&L_Return, &&L_Move,
      &&L_Neg, &&L_Not, &&L_Len,
      &&L_Add, &&L_Sub, &&L_Mul, &&L_Div, &&L_Mod, &&L_Pow, &&L_IDiv, &&L_Concat,
      &&L_Eq, &&L_Ne, &&L_Lt, &&L_Gt, &&L_Le, &&L_Ge, &&L_BadBinary, &&L_BadUnary,
      &&L_Jmp, &&L_JmpIfNot, &&L_JmpIf, &&L_NewTable, &&L_Get, &&L_Set, &&L_NewLocal, &&L_Closure,
      &&L_GetUpval, &&L_SetUpval, &&L_Varargs, &&L_List, &&L_Select, &&L_TailCall,
      &&L_ForPrep, &&L_ForTest, &&L_ForStep, &&L_SetGlobal, &&L_SetList, &&L_Nop, &&L_End,
      &&L_ForTestJmp, &&L_ForStepLoop, &&L_ListSelect,
      &&L_ListReturn, &&L_NotJmp, &&L_MoveGet, &&L_UpvalGet,
      &&L_MoveSet, &&L_ArithKeyGet,
      &&L_FusedAdd, &&L_FusedSub, &&L_FusedMul, &&L_FusedDiv, &&L_FusedMod, &&L_FusedIDiv,
      &&L_FusedEq, &&L_FusedNe, &&L_FusedLt, &&L_FusedGt, &&L_FusedLe, &&L_FusedGe,
      &&L_LoadAdd, &&L_LoadSub, &&L_LoadMul, &&L_LoadDiv, &&L_LoadMod, &&L_LoadIDiv,
      &&L_LoadsAdd, &&L_LoadsSub, &&L_LoadsMul, &&L_LoadsDiv, &&L_LoadsMod, &&L_LoadsIDiv,
      &&L_EqJmp, &&L_NeJmp, &&L_LtJmp, &&L_GtJmp, &&L_LeJmp, &&L_GeJmp,
      &&L_LoadEqJmp, &&L_LoadNeJmp, &&L_LoadLtJmp, &&L_LoadGtJmp, &&L_LoadLeJmp, &&L_LoadGeJmp,
      &&L_LoadsEqJmp, &&L_LoadsNeJmp, &&L_LoadsLtJmp, &&L_LoadsGtJmp, &&L_LoadsLeJmp, &&L_LoadsGeJmp,
      &&L_RegAdd, &&L_RegSub, &&L_RegMul, &&L_RegDiv, &&L_RegMod, &&L_RegIDiv,
      &&L_PlainMove, &&L_PlainLoadK,
      &&L_ListForPrep,
      &&L_MoveBranch, &&L_NotMoveBranch, &&L_LoadKBranch,
      &&L_SwapElements, &&L_MoveGetField,
      &&L_MoveGetIndex, &&L_UpvalGetIndex,
      &&L_CleanLoadAdd, &&L_CleanLoadSub, &&L_CleanLoadMul, &&L_CleanLoadDiv, &&L_CleanLoadMod, &&L_CleanLoadIDiv,
      &&L_CleanLoadsAdd, &&L_CleanLoadsSub, &&L_CleanLoadsMul, &&L_CleanLoadsDiv, &&L_CleanLoadsMod,
      &&L_CleanLoadsIDiv,
      &&L_CleanRegAdd, &&L_CleanRegSub, &&L_CleanRegMul, &&L_CleanRegDiv, &&L_CleanRegMod, &&L_CleanRegIDiv,
      &&L_CleanEqJmp, &&L_CleanNeJmp, &&L_CleanLtJmp, &&L_CleanGtJmp, &&L_CleanLeJmp, &&L_CleanGeJmp,
      &&L_CleanLoadEqJmp, &&L_CleanLoadNeJmp, &&L_CleanLoadLtJmp, &&L_CleanLoadGtJmp, &&L_CleanLoadLeJmp,
      &&L_CleanLoadGeJmp,
      &&L_CleanLoadsEqJmp, &&L_CleanLoadsNeJmp, &&L_CleanLoadsLtJmp, &&L_CleanLoadsGtJmp, &&L_CleanLoadsLeJmp,
      &&L_CleanLoadsGeJmp,
      &&L_CleanMoveGetIndex, &&L_CleanUpvalGetIndex,
      &&L_CleanMoveGetIndexNot, &&L_CleanUpvalGetIndexNot,
      &&L_CleanMoveGetIndexK, &&L_CleanUpvalGetIndexK,
      &&L_MoveLoadName,
      &&L_EqIntKJmp, &&L_NeIntKJmp, &&L_LtIntKJmp, &&L_GtIntKJmp, &&L_LeIntKJmp, &&L_GeIntKJmp,
      &&L_EqFloatKJmp, &&L_NeFloatKJmp, &&L_LtFloatKJmp, &&L_GtFloatKJmp, &&L_LeFloatKJmp, &&L_GeFloatKJmp,
      &&L_SwapElements,  // CleanSwapCrossed
      &&L_UpvalArithSet,
      &&L_FieldUpdate, &&L_FieldUpdateNested,
  };
  static_assert(sizeof(kLabels) / sizeof(kLabels[0]) == static_cast<size_t>(Op::Count));

// The register base is read by nearly every step, but GCC's allocator
// weighs all cases of the loop alike and leaves it on the stack; asking
// for it in a register at each indirect jump keeps it there across the
// steps. It emits no instruction: the base is only read there, since an
// asm that also wrote it would have GCC copy it out to another register
// and back at every jump. Left out of sanitized builds, where it makes GCC
// take many minutes over this file.
#if defined(__GNUC__) && defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define HOLD_BASE() asm("" : : "r"(R))
#else
#define HOLD_BASE() (void)0
#endif
// Every step re-enters through one label with an ordinary goto: a computed
// goto out of a block would skip the destructors of its values.
#define DISPATCH() goto dispatch
#define NEXT() \
  do {         \
    ++ip;      \
    goto next; \
  } while (0)
// NEXT() with the prepaid road's dispatch copied into the step, so each
// hot step has an indirect jump of its own to predict. Only where no value
// with a destructor is in scope.
#define FAST_NEXT(k)                                \
  do {                                              \
    ip += (k);                                      \
    if (LIKELY(credit > 0)) {                       \
      --credit;                                     \
      HOLD_BASE();                                  \
      goto* kLabels[static_cast<int>(ip->op)];      \
    }                                               \
    goto dispatch;                                  \
  } while (0)
#define in (*ip)
// The BRANCH at ip, already charged, on a known truth value.
#define BRANCH_ON(truth)                                                  \
  do {                                                                    \
    const Ins& _br = *ip;                                                 \
    ip = ((_br.op == Op::JmpIf) == (truth)) ? code + _br.c : ip + 1;      \
    JUMP();                                                               \
  } while (0)
// Leaves the stretch for a jump target: unspent credit goes back first,
// and the target's stretch is charged as the dispatch would. A step that
// jumps made no transient value and the target's steps store the pc
// before anything that reads it, so the rest of the prologue is skipped.
#define JUMP()                                    \
  do {                                            \
    uint64_t _fuel = ex.fuel_ + credit;           \
    if (LIKELY(_fuel >= ip->run)) {               \
      ex.fuel_ = _fuel - ip->run;                 \
      credit = ip->run - 1u;                      \
      HOLD_BASE();                                \
      goto* kLabels[static_cast<int>(ip->op)];    \
    }                                             \
    ex.fuel_ = _fuel;                             \
    credit = 0;                                   \
    goto dispatch;                                \
  } while (0)

next:
  // Inside a prepaid stretch the previous step made no transient value and
  // needs no pc: only the charge is left, and it is already paid.
  if (LIKELY(credit > 0)) {
    --credit;
    HOLD_BASE();
    goto* kLabels[static_cast<int>(ip->op)];
  }
dispatch:
  if (UNLIKELY(ex.transient_.size() != fr->transientMark)) ex.transient_.resize(fr->transientMark);
  fr->pc = ip;
entered:  // a new frame's pc names its first step already
  if (LIKELY(ex.fuel_ >= ip->run)) {
    ex.fuel_ -= ip->run;
    credit = ip->run - 1u;
  } else if (ex.fuel_ > 0) {
    --ex.fuel_;
  } else {
    auto st = ex.ChargeSlow(1);
    if (UNLIKELY(!st)) {
      err = st.error();
      goto failed;
    }
  }
  HOLD_BASE();
  goto* kLabels[static_cast<int>(ip->op)];

L_LoadK:
  WR(in.a, P->constants[in.b]);
  FAST_NEXT(1);
L_LoadKString: {
  // String of the constant: charged and interned; the pooled copy is
  // remembered so a constant in a loop costs no pool lookup.
  const Value& cachedValue = P->stringCache[in.b];
  if (LIKELY(cachedValue.IsString() && cachedValue.AsString()->pooled())) {
    // The pooled copy has the constant's text, so its size is the one
    // charged and checked.
    const size_t size = cachedValue.AsString()->size();
    CHARGE_IN(size / 16);
    if (UNLIKELY(static_cast<int64_t>(size) > ex.limits_.StringBytes)) {
      SPILL();
      FAIL(ex.Failure(kind::StringLimitExceeded, "string byte limit exceeded"));
    }
    // Not added to the transient list: nothing collects between here and
    // the next step's trim, so no collection could ever meet it there. In
    // a loop the register holds this very string already.
    if (SLOW && C[in.a]) {
      C[in.a]->value = cachedValue;
    } else {
      LoadTable(R[in.a], cachedValue);
    }
    NEXT();
  }
  const Value& k = P->constants[in.b];
  SPILL();
  auto r = ex.String(k.Text());
  if (!r) FAIL(r.error());
  const_cast<Proto*>(P)->stringCache[in.b] = *r;
  WR(in.a, std::move(*r));
  NEXT();
}
L_GetGlobal: {
  Value* slot = P->globalSlots[in.b];
  if (LIKELY(slot != nullptr)) {
    WR(in.a, *slot);
    NEXT();
  }
  SPILL();
  auto r = ex.Resolve(P->names[in.b]);
  if (!r) FAIL(r.error());
  REFRESH();  // a host global may have run script code
  auto it = ex.globals_.find(P->names[in.b]);
  if (it != ex.globals_.end()) const_cast<Proto*>(P)->globalSlots[in.b] = &it->second;
  WR(in.a, std::move(*r));
  NEXT();
}
L_SetGlobal: {
  int32_t src = P->argPool[in.c];
  Value* slot = P->globalSlots[in.b];
  if (!slot) {
    auto [it, _] = ex.globals_.try_emplace(P->names[in.b]);
    slot = &it->second;
    const_cast<Proto*>(P)->globalSlots[in.b] = slot;
  }
  *slot = RD(src);
  NEXT();
}
L_Move:
  WR(in.a, RD(in.b));
  FAST_NEXT(1);
L_PlainMove:
  AssignRead(R[in.a], R[in.b]);
  FAST_NEXT(1);
L_PlainLoadK:
  AssignRead(R[in.a], P->constants[in.b]);
  FAST_NEXT(1);
L_NewLocal: {
  {
    Value v = RD(in.b);
    if (Cell* c = C[in.a]) {
      C[in.a] = nullptr;
      Release(c);
    }
    R[in.a] = std::move(v);
  }
  FAST_NEXT(1);
}
L_Neg: {
  const Value& v = RD(in.b);
  if (LIKELY(v.IsNumber())) {
    WR(in.a, Value::Number(-v.AsNumber()));
    FAST_NEXT(1);
  }
  SPILL();
  Value operand = v;
  auto r = ex.Unary(UnaryOp::Neg, operand);
  if (!r) FAIL(r.error());
  REFRESH();
  WR(in.a, std::move(*r));
  NEXT();
}
L_Not:
  WR(in.a, Value::Boolean(!Truth(RD(in.b))));
  FAST_NEXT(1);
L_Len: {
  // The length of a table (its border) or a string, which neither
  // charges nor consults a metatable.
  const Value& v = RD(in.b);
  if (LIKELY(v.IsTable())) {
    WR(in.a, Value::Integer(v.AsTable()->length()));
    FAST_NEXT(1);
  }
  if (v.IsString()) {
    WR(in.a, Value::Integer(static_cast<int64_t>(v.AsString()->size())));
    FAST_NEXT(1);
  }
  SPILL();
  Value operand = v;
  auto r = ex.Unary(UnaryOp::Len, operand);
  if (!r) FAIL(r.error());
  WR(in.a, std::move(*r));
  NEXT();
}

// The operators' road for every other operand: the generic operation with
// its metatables, charges and errors, after the prepaid units are given back.
#define BINARY_SLOW_ROAD(OPENUM, X, Y)            \
  do {                                            \
    SPILL();                                      \
    Value xa = (X), ya = (Y);                     \
    auto r = ex.Binary(BinaryOp::OPENUM, xa, ya); \
    if (!r) FAIL(r.error());                      \
    REFRESH();                                    \
    WR(in.a, std::move(*r));                      \
    NEXT();                                       \
  } while (0)

#define ARITH(NAME, OPENUM, INTEXPR, FLTEXPR)                                   \
  L_##NAME: {                                                                   \
    const Value& x = RD(in.c);                                                  \
    const Value& y = RD(in.d);                                                  \
    if (LIKELY(x.IsInteger() && y.IsInteger())) {                               \
      int64_t res;                                                              \
      if (LIKELY(!INTEXPR)) {                                                   \
        WR(in.a, Value::Integer(res));                                          \
        FAST_NEXT(1);                                                           \
      }                                                                         \
    } else if (x.IsNumeric() && y.IsNumeric()) {                                \
      /* at least one float: the sum is a float, as in Arith */                 \
      double p = x.ToDouble(), q = y.ToDouble();                                \
      WR(in.a, Value::Number(FLTEXPR));                                         \
      FAST_NEXT(1);                                                             \
    }                                                                           \
    BINARY_SLOW_ROAD(OPENUM, x, y);                                          \
  }
  ARITH(Add, Add, __builtin_add_overflow(x.AsInteger(), y.AsInteger(), &res), p + q)
  ARITH(Sub, Sub, __builtin_sub_overflow(x.AsInteger(), y.AsInteger(), &res), p - q)
  ARITH(Mul, Mul, __builtin_mul_overflow(x.AsInteger(), y.AsInteger(), &res), p * q)
#undef ARITH

#define GENERIC_BINARY(NAME, OPENUM)            \
  L_##NAME: {                                   \
    BINARY_SLOW_ROAD(OPENUM, RD(in.c), RD(in.d));                            \
  }
  GENERIC_BINARY(Pow, Pow)
#undef GENERIC_BINARY
L_Concat: {
  // Strings and numbers have no operator of their own: the join is made
  // straight away. It needs no transient root, since nothing collects
  // between its making and its register.
  const Value& x = RD(in.c);
  const Value& y = RD(in.d);
  if (LIKELY(IsJoinable(x) && IsJoinable(y) && ex.fuse_)) {
    SPILL();
    auto r = ex.ConcatPlain(x, y);
    if (!r) FAIL(r.error());
    // A join made in a loop most often replaces the one its step made the
    // time before, which nothing else took: the pool is told, so that the
    // string goes bare soon (see StringPool::NoteDead) rather than at the
    // pool's next growth, and a loop of joins does not pile up dead
    // strings in between.
    StringObject* replaced = nullptr;
    if (!(SLOW && C[in.a]) && R[in.a].IsString() && R[in.a].AsString()->refs == 2 && R[in.a].AsString()->pooled()) {
      replaced = R[in.a].AsString();
    }
    WR(in.a, std::move(*r));
    if (replaced) ex.pool_.NoteDead(replaced);
    NEXT();
  }
  BINARY_SLOW_ROAD(Concat, x, y);
}
// Numeric operands take no charge and no nominal operator, so Arith alone
// decides; it is called directly to skip the generic operand tests.
#define NUMERIC_BINARY(NAME, OPENUM)                                        \
  L_##NAME: {                                                               \
    SPILL();                                                                \
    const Value& x = RD(in.c);                                              \
    const Value& y = RD(in.d);                                              \
    if (LIKELY(x.IsNumeric() && y.IsNumeric())) {                           \
      auto r = ex.Arith(BinaryOp::OPENUM, x, y);                            \
      if (!r) FAIL(r.error());                                              \
      WR(in.a, std::move(*r));                                              \
      NEXT();                                                               \
    }                                                                       \
    BINARY_SLOW_ROAD(OPENUM, x, y);                                          \
  }
  NUMERIC_BINARY(Mod, Mod)
  NUMERIC_BINARY(IDiv, IDiv)
#undef NUMERIC_BINARY
// Equality of anything but strings (charged, compared canonically) and
// nominal tables (their own operator) is raw equality.
#define EQUALITY(NAME, OPENUM, SAME)                                        \
  L_##NAME: {                                                               \
    const Value& x = RD(in.c);                                              \
    const Value& y = RD(in.d);                                              \
    if (LIKELY(!x.IsString() && !y.IsString() && !IsNominalTable(x) && !IsNominalTable(y))) { \
      WR(in.a, Value::Boolean(EqualValues(x, y) == SAME));                  \
      NEXT();                                                               \
    }                                                                       \
    BINARY_SLOW_ROAD(OPENUM, x, y);                                          \
  }
  EQUALITY(Eq, Eq, true)
  EQUALITY(Ne, Ne, false)
#undef EQUALITY
L_Div: {
  const Value& x = RD(in.c);
  const Value& y = RD(in.d);
  if (LIKELY(x.IsNumeric() && y.IsNumeric())) {
    WR(in.a, Value::Number(x.ToDouble() / y.ToDouble()));
    FAST_NEXT(1);
  }
  BINARY_SLOW_ROAD(Div, x, y);
}
#define COMPARE(NAME, OPENUM, CMP)                                          \
  L_##NAME: {                                                               \
    const Value& x = RD(in.c);                                              \
    const Value& y = RD(in.d);                                              \
    if (LIKELY(x.IsInteger() && y.IsInteger())) {                           \
      int64_t p = x.AsInteger(), q = y.AsInteger();                         \
      WR(in.a, Value::Boolean(CMP));                                        \
      FAST_NEXT(1);                                                         \
    }                                                                       \
    if (x.IsNumeric() && y.IsNumeric()) {                                   \
      double p = x.ToDouble(), q = y.ToDouble();                            \
      WR(in.a, Value::Boolean(CMP));                                        \
      FAST_NEXT(1);                                                         \
    }                                                                       \
    if (x.IsString() && y.IsString() && ex.fuse_) {                         \
      /* bytewise, charged as the generic road charges two strings */       \
      const StringObject* sx = x.AsString();                                \
      const StringObject* sy = y.AsString();                                \
      CHARGE_IN(1 + (sx->size() + sy->size()) / 16);                        \
      int p = sx->Compare(*sy), q = 0;                                      \
      WR(in.a, Value::Boolean(CMP));                                        \
      NEXT();                                                               \
    }                                                                       \
    BINARY_SLOW_ROAD(OPENUM, x, y);                                          \
  }
  COMPARE(Lt, Lt, p < q)
  COMPARE(Gt, Gt, p > q)
  COMPARE(Le, Le, p <= q)
  COMPARE(Ge, Ge, p >= q)
#undef COMPARE
L_BadBinary:
  SPILL();
  FAIL(ex.Failure(kind::TypeMismatch, "numeric operands required"));
L_BadUnary:
  SPILL();
  FAIL(ex.Failure(kind::TypeMismatch, "invalid unary operand"));

L_Jmp:
  ip = code + in.c;
  JUMP();
L_JmpIfNot:
  if (!Truth(RD(in.b))) {
    ip = code + in.c;
    JUMP();
  }
  NEXT();
L_JmpIf:
  if (Truth(RD(in.b))) {
    ip = code + in.c;
    JUMP();
  }
  NEXT();

L_NewTable: {
  // Not a transient root: it goes into its register before anything could
  // collect, and the next dispatch would trim it anyway.
  if (Table* t = ex.NewTableUnrooted(); LIKELY(t != nullptr)) {
    Value& dst = (SLOW && C[in.a]) ? C[in.a]->value : R[in.a];
    dst.SetObject(Kind::Table, t);
    NEXT();
  }
  SPILL();
  auto r = ex.NewTable();
  if (!r) FAIL(r.error());
  WR(in.a, std::move(*r));
  NEXT();
}
L_Get: {
  const int32_t* regs = P->argPool.data() + in.c;
  const Value& obj = RD(regs[0]);
  const Value& key = RD(regs[1]);
  if (LIKELY(obj.IsTable() && obj.AsTable()->metatable == nullptr && key.IsInteger())) {
    // A raw read under an integer key: the one unit Index charges.
    CHARGE_IN(1);
    const Value* found = obj.AsTable()->Find(TableKey::OfInteger(key.AsInteger()));
    WR(in.a, found ? *found : Value());
    NEXT();
  }
  if (obj.IsTable() && key.IsString() && key.AsString()->KnownCanonical() && ex.fuse_) {
    // A string key whose canonical twin is known: found, or absent from a
    // table without a metatable, it costs what Index charges; found up a
    // chain of __index tables, what each hop of ScriptIndex charges.
    const Table* t = obj.AsTable();
    StringObject* s = key.AsString();
    const TableKey k{Kind::String, reinterpret_cast<uint64_t>(s->KnownCanonical())};
    const Value* found = t->Find(k);
    uint64_t units = s->size() / 16 + 1;
    if (!found && t->metatable) units = IndexChain(t, k, units, 0, credit, found);
    if (units > 0) {
      CHARGE_IN(units);
      WR(in.a, found ? *found : Value());
      NEXT();
    }
  }
  goto get_by_index;
}
get_by_index: __attribute__((cold));
  {
  // The GET's generic road: metatables, hooks, other kinds and errors.
  const int32_t* regs = P->argPool.data() + in.c;
  SPILL();
  Value objc = RD(regs[0]), keyc = RD(regs[1]);
  auto r = ex.ScriptIndex(objc, keyc);
  if (!r) FAIL(r.error());
  REFRESH();
  WR(in.a, std::move(*r));
  NEXT();
}
// Overwriting a present integer key of a table of this execution: the two
// units ScriptSet and Set charge, then the store itself; then `done`. A
// metatable changes nothing here, since __newindex is asked only for absent
// keys. A new integer key of a plain table is added the same way when
// nothing on the generic road could fail, check the clock or collect. The same for a
// present string key with a known canonical twin, where a metatable itself
// takes the generic road (its keys are checked), and such a new key of a
// table without a "__newindex" hook when nothing could fail or collect
// there. Anything else falls
// through to the generic road. Tests turn it off with the fused forms to
// compare the two roads.
#define SET_FAST(OBJ, KEY, VAL, done)                                                                      \
  do {                                                                                                      \
    const Value& _obj = (OBJ);                                                                              \
    const Value& _key = (KEY);                                                                              \
    const Value& _val = (VAL);                                                                              \
    if (LIKELY(_obj.IsTable() && _key.IsInteger() && !_val.IsNil() && ex.fuse_)) {                         \
      Table* _t = _obj.AsTable();                                                                           \
      if (!_t->frozen && _t->owner == &ex) {                                                                \
        TableKey _k = TableKey::OfInteger(_key.AsInteger());                                                \
        if (Value* _slot = _t->FindMutable(_k)) {                                                           \
          CHARGE_TWICE(1);                                                                                  \
          AssignRead(*_slot, _val);                                                                         \
          done;                                                                                             \
        }                                                                                                   \
        if (!_t->metatable && InsertInteger(_t, _k, _key, _val)) done;                                      \
      }                                                                                                     \
    } else if (StringObject* _c; _obj.IsTable() && _key.IsString() && (_c = _key.AsString()->KnownCanonical()) &&   \
               !_val.IsNil() && ex.fuse_) {                                                                 \
      Table* _t = _obj.AsTable();                                                                           \
      StringObject* _s = _key.AsString();                                                                   \
      if (!_t->frozen && !_t->isMetatable && _t->owner == &ex) {                                            \
        const TableKey _sk{Kind::String, reinterpret_cast<uint64_t>(_c)};                                   \
        if (Value* _slot = _t->FindStringHintedMutable(_sk, SetHint(*ip))) {                          \
          CHARGE_TWICE(_s->size() / 16 + 1);                                                                \
          AssignRead(*_slot, _val);                                                                         \
          done;                                                                                             \
        }                                                                                                   \
        if (InsertString(_t, _sk, _key, _val)) done;                                                        \
      }                                                                                                     \
    }                                                                                                       \
  } while (0)
L_Set: {
  const int32_t* regs = P->argPool.data() + in.c;
  SET_FAST(RD(regs[0]), RD(regs[1]), RD(regs[2]), NEXT());
  SPILL();
  Value objc = RD(regs[0]), keyc = RD(regs[1]), valc = RD(regs[2]);
  CHECK_ST(ex.ScriptSet(objc, keyc, valc));
  REFRESH();
  NEXT();
}
L_Closure: {
  SPILL();
  const Proto* child = P->children[in.b];
  auto* cl = NewClosure();
  Value v = Value::Object(Kind::Function, cl);
  ex.Track(cl);
  cl->proto = child;
  cl->owner = &ex;
  cl->upvalues.reserve(child->captures.size());
  for (const Capture& cap : child->captures) {
    if (cap.local) {
      Cell*& slot = C[cap.index];
      if (!slot) {
        CHECK_ST(ex.Allocate(32));
        auto* cell = NewCell();
        Retain(cell);
        ex.Track(cell);
        cell->value = std::move(R[cap.index]);
        R[cap.index] = Value();
        slot = cell;
      }
      Retain(slot);
      cl->upvalues.push_back(slot);
    } else {
      Cell* up = fr->closure.AsClosure()->upvalues[cap.index];
      Retain(up);
      cl->upvalues.push_back(up);
    }
  }
  CHECK_ST(ex.Allocate(64 + 16 * static_cast<int64_t>(child->captures.size())));
  WR(in.a, std::move(v));
  NEXT();
}
L_GetUpval: {
  const Value& up = fr->closure.AsClosure()->upvalues[in.b]->value;
  if (SLOW) {
    WR(in.a, up);
    NEXT();
  }
  // A register that holds no reference (a new frame's, or a number's)
  // has nothing to let go; one that does holds, in a loop, the same table
  // or function on every pass after the first (see LoadTable).
  Value& dst = R[in.a];
  if (LIKELY(!dst.IsHeap())) {
    dst.AssignOverScalar(up);
  } else {
    LoadTable(dst, up);
  }
  NEXT();
}
L_SetUpval:
  fr->closure.AsClosure()->upvalues[in.b]->value = RD(P->argPool[in.c]);
  NEXT();
L_UpvalArithSet: {
  // The parts' writes as they make them: the upvalue's copy, the load, the
  // result, the list's stand-in and its selection, then the upvalue. The
  // fast case of numbers fails nowhere and the list is within every
  // limit, so once the parts' units and the list's bytes are at hand
  // nothing can stop them part way; short of either, the parts run one by
  // one this time. An integer and a float meet as two floats, as in the
  // shaped step.
  Value& up = fr->closure.AsClosure()->upvalues[in.b]->value;
  const Ins& ar = ip[1];
  const Value& loaded = ar.d >= 0 ? R[ar.d] : P->constants[-1 - ar.d];
  {
    Value result;
    bool fast = FastArith(ar.sub, up, loaded, result);
    if (!fast && up.IsNumeric() && loaded.IsNumeric() && !(up.IsInteger() && loaded.IsInteger())) {
      fast = FastArith(ar.sub, Value::Number(up.ToDouble()), Value::Number(loaded.ToDouble()), result);
    }
    if (UNLIKELY(!fast)) {
      const_cast<Ins&>(in).op = Op::GetUpval;
      goto L_GetUpval;
    }
    if (UNLIKELY(ex.limits_.MemoryBytes - ex.memory_ < 16)) goto L_GetUpval;
    TAKE(5, L_GetUpval);
    ex.memory_ += 16;
    R[in.a].AssignFromScalar(up);
    R[ar.a].AssignFromScalar(loaded);
    R[ip[2].a].AssignFromScalar(result);
    R[ip[3].a] = Value::Phantom(1);
    R[ip[4].a].AssignFromScalar(result);
    up.CopyScalarOverScalar(result);
  }
  FAST_NEXT(6);
}
L_Varargs: {
  const Value* args = ex.argStack_.data() + fr->argBase;
  size_t count = fr->argCount;
  size_t params = static_cast<size_t>(P->parameters);
  bool has = P->variadic && count > params;
  if (in.flags & kInsMulti) {
    WR(in.a, has ? ListOf(args + params, args + count) : ListOf(nullptr, nullptr));
  } else {
    WR(in.a, has ? args[params] : Value());
  }
  NEXT();
}
L_List: {
  SPILL();
  auto r = Expand(R, C, P->argPool.data() + in.c, in.d, SLOW);
  if (!r) FAIL(r.error());
  WR(in.a, std::move(*r));
  NEXT();
}
L_Select: {
  const Value& v = RD(in.b);
  if (v.IsList()) {
    const ValueVec& vals = v.AsList()->values;
    Value out = static_cast<size_t>(in.c) < vals.size() ? vals[in.c] : Value();
    WR(in.a, std::move(out));
  } else {
    Value out = in.c == 0 ? v : Value();
    WR(in.a, std::move(out));
  }
  NEXT();
}
L_Call: {
  SPILL();
  Execution::Frame* callee = nullptr;
  if (!(in.flags & kInsEnterDirect) || !(callee = EnterDirect(in, R, P->argPool.data(), fr))) goto call_general;
  fr = callee;
  P = fr->proto;
  code = P->code.data();
  R = ex.stack_.data() + fr->base;
  C = ex.cells_.data() + fr->base;
  ip = code;
  goto entered;  // a new frame's transient roots end at its mark
}
L_TailCall:
  SPILL();
call_general: {
  bool tail = in.op == Op::TailCall;
  {
    const Value& f = RD(in.b);
    if (LIKELY(f.IsClosure() && f.AsClosure()->owner == &ex && f.AsClosure()->proto)) {
      Value callee = f;
      if (!tail) {
        // A site a host function had turned from the direct entry calls
        // a closure again: it tries the entry again, as decoded.
        if (UNLIKELY(!(in.flags & kInsEnterDirect)) && !SLOW && ex.fuse_) {
          const_cast<Ins&>(in).flags |= kInsEnterDirect;
        }
        // The arguments go straight onto the argument stack; a stand-in
        // for their list holds them among the transient roots.
        auto n = ExpandArgs(R, C, P->argPool.data() + in.c, in.d, SLOW);
        if (!n) FAIL(n.error());
        uint32_t argBase = ex.argTop_ - *n;
        ex.transient_.push_back(Value::ArgsRef(argBase, *n));
        if (auto st = ex.Charge(1); UNLIKELY(!st)) {
          DropArgs(argBase, true);
          FAIL(st.error());
        }
        CHECK_ST(Push(std::move(callee), argBase, *n, true, in.a, (in.flags & kInsMulti) != 0));
        RELOAD();
        ip = code;
        DISPATCH();
      }
      // The list the frame was entered with stays a transient root of the
      // caller's step: its values stay on the argument stack below the new
      // list (those in the frame's registers are copied there first, as
      // the registers are about to be cleared), named by a stand-in where
      // the caller's step keeps it.
      const bool keepEntry = fr->argsInTransient || fr->argsImplied;
      const uint32_t entryBase = fr->argsInRegisters ? ex.argTop_ : fr->argBase;
      if (keepEntry && fr->argsInRegisters) {
        Value* copy = ReserveArgs(fr->argCount);
        for (uint32_t i = 0; i < fr->argCount; ++i) copy[i].AssignOverScalar(R[i]);
        ex.argTop_ += fr->argCount;
      }
      // The new list onto the argument stack, above everything (its stand-in
      // stands where Expand's list would, until the next step).
      auto total = ExpandArgs(R, C, P->argPool.data() + in.c, in.d, SLOW);
      if (!total) FAIL(total.error());
      const uint32_t newBase = ex.argTop_ - *total;
      fr->tailCalls += 1;
      if (keepEntry) {
        const Value standIn = Value::ArgsRef(entryBase, fr->argCount);
        if (fr->argsInTransient) {
          ex.transient_[fr->transientMark - 1] = standIn;
        } else {
          ex.transient_.insert(ex.transient_.begin() + static_cast<ptrdiff_t>(fr->transientMark), standIn);
          fr->transientMark += 1;
        }
        fr->argsInTransient = false;
        fr->argsImplied = false;
        fr->argBase = newBase;
      } else {
        // The frame's own list goes; the new one moves down into its place,
        // so tail calls in a loop keep the argument stack where it is.
        Value* a = ex.argStack_.data();
        const uint32_t to = fr->argsInRegisters ? newBase : fr->argBase;
        for (uint32_t i = to; i < newBase; ++i) {
          if (a[i].IsHeap()) a[i] = Value();
          else a[i].ClearScalar();
        }
        for (uint32_t i = 0; i < *total; ++i) a[to + i] = std::move(a[newBase + i]);
        ex.argTop_ = to + *total;
        fr->argBase = to;
      }
      ex.transient_.push_back(Value::ArgsRef(fr->argBase, *total));
      fr->argsInRegisters = false;
      fr->argCount = *total;
      fr->OwnNoClosure();
      fr->closure = std::move(callee);
      CHECK_ST(Setup(*fr));
      RELOAD();
      ip = code;
      DISPATCH();
    }
    // A site that calls a host function most likely always does: it stops
    // trying the direct entry, which only enters closures (the general
    // road runs a closure as that entry would, should one come).
    if (f.IsHostFunction()) const_cast<Ins&>(in).flags &= ~kInsEnterDirect;
    if (f.IsHostFunction() && f.AsHost()->binding.pureNumber && !tail && in.d == 1 && !(in.flags & kInsMulti) &&
        ex.fuse_) {
      // The ordinary road reserves the one-value list's bytes, then charges
      // the call, the argument's check and the result's check (one unit
      // each) and looks at the budget once more: when none of that can
      // fail or reach a check, it is done here in one go, with no list.
      const Binding& b = f.AsHost()->binding;
      const int32_t r0 = P->argPool[in.c];
      const Value& x = (SLOW && C[r0]) ? C[r0]->value : R[r0];
      if (x.IsNumeric() && b.native && ex.fuel_ >= 4 && ex.limits_.MultiValues >= 1 &&
          ex.limits_.MemoryBytes - ex.memory_ >= 16) {
        ex.memory_ += 16;
        ex.fuel_ -= 3;
        const double d = x.IsInteger() ? static_cast<double>(x.AsInteger()) : x.AsNumber();
        WR(in.a, Value::Number(b.pureNumber(d)));
        NEXT();
      }
    }
  }
  const bool host = RD(in.b).IsHostFunction();
  auto argsR = host ? HostArgs(R, C, P->argPool.data() + in.c, in.d, SLOW)
                    : Expand(R, C, P->argPool.data() + in.c, in.d, SLOW);
  if (!argsR) FAIL(argsR.error());
  Value callee = RD(in.b);
  if (tail && callee.IsClosure()) FAIL(ex.Failure(kind::InvalidArgument, "foreign closure"));
  const ValueVec& args = argsR->AsList()->values;
  auto r = ex.Call(callee, std::span<const Value>(args.data(), args.size()));
  if (host) EndHostArgs(*argsR);
  if (!r) FAIL(r.error());
  REFRESH();
  if (tail) {
    // The callee's list becomes the results; the room results held goes
    // back for the next host call's.
    TakeResults(results, std::move(*r));
    goto returning;
  }
  if (in.flags & kInsMulti) {
    WR(in.a, MakeList(std::move(*r)));
  } else {
    // The first result moves out; the list goes with the rest, its room
    // kept for the next host call's results.
    WR(in.a, r->empty() ? Value() : std::move((*r)[0]));
    KeepResultRoom(std::move(*r));
  }
  NEXT();
}
L_Return: {
  SPILL();
  const Value& v = RD(in.b);
  if (fr->retDst >= 0) {
    // Back to a script caller: it takes the list itself or one value.
    Value out;
    if (fr->retMulti && !v.IsList()) {
      handoff_ = v;
      PopReturning();
      goto resume_one;
    }
    if (fr->retMulti) {
      out = v;
    } else if (v.IsList()) {
      const ValueVec& vals = v.AsList()->values;
      if (!vals.empty()) out = vals[0];
    } else {
      out = v;
    }
    int32_t dst = fr->retDst;
    PopReturning();
    RESUME_CALLER(dst, out);
  }
  if (v.IsList()) {
    results = v.AsList()->values;
  } else {
    results.clear();
    results.push_back(v);
  }
  goto returning;
}
returning: {
  int32_t dst = fr->retDst;
  bool multi = fr->retMulti;
  PopReturning();
  if (dst < 0) return results;
  Value out = multi ? MakeList(std::move(results)) : (results.empty() ? Value() : std::move(results[0]));
  results.clear();
  RESUME_CALLER(dst, out);
}

L_ForPrep: {
  const int32_t* regs = P->argPool.data() + in.c;
  Value& start = R[regs[0]];
  Value& limit = R[regs[1]];
  Value& step = R[regs[2]];
  if (!start.IsNumeric() || !limit.IsNumeric() || !step.IsNumeric()) {
    SPILL();
    FAIL(ex.Failure(kind::InvalidIteration, "for bounds must be numeric"));
  }
  if ((step.IsInteger() && step.AsInteger() == 0) || (step.IsNumber() && step.AsNumber() == 0.0)) {
    SPILL();
    FAIL(ex.Failure(kind::InvalidIteration, "for step is zero"));
  }
  if (start.IsNumber() || limit.IsNumber() || step.IsNumber()) {
    start = Value::Number(start.ToDouble());
    limit = Value::Number(limit.ToDouble());
    step = Value::Number(step.ToDouble());
  }
  NEXT();
}
L_ForTest: {
  const int32_t* regs = P->argPool.data() + in.c;
  const Value& control = R[regs[0]];
  const Value& limit = R[regs[1]];
  const Value& step = R[regs[2]];
  bool go;
  if (control.IsInteger()) {
    int64_t c = control.AsInteger();
    bool descending = step.IsInteger() ? step.AsInteger() < 1 : !(step.ToDouble() >= 1);
    if (limit.IsInteger()) {
      go = descending ? c >= limit.AsInteger() : limit.AsInteger() >= c;
    } else {
      go = descending ? static_cast<double>(c) >= limit.ToDouble() : limit.ToDouble() >= static_cast<double>(c);
    }
  } else {
    double c = control.ToDouble(), l = limit.ToDouble(), s = step.ToDouble();
    go = s > 0 ? c <= l : c >= l;
  }
  R[in.a] = Value::Boolean(go);
  NEXT();
}
L_ForTestJmp: {
  // FORTEST, then BRANCH on its result, and on into the body the NEWLOCAL
  // of the loop variable (in.d, or -1) when its unit is at hand too.
  const int32_t* regs = P->argPool.data() + in.c;
  const Value& control = R[regs[0]];
  const Value& limit = R[regs[1]];
  const Value& step = R[regs[2]];
  if (!(control.IsInteger() && limit.IsInteger() && step.IsInteger())) goto L_ForTest;
  int64_t c = control.AsInteger();
  bool go = step.AsInteger() < 1 ? c >= limit.AsInteger() : limit.AsInteger() >= c;
  if (go && in.d >= 0 && credit + ex.fuel_ >= 2) {
    TAKE(2, L_ForTest);
    if (LIKELY(in.flags & kInsPlainLoopRegisters)) {
      R[in.a].AssignOverScalar(Value::Boolean(true));
      R[in.d].AssignOverScalar(Value::Integer(c));
    } else {
      R[in.a] = Value::Boolean(true);
      R[in.d] = control;
    }
    ip += 3;
    JUMP();
  }
  TAKE(1, L_ForTest);
  R[in.a] = Value::Boolean(go);
  ip = go ? ip + 2 : code + in.b;
  JUMP();
}
L_ForStepLoop: {
  // FORSTEP, BRANCH and JMP back to the test, when two more units are at hand.
  const int32_t* regs = P->argPool.data() + in.c;
  Value& control = R[regs[0]];
  const Value& step = R[regs[2]];
  if (!(control.IsInteger() && step.IsInteger())) goto L_ForStep;
  int64_t sum;
  if (__builtin_add_overflow(control.AsInteger(), step.AsInteger(), &sum)) {
    TAKE(1, L_ForStep);
    R[in.a] = Value::Boolean(false);
    ip = code + in.b;
    JUMP();
  }
  if (LIKELY(in.sub == Op::ForTestJmp) && R[regs[1]].IsInteger()) {
    // Another turn over integers: the FORSTEP, its BRANCH and JMP, the
    // test, its BRANCH and the loop variable, then the stretch the body
    // starts with, charged at once when every unit of them is at hand.
    const Ins& test = code[in.d];
    const int64_t limit = R[regs[1]].AsInteger();
    if (LIKELY(step.AsInteger() < 1 ? sum >= limit : limit >= sum)) {
      const Ins& body = code[in.d + 3];
      const uint64_t units = 5u + body.run;
      if (LIKELY(ex.fuel_ + credit >= units)) {
        ex.fuel_ = ex.fuel_ + credit - units;
        credit = body.run - 1u;
        control = Value::Integer(sum);
        if (LIKELY(in.flags & kInsPlainLoopRegisters)) {
          if (!(in.flags & kInsUnreadLoopTests)) {
            R[in.a].AssignOverScalar(Value::Boolean(true));
            R[test.a].AssignOverScalar(Value::Boolean(true));
          }
          R[test.d].SetIntegerOverScalar(sum);
        } else {
          R[in.a] = Value::Boolean(true);
          R[test.a] = Value::Boolean(true);
          R[test.d] = Value::Integer(sum);
        }
        ip = &body;
        goto* kLabels[static_cast<int>(body.op)];
      }
    }
  }
  TAKE(2, L_ForStep);
  control = Value::Integer(sum);
  R[in.a] = Value::Boolean(true);
  ip = code + in.d;
  {
    // Straight on through the loop's test, its branch and the loop
    // variable when the test is the fused one and its units are at hand.
    const Ins& test = *ip;
    if (test.op != Op::ForTestJmp) JUMP();
    const int32_t* tr = P->argPool.data() + test.c;
    const Value& tc = R[tr[0]];
    const Value& tl = R[tr[1]];
    const Value& ts = R[tr[2]];
    if (!(tc.IsInteger() && tl.IsInteger() && ts.IsInteger())) JUMP();
    int64_t c = tc.AsInteger();
    bool go = ts.AsInteger() < 1 ? c >= tl.AsInteger() : tl.AsInteger() >= c;
    uint64_t need = go && test.d >= 0 ? 3 : 2;
    if (ex.fuel_ < need) JUMP();
    ex.fuel_ -= need;
    R[test.a] = Value::Boolean(go);
    if (!go) {
      ip = code + test.b;
    } else if (test.d >= 0) {
      R[test.d] = tc;
      ip += 3;
    } else {
      ip += 2;
    }
  }
  JUMP();
}
L_ListSelect: {
  // LIST of n plain values, the n SELECTs of them and the locals they feed,
  // when the modeled bytes and the units of every part are at hand; the
  // list itself is never built.
  const int32_t* args = P->argPool.data() + in.c;
  int32_t n = in.d;
  int32_t tails = in.b;
  if (n == 1) {
    // One value, the common assignment: straight through, no loops.
    const Value& v = R[args[0]];
    if (ex.limits_.MultiValues < 1 || ex.limits_.MemoryBytes - ex.memory_ < 16 || v.IsList()) goto L_List;
    bool storeTail = in.flags & kInsStoreTail;
    TAKE(static_cast<uint64_t>(1 + tails + storeTail), L_List);
    ex.memory_ += 16;
    Value& selected = R[ip[1].a];
    selected = v;
    if (tails) R[ip[2].a] = selected;
    R[in.a] = Value::Phantom(1);
    const bool copies = in.flags & kInsCopyLoop;
    ip += 2 + tails;
    if (storeTail) {
      const int32_t* sr = P->argPool.data() + ip->c;
      SET_FAST(R[sr[0]], R[sr[1]], R[sr[2]], {
        if (copies) goto copy_loop;
        NEXT();
      });
      ex.fuel_ += 1;
      JUMP();
    }
    goto next;
  }
  if (ex.limits_.MultiValues < n || ex.limits_.MemoryBytes - ex.memory_ < 16 * n) goto L_List;
  if (n == 2) {
    // Two values, as a swap.
    if (R[args[0]].IsList() || R[args[1]].IsList()) goto L_List;
  } else {
    for (int32_t j = 0; j < n; ++j) {
      if (R[args[j]].IsList()) goto L_List;
    }
  }
  bool storeTail = in.flags & kInsStoreTail;
  TAKE(static_cast<uint64_t>(n + tails + (storeTail ? n : 0)), L_List);
  ex.memory_ += 16 * n;
  {
    const Ins* sel = ip + 1;
    if (n == 2) {
      R[sel[0].a] = R[args[0]];
      R[sel[1].a] = R[args[1]];
      // Straight on into the locals, as in `local a, b = x, y`.
      if (tails == 2) {
        R[sel[2].a] = R[sel[0].a];
        R[sel[3].a] = R[sel[1].a];
      } else if (tails == 1) {
        R[sel[2].a] = R[sel[0].a];
      }
    } else {
      for (int32_t j = 0; j < n; ++j) R[sel[j].a] = R[args[j]];
      for (int32_t j = 0; j < tails; ++j) R[sel[n + j].a] = R[sel[j].a];
    }
  }
  R[in.a] = Value::Phantom(n);
  ip += 1 + n + tails;
  if (storeTail) {
    // The SETs of the selected values, each on its fast road; the first
    // that is not runs as an ordinary step, with the units of it and of
    // the SETs after it given back.
    for (int32_t j = 0; j < n; ++j) {
      const int32_t* sr = P->argPool.data() + ip->c;
      SET_FAST(R[sr[0]], R[sr[1]], R[sr[2]], goto stored);
      ex.fuel_ += static_cast<uint64_t>(n - j);
      JUMP();
    stored:
      ++ip;
    }
  }
  goto next;
}
copy_loop: {
  // The loop's turns after the body's store in `for i = a, b do t[i] =
  // u[i] end` (ip at its SET), each as the loop's fused step and the
  // body's steps would run it: the same tests, charges, bytes and writes,
  // in the same order. A turn is taken only when every part of it would
  // take its fast road (a present key, or a new one InsertInteger adds),
  // else the steps run it. The
  // registers that change by turns and hold integers alone (the loop's
  // control and variable, the keys' loads) are written once, at the end;
  // the value read is written where the parts write it, turn by turn.
  const Ins* b = ip - 7;
  const Ins& step = ip[1];
  const Ins& test = code[step.d];
  const int32_t* regs = P->argPool.data() + step.c;
  Value& control = R[regs[0]];
  const Value& by = R[regs[2]];
  const Value& upto = R[regs[1]];
  const Value& tv = R[b[0].b];
  const Value& uv = R[b[2].c & 0xffffff];
  if (UNLIKELY(!(control.IsInteger() && by.IsInteger() && upto.IsInteger() && tv.IsTable() && uv.IsTable()))) NEXT();
  Table* t = tv.AsTable();
  const Table* u = uv.AsTable();
  if (u->metatable || t->frozen || t->owner != &ex || !ex.fuse_ || ex.limits_.MultiValues < 1) NEXT();
  const int64_t delta = by.AsInteger(), last = upto.AsInteger();
  const uint64_t run = b->run, units = 5u + run;
  Value& read = R[b[4].a];
  Value& selected = R[b[6].a];
  int64_t c = control.AsInteger();
  bool turned = false, inserted = true;
  for (;;) {
    int64_t sum;
    if (credit == 0 || __builtin_add_overflow(c, delta, &sum)) break;
    if (!(delta < 1 ? sum >= last : last >= sum)) break;
    uint64_t fuel = ex.fuel_ + credit - 1;
    // The parts' own units (seven after the first) come from the turn's
    // prepaid stretch; the read's unit from the fuel, and the store's two
    // over a present key (InsertInteger takes a new key's own).
    if (fuel < units || run < 8 || fuel - units <= 1 || ex.limits_.MemoryBytes - ex.memory_ < 16) break;
    const Value& found = u->GetInteger(sum);
    if (found.IsNil()) break;
    const TableKey turn = TableKey::OfInteger(sum);
    Value* at = t->FindMutable(turn);
    if (at) {
      if (fuel - units <= 3) break;
      ex.fuel_ = fuel - units - 3;
    } else {
      if (t->metatable) break;
      ex.fuel_ = fuel - units - 1;
    }
    credit = run - 8;
    ex.memory_ += 16;
    c = sum;
    turned = true;
    read = found;
    selected = read;
    if (LIKELY(at != nullptr)) {
      *at = selected;
    } else if (!InsertInteger(t, turn, Value::Integer(sum), selected)) {
      inserted = false;
      break;
    }
  }
  if (turned) {
    control = Value::Integer(c);
    R[step.a].AssignOverScalar(Value::Boolean(true));
    R[test.a].AssignOverScalar(Value::Boolean(true));
    R[test.d].AssignOverScalar(Value::Integer(c));
    R[b[1].a].AssignFromScalar(Value::Integer(c));
    R[b[3].a].AssignFromScalar(Value::Integer(c));
  }
  if (UNLIKELY(!inserted)) {
    // The SET runs as its own step, as after the store in L_ListSelect.
    ex.fuel_ += 1;
    JUMP();
  }
  NEXT();
}
L_ListForPrep: {
  // The head of a numeric loop over integers with a step other than zero,
  // when the list's modeled bytes and the units of the SELECTs and the
  // FORPREP are at hand: the list itself is never built (its stand-in
  // counts for it). Anything else runs the LIST and the parts one by one.
  const int32_t* args = P->argPool.data() + in.c;
  const Value& start = R[args[0]];
  const Value& limit = R[args[1]];
  const Value& step = R[args[2]];
  if (!(start.IsInteger() && limit.IsInteger() && step.IsInteger()) || step.AsInteger() == 0 ||
      ex.limits_.MultiValues < 3 || ex.limits_.MemoryBytes - ex.memory_ < 48) {
    goto L_List;
  }
  TAKE(4, L_List);
  ex.memory_ += 48;
  const Ins* sel = ip + 1;
  R[sel[0].a] = start;
  R[sel[1].a] = limit;
  R[sel[2].a] = step;
  R[in.a] = Value::Phantom(3);
  FAST_NEXT(5);
}
L_ListReturn: {
  // LIST of no value or of one, then RETURN of that list, when one more
  // unit is at hand: the caller gets the value (or nil) without the list
  // being built; its modeled bytes are reserved all the same.
  ex.fuel_ += credit;
  credit = 0;
  if (LIKELY(ShortReturn(*fr) ? (in.d == 1 ? ReturnDirect<true>(in, R, P->argPool.data())
                                            : ReturnDirect<false>(in, R, P->argPool.data()))
                              : (in.d == 1 ? ReturnGeneral<true>(in, R, P->argPool.data())
                                           : ReturnGeneral<false>(in, R, P->argPool.data())))) {
    // On into the caller's next step as a jump goes there: the frame's
    // end left the caller's transient roots at its mark.
    RELOAD();
    ip = fr->pc + 1;
    if (LIKELY(ex.transient_.size() == fr->transientMark)) JUMP();
    DISPATCH();
  }
  fr->pc = ip;
  const bool one = in.d == 1;
  if (UNLIKELY(ex.fuel_ == 0) || (one && R[P->argPool[in.c]].IsList()) || ex.limits_.MultiValues < in.d) goto L_List;
  CHECK_ST(ex.Allocate(16 * in.d));
  --ex.fuel_;
  // The frame ends here: its register gives up the value rather than
  // copying it.
  Value v = one ? std::move(R[P->argPool[in.c]]) : Value();
  fr->pc = ++ip;  // the frame ends at the RETURN, as unfused
  if (fr->retDst >= 0) {
    if (one && fr->retMulti) {
      handoff_ = std::move(v);
      PopReturning();
      goto resume_one;
    }
    Value out = fr->retMulti ? ListOf(&v, &v + one) : std::move(v);
    int32_t dst = fr->retDst;
    PopReturning();
    RESUME_CALLER(dst, out);
  }
  results.clear();
  if (one) results.push_back(std::move(v));
  goto returning;
}
resume_one: {
  // Back in a caller that asked for all results and got one value.
  Execution::Frame& caller = ex.frames_.back();
  ResumeWithList(caller, caller.pc->a, true, std::move(handoff_));
  RELOAD();
  ip = fr->pc + 1;
  DISPATCH();
}
// An operator known to the step, after its loads (none when it stands
// alone) and before the BRANCH on its result when there is one, for the
// operator's numeric fast cases; anything else (or a budget edge) runs the
// parts one by one, from the first.
#define OPERAND(e) ((e) >= 0 ? R[(e)] : P->constants[-1 - (e)])
#define FUSED_OPERATOR(OPNAME)                                                       \
  L_Fused##OPNAME: {                                                                 \
    const uint8_t f = in.flags;                                                      \
    const int loads = (f & kInsNoLoads) ? 0 : (f & kInsTwoLoads) ? 2 : 1;            \
    bool truth;                                                                      \
    {                                                                                \
      Value result;                                                                  \
      if (!FastArith(Op::OPNAME, OPERAND(in.c), OPERAND(in.d), result)) goto bail_##OPNAME; \
      TAKE(static_cast<uint64_t>(loads + ((f & kInsThenBranch) ? 1 : 0)), bail_##OPNAME); \
      if (loads > 0) {                                                               \
        R[in.a] = (f & kInsFirstIsK) ? P->constants[in.b] : R[in.b];                 \
        if (loads > 1) {                                                             \
          const Ins& second = ip[1];                                                 \
          R[second.a] = (f & kInsSecondIsK) ? P->constants[second.b] : R[second.b];  \
        }                                                                            \
      }                                                                              \
      truth = Truth(result);                                                         \
      R[ip[loads].a] = std::move(result);                                            \
    }                                                                                \
    if (f & kInsThenBranch) {                                                        \
      ip += loads + 1;                                                               \
      BRANCH_ON(truth);                                                              \
    }                                                                                \
    FAST_NEXT(loads + 1);                                                            \
  bail_##OPNAME:                                                                     \
    if (f & kInsNoLoads) goto L_##OPNAME;                                            \
    if (f & kInsFirstIsK) goto L_LoadK;                                              \
    goto L_Move;                                                                     \
  }
  FUSED_OPERATOR(Add)
  FUSED_OPERATOR(Sub)
  FUSED_OPERATOR(Mul)
  FUSED_OPERATOR(Div)
  FUSED_OPERATOR(Mod)
  FUSED_OPERATOR(IDiv)
  FUSED_OPERATOR(Eq)
  FUSED_OPERATOR(Ne)
  FUSED_OPERATOR(Lt)
  FUSED_OPERATOR(Gt)
  FUSED_OPERATOR(Le)
  FUSED_OPERATOR(Ge)
#undef FUSED_OPERATOR
// The shaped steps. Their loads copy the operands themselves, so only the
// operator's fast case is left to decide; the rest is as above.
// A shaped step's left operand is a register unless both are loaded, its
// right one unless it is loaded: then c or d may name a constant.
#define SHAPED_X(LOADS) ((LOADS) < 2 ? R[in.c] : OPERAND(in.c))
#define SHAPED_Y(LOADS) ((LOADS) < 1 ? R[in.d] : OPERAND(in.d))
#define WRITE_LOADS(LOADS, X, Y)        \
  do {                                  \
    if (LOADS == 1) {                   \
      LOAD_TO(R[in.a], Y);              \
    } else if (LOADS == 2) {            \
      LOAD_TO(R[in.a], X);              \
      LOAD_TO(R[ip[1].a], Y);           \
    }                                   \
  } while (0)
// A load's write. One that only the operator reads may keep a plain value
// it holds: to the collector one plain value is as another, and a reference
// it holds still goes as the load would drop it.
#define LOAD_TO(DST, V)                                                \
  do {                                                                 \
    Value& _dst = (DST);                                               \
    if (!(in.flags & kInsDeadLoads) || !IsPlainScalar(_dst)) _dst = (V); \
  } while (0)
#define SHAPED_BAIL(LOADS, OPNAME)           \
  do {                                       \
    if (LOADS == 0) goto L_##OPNAME;         \
    if (in.flags & kInsFirstIsK) goto L_LoadK; \
    goto L_Move;                             \
  } while (0)
// The result of a shaped arithmetic step, after its LOADS: to the operator's
// register, then on to the step after it, or into the assignment of that
// one value when the step runs it too: that LIST, its SELECT and the local
// it feeds, when their units (the LIST's own among them) and the list's
// modeled bytes are at hand; else the LIST SELECT runs as its own step.
#define ARITH_RESULT(LOADS, KIND, EXPR)                                                     \
  do {                                                                                      \
    const auto _raw = (EXPR);                                                               \
    R[ip[LOADS].a].AssignFromScalar(Value::KIND(_raw));                                     \
    /* Only a clean step runs an assignment of two values. */                               \
    if ((in.flags & kInsThenAssign) && ip[(LOADS) + 1].d == 1) {                            \
      const Ins& _list = ip[(LOADS) + 1];                                                   \
      const int32_t _tails = _list.b;                                                       \
      const uint64_t _units = 2 + static_cast<uint64_t>(_tails);                            \
      /* A list of one value is within every limit (MultiValues is at least 1). */          \
      if (credit >= _units && ex.limits_.MemoryBytes - ex.memory_ >= 16) {                 \
        credit -= _units;                                                                   \
        ex.memory_ += 16;                                                                   \
        R[ip[(LOADS) + 2].a].AssignFromScalar(Value::KIND(_raw));                           \
        if (_tails) R[ip[(LOADS) + 3].a].AssignFromScalar(Value::KIND(_raw));               \
        R[_list.a] = Value::Phantom(1);                                                     \
        const Ins* _after = ip + (LOADS) + 3 + _tails;                                      \
        /* A JMP after the assignment, as in an `if`'s branch or a loop's end, runs */      \
        /* here as FAST_NEXT would run it. */                                               \
        if (_after->op == Op::Jmp && LIKELY(credit > 0)) {                                  \
          --credit;                                                                         \
          ip = code + _after->c;                                                            \
          JUMP();                                                                           \
        }                                                                                   \
        FAST_NEXT((LOADS) + 3 + _tails);                                                    \
      }                                                                                     \
    }                                                                                       \
    FAST_NEXT((LOADS) + 1);                                                                 \
  } while (0)
// The shaped arithmetic steps, each once: the step, its operator, how many
// loads it runs, whether integers keep an integer road and the test of its
// overflow, and the result of two floats p and q. The clean steps are made
// from the same lists, so that each shaped step has its clean form.
#define NO_OVERFLOW(p, q, r) false
#define EACH_SHAPED_ARITH(M)                                \
  M(LoadAdd, Add, 1, true, __builtin_add_overflow, p + q)   \
  M(LoadSub, Sub, 1, true, __builtin_sub_overflow, p - q)   \
  M(LoadMul, Mul, 1, true, __builtin_mul_overflow, p * q)   \
  M(LoadDiv, Div, 1, false, NO_OVERFLOW, p / q)             \
  M(LoadsAdd, Add, 2, true, __builtin_add_overflow, p + q)  \
  M(LoadsSub, Sub, 2, true, __builtin_sub_overflow, p - q)  \
  M(LoadsMul, Mul, 2, true, __builtin_mul_overflow, p * q)  \
  M(LoadsDiv, Div, 2, false, NO_OVERFLOW, p / q)            \
  M(RegAdd, Add, 0, true, __builtin_add_overflow, p + q)    \
  M(RegSub, Sub, 0, true, __builtin_sub_overflow, p - q)    \
  M(RegMul, Mul, 0, true, __builtin_mul_overflow, p * q)    \
  M(RegDiv, Div, 0, false, NO_OVERFLOW, p / q)
// Modulo and floor division, of integers only: the step, its operator, its
// loads and the result of p and q.
#define EACH_SHAPED_INT_ARITH(M)         \
  M(LoadMod, Mod, 1, FloorMod(p, q))     \
  M(LoadIDiv, IDiv, 1, FloorDiv(p, q))   \
  M(LoadsMod, Mod, 2, FloorMod(p, q))    \
  M(LoadsIDiv, IDiv, 2, FloorDiv(p, q))  \
  M(RegMod, Mod, 0, FloorMod(p, q))      \
  M(RegIDiv, IDiv, 0, FloorDiv(p, q))
// The comparisons of the compare-and-branch steps and their truth for p and q.
#define EACH_COMPARISON(M) \
  M(Eq, p == q)            \
  M(Ne, p != q)            \
  M(Lt, p < q)             \
  M(Gt, p > q)             \
  M(Le, p <= q)            \
  M(Ge, p >= q)
// Integer operands stay integers unless OVERFLOWS(p, q, &r) says the sum
// leaves the range (the single step decides then); with INTEGERS false
// (division) every numeric pair gives a float.
#define SHAPED_ARITH(NAME, OPNAME, LOADS, INTEGERS, OVERFLOWS, FLTEXPR) \
  L_##NAME: {                                                          \
    const Value& x = SHAPED_X(LOADS);                                  \
    const Value& y = SHAPED_Y(LOADS);                                  \
    if (LIKELY(x.IsNumber() && y.IsNumber())) {                        \
      double p = x.AsNumber(), q = y.AsNumber();                       \
      TAKE(LOADS, NAME##_bail);                                        \
      WRITE_LOADS(LOADS, Value::Number(p), Value::Number(q));          \
      ARITH_RESULT(LOADS, Number, FLTEXPR);                            \
    }                                                                  \
    if (INTEGERS && x.IsInteger() && y.IsInteger()) {                  \
      int64_t p = x.AsInteger(), q = y.AsInteger(), r;                 \
      if (OVERFLOWS(p, q, &r)) goto NAME##_bail;                       \
      TAKE(LOADS, NAME##_bail);                                        \
      WRITE_LOADS(LOADS, Value::Integer(p), Value::Integer(q));        \
      ARITH_RESULT(LOADS, Integer, r);                                 \
    }                                                                  \
    if (x.IsNumeric() && y.IsNumeric() && !(INTEGERS && x.IsInteger() && y.IsInteger())) { \
      double p = x.ToDouble(), q = y.ToDouble();                       \
      TAKE(LOADS, NAME##_bail);                                        \
      WRITE_LOADS(LOADS, x, y);                                        \
      ARITH_RESULT(LOADS, Number, FLTEXPR);                            \
    }                                                                  \
  NAME##_bail:                                                         \
    SHAPED_BAIL(LOADS, OPNAME);                                        \
  }
  EACH_SHAPED_ARITH(SHAPED_ARITH)
// Modulo and floor division of integers by a positive divisor, the fast
// case of FastArith; floats, other divisors and their errors take the
// single steps.
#define SHAPED_INT_ARITH(NAME, OPNAME, LOADS, INTEXPR)                 \
  L_##NAME: {                                                          \
    const Value& x = SHAPED_X(LOADS);                                  \
    const Value& y = SHAPED_Y(LOADS);                                  \
    if (LIKELY(x.IsInteger() && y.IsInteger() && y.AsInteger() > 0)) { \
      int64_t p = x.AsInteger(), q = y.AsInteger();                    \
      TAKE(LOADS, NAME##_bail);                                        \
      WRITE_LOADS(LOADS, Value::Integer(p), Value::Integer(q));        \
      ARITH_RESULT(LOADS, Integer, INTEXPR);                           \
    }                                                                  \
  NAME##_bail:                                                         \
    SHAPED_BAIL(LOADS, OPNAME);                                        \
  }
  EACH_SHAPED_INT_ARITH(SHAPED_INT_ARITH)
// On past a clean step's assignment of K parts, whose next unit is
// prepaid: a JMP after it, as in an `if`'s branch or a loop's end, is taken
// here as its own step would take it.
#define ASSIGNED_NEXT(K)                      \
  do {                                        \
    ip += (K);                                \
    --credit;                                 \
    if (ip->op == Op::Jmp) {                  \
      ip = code + ip->c;                      \
      JUMP();                                 \
    }                                         \
    HOLD_BASE();                              \
    goto* kLabels[static_cast<int>(ip->op)];  \
  } while (0)
// The clean steps (see proto.h): the shaped steps' fast roads, where only
// what a later step reads is written. When every unit of the parts, and
// of the assignment the step runs, is at hand, the loads' registers are
// left as they are, and so are the operator's result and its selection
// when the assignment reads them: the list's stand-in and the local are
// all that is written. Short of units, the shaped step runs it on the same
// numbers, so whatever it writes is plain and the step stays clean; off
// the fast road, the shaped step for good.
#define CLEAN_RESULT(LOADS, KIND, EXPR, SHAPED, OPNAME)                                         \
  do {                                                                                          \
    /* Written in place: a temporary value would be a stack slot of its own in */              \
    /* sanitized builds, where script calls from native code nest this loop. */                \
    const auto _raw = (EXPR);                                                                   \
    if (in.flags & kInsThenAssign) {                                                            \
      const Ins& _list = ip[(LOADS) + 1];                                                       \
      if (LIKELY(_list.d == 1)) {                                                               \
        /* A list of one value is within every limit (MultiValues is at least 1). */         \
        if (LIKELY(credit >= (LOADS) + 4u && ex.limits_.MemoryBytes - ex.memory_ >= 16)) {     \
          credit -= (LOADS) + 3u;                                                               \
          ex.memory_ += 16;                                                                     \
          /* Only the single steps leave a list there. */                                      \
          Value& _stand = R[_list.a];                                                           \
          if (UNLIKELY(_stand.kind() != Kind::Phantom)) StandInFor<1>(_stand);                  \
          R[ip[(LOADS) + 3].a].Set##KIND(_raw);                                                 \
          ASSIGNED_NEXT((LOADS) + 4);                                                           \
        }                                                                                       \
      } else {                                                                                  \
        /* The last of two values: the first is taken from its register. A */                 \
        /* plain one leaves its selection's register plain, as it was; any */                  \
        /* other, and the parts run one by one for good. */                                    \
        const Value& _first = R[P->argPool[_list.c]];                                           \
        if (UNLIKELY(!IsPlainScalar(_first))) CLEAN_BAIL(LOADS, SHAPED, OPNAME);                \
        if (LIKELY(credit >= (LOADS) + 6u && ex.limits_.MultiValues >= 2 &&                     \
                   ex.limits_.MemoryBytes - ex.memory_ >= 32)) {                                \
          credit -= (LOADS) + 5u;                                                               \
          ex.memory_ += 32;                                                                     \
          Value& _stand = R[_list.a];                                                           \
          if (UNLIKELY(_stand.kind() != Kind::Phantom)) StandInFor<2>(_stand);                  \
          R[ip[(LOADS) + 4].a].AssignFromScalar(_first);                                        \
          R[ip[(LOADS) + 5].a].Set##KIND(_raw);                                                 \
          ASSIGNED_NEXT((LOADS) + 6);                                                           \
        }                                                                                       \
      }                                                                                         \
    } else if (LIKELY(credit > (LOADS))) {                                                      \
      R[ip[LOADS].a].Set##KIND##OverScalar(_raw);                                               \
      credit -= (LOADS) + 1u;                                                                   \
      ip += (LOADS) + 1;                                                                        \
      HOLD_BASE();                                                                              \
      goto* kLabels[static_cast<int>(ip->op)];                                                  \
    }                                                                                           \
    /* Short of units, or of room for the list: the shaped step runs it all. */              \
    goto L_##SHAPED;                                                                            \
  } while (0)
// Off the fast road: the shaped step from now on, and the parts one by one.
#define CLEAN_BAIL(LOADS, SHAPED, OPNAME)      \
  do {                                         \
    const_cast<Ins&>(in).op = Op::SHAPED;      \
    SHAPED_BAIL(LOADS, OPNAME);                \
  } while (0)
#define CLEAN_ARITH(SHAPED, OPNAME, LOADS, INTEGERS, OVERFLOWS, FLTEXPR) \
  L_Clean##SHAPED: {                                                                 \
    const Value& x = SHAPED_X(LOADS);                                         \
    const Value& y = SHAPED_Y(LOADS);                                         \
    if (LIKELY(x.IsNumber() && y.IsNumber())) {                               \
      double p = x.AsNumber(), q = y.AsNumber();                              \
      CLEAN_RESULT(LOADS, Number, FLTEXPR, SHAPED, OPNAME);                      \
    }                                                                         \
    if (INTEGERS && x.IsInteger() && y.IsInteger()) {                         \
      int64_t p = x.AsInteger(), q = y.AsInteger(), r;                        \
      (void)p, (void)q;                                                       \
      if (OVERFLOWS(p, q, &r)) goto Clean##SHAPED##_bail;                     \
      CLEAN_RESULT(LOADS, Integer, r, SHAPED, OPNAME);                           \
    }                                                                         \
    if (x.IsNumeric() && y.IsNumeric() && !(INTEGERS && x.IsInteger() && y.IsInteger())) { \
      double p = x.ToDouble(), q = y.ToDouble();                              \
      CLEAN_RESULT(LOADS, Number, FLTEXPR, SHAPED, OPNAME);                      \
    }                                                                         \
  Clean##SHAPED##_bail:                                                       \
    CLEAN_BAIL(LOADS, SHAPED, OPNAME);                                        \
  }
  EACH_SHAPED_ARITH(CLEAN_ARITH)
#undef CLEAN_ARITH
#define CLEAN_INT_ARITH(SHAPED, OPNAME, LOADS, INTEXPR)                   \
  L_Clean##SHAPED: {                                                          \
    const Value& x = SHAPED_X(LOADS);                                  \
    const Value& y = SHAPED_Y(LOADS);                                  \
    if (LIKELY(x.IsInteger() && y.IsInteger() && y.AsInteger() > 0)) { \
      int64_t p = x.AsInteger(), q = y.AsInteger();                    \
      CLEAN_RESULT(LOADS, Integer, INTEXPR, SHAPED, OPNAME);              \
    }                                                                  \
    CLEAN_BAIL(LOADS, SHAPED, OPNAME);                                 \
  }
  EACH_SHAPED_INT_ARITH(CLEAN_INT_ARITH)
#undef CLEAN_INT_ARITH
#undef CLEAN_BAIL
#undef CLEAN_RESULT
#undef ASSIGNED_NEXT
#undef SHAPED_INT_ARITH
#undef SHAPED_ARITH
#undef ARITH_RESULT
// The truth of CMP over x and y: integers compared as integers, else two
// numbers as floats (as the single steps compare a mixed pair); OFF_ROAD
// runs for anything else.
#define COMPARE_TRUTH(CMP, OFF_ROAD)                                   \
  bool truth;                                                          \
  if (LIKELY(x.IsInteger() && y.IsInteger())) {                        \
    int64_t p = x.AsInteger(), q = y.AsInteger();                      \
    truth = CMP;                                                       \
  } else if (LIKELY(x.IsNumber() && y.IsNumber())) {                   \
    double p = x.AsNumber(), q = y.AsNumber();                         \
    truth = CMP;                                                       \
  } else if (x.IsNumeric() && y.IsNumeric()) {                         \
    double p = x.ToDouble(), q = y.ToDouble();                         \
    truth = CMP;                                                       \
  } else {                                                             \
    OFF_ROAD;                                                          \
  }
// A shaped comparison and the BRANCH on its truth.
#define SHAPED_COMPARE(NAME, OPNAME, LOADS, CMP)                       \
  L_##NAME: {                                                          \
    const Value& x = SHAPED_X(LOADS);                                  \
    const Value& y = SHAPED_Y(LOADS);                                  \
    COMPARE_TRUTH(CMP, goto NAME##_bail);                              \
    TAKE(LOADS + 1, NAME##_bail);                                      \
    if (LOADS > 0) WRITE_LOADS(LOADS, x, y);                           \
    R[ip[LOADS].a] = Value::Boolean(truth);                            \
    ip += LOADS + 1;                                                   \
    BRANCH_ON(truth);                                                  \
  NAME##_bail:                                                         \
    SHAPED_BAIL(LOADS, OPNAME);                                        \
  }
#define SHAPED_COMPARES(OPNAME, CMP)                       \
  SHAPED_COMPARE(OPNAME##Jmp, OPNAME, 0, CMP)              \
  SHAPED_COMPARE(Load##OPNAME##Jmp, OPNAME, 1, CMP)        \
  SHAPED_COMPARE(Loads##OPNAME##Jmp, OPNAME, 2, CMP)
  EACH_COMPARISON(SHAPED_COMPARES)
#undef SHAPED_COMPARES
#undef SHAPED_COMPARE
// The clean compare-and-branch steps (see proto.h): the shaped steps' fast
// roads without the writes nothing after them reads. Short of units the
// parts run one by one on the same numbers, so what they write is plain
// and the step stays clean; off the fast road, the shaped step for good.
#define CLEAN_COMPARE(NAME, SHAPED, OPNAME, LOADS, CMP)                \
  L_##NAME: {                                                          \
    const Value& x = SHAPED_X(LOADS);                                  \
    const Value& y = SHAPED_Y(LOADS);                                  \
    COMPARE_TRUTH(CMP, const_cast<Ins&>(in).op = Op::SHAPED;           \
                  SHAPED_BAIL(LOADS, OPNAME));                         \
    TAKE(LOADS + 1, NAME##_short);                                     \
    ip += LOADS + 1;                                                   \
    BRANCH_ON(truth);                                                  \
  NAME##_short:                                                        \
    SHAPED_BAIL(LOADS, OPNAME);                                        \
  }
#define CLEAN_COMPARES(OPNAME, CMP)                                            \
  CLEAN_COMPARE(Clean##OPNAME##Jmp, OPNAME##Jmp, OPNAME, 0, CMP)               \
  CLEAN_COMPARE(CleanLoad##OPNAME##Jmp, Load##OPNAME##Jmp, OPNAME, 1, CMP)     \
  CLEAN_COMPARE(CleanLoads##OPNAME##Jmp, Loads##OPNAME##Jmp, OPNAME, 2, CMP)
  EACH_COMPARISON(CLEAN_COMPARES)
#undef CLEAN_COMPARES
#undef CLEAN_COMPARE
// The clean comparisons of a register against a constant of the kind VK
// (see proto.h): a number of the other kind is compared as a float, as the
// clean step compares a mixed pair; anything else turns the step back
// into the clean one for good. Short of units the clean step runs the
// parts one by one.
#define CONSTANT_COMPARE(OPNAME, KIND, VK, AS, CMP)                  \
  L_##OPNAME##KIND##KJmp: {                                          \
    const Value& x = R[in.c];                                        \
    const auto k = P->constants[-1 - in.d].AS();                     \
    const bool two = in.flags & kInsTwoLoads;                        \
    bool truth;                                                      \
    if (LIKELY(x.kind() == Kind::VK)) {                              \
      const auto p = x.AS(), q = k;                                  \
      truth = CMP;                                                   \
    } else if (x.IsNumeric()) {                                      \
      const double p = x.ToDouble(), q = static_cast<double>(k);     \
      truth = CMP;                                                   \
    } else {                                                         \
      const_cast<Ins&>(in).op = two ? Op::CleanLoads##OPNAME##Jmp : Op::CleanLoad##OPNAME##Jmp; \
      goto OPNAME##KIND##K_clean;                                    \
    }                                                                \
    TAKE(two ? 3u : 2u, OPNAME##KIND##K_clean);                      \
    {                                                                \
      const Ins& _br = ip[two ? 3 : 2];                              \
      ip = truth ? &_br + 1 : code + _br.c;                          \
    }                                                                \
    JUMP();                                                          \
  OPNAME##KIND##K_clean:                                             \
    if (two) goto L_CleanLoads##OPNAME##Jmp;                         \
    goto L_CleanLoad##OPNAME##Jmp;                                   \
  }
#define CONSTANT_COMPARES(OPNAME, CMP)                   \
  CONSTANT_COMPARE(OPNAME, Int, Integer, AsInteger, CMP) \
  CONSTANT_COMPARE(OPNAME, Float, Number, AsNumber, CMP)
  EACH_COMPARISON(CONSTANT_COMPARES)
#undef CONSTANT_COMPARES
#undef CONSTANT_COMPARE
#undef COMPARE_TRUTH
#undef EACH_COMPARISON
#undef EACH_SHAPED_INT_ARITH
#undef EACH_SHAPED_ARITH
#undef NO_OVERFLOW
#undef SHAPED_BAIL
#undef WRITE_LOADS
#undef LOAD_TO
#undef SHAPED_X
#undef SHAPED_Y
#undef OPERAND
L_NotJmp: {
  TAKE(1, L_Not);
  bool truth = !Truth(R[in.b]);
  R[in.a] = Value::Boolean(truth);
  ++ip;
  BRANCH_ON(truth);
}
// The loads of a table and a key and the GET's fast roads (a raw read under
// an integer key, or a string key whose canonical twin is known, found or
// absent from a table without metatable); anything else runs the parts one
// by one, from the first load. A string constant counts as loaded only
// when its pooled copy is at hand and it is short enough to cost nothing.
#define LOADS_THEN_GET(NAME, PLAIN, FIRST)                                                   \
  L_##NAME: {                                                                                \
    bool two = in.flags & kInsTwoLoads;                                                      \
    Closure* self = fr->closure.AsClosure();                                                 \
    const Value* obj = FusedSource(in.c, R, P, self, ex.limits_.StringBytes);                \
    const Value* key = FusedSource(in.d, R, P, self, ex.limits_.StringBytes);                \
    if (!obj || !key || !obj->IsTable()) goto PLAIN;                                         \
    const Table* t = obj->AsTable();                                                         \
    const Value* found;                                                                      \
    uint64_t units;                                                                          \
    if (key->IsInteger() && !t->metatable) {                                                 \
      found = t->Find(TableKey::OfInteger(key->AsInteger()));                                \
      units = 1;                                                                             \
    } else if (key->IsString() && key->AsString()->KnownCanonical()) {                              \
      StringObject* s = key->AsString();                                                     \
      const TableKey k{Kind::String, reinterpret_cast<uint64_t>(s->KnownCanonical())};              \
      found = t->Find(k);                                                                    \
      units = s->size() / 16 + 1;                                                            \
      if (!found && t->metatable) {                                                          \
        /* A method: up the chain of __index tables, all units from the fuel. */             \
        units = IndexChain(t, k, units, two ? 2 : 1, credit, found);                         \
        if (units == 0) goto PLAIN;                                                          \
      }                                                                                      \
    } else {                                                                                 \
      goto PLAIN;                                                                            \
    }                                                                                        \
    TAKE(two ? 2 : 1, PLAIN);                                                                \
    /* The loads cannot change the table, so found stays valid. */                           \
    LoadTable(R[in.a], FIRST);                                                               \
    if (two) {                                                                               \
      const Ins& second = ip[1];                                                             \
      if (LIKELY(in.sub == Op::Move)) {                                                      \
        R[second.a] = R[second.b];                                                           \
      } else if (in.sub == Op::LoadK) {                                                      \
        R[second.a] = P->constants[second.b];                                                \
      } else if (in.sub == Op::LoadKString) {                                                \
        LoadTable(R[second.a], P->stringCache[second.b]);                                    \
      } else {                                                                               \
        R[second.a] = self->upvalues[second.b]->value;                                       \
      }                                                                                      \
    }                                                                                        \
    ip += two ? 2 : 1;                                                                       \
    CHARGE_IN(units);                                                                        \
    if (found) {                                                                             \
      R[ip->a] = *found;                                                                     \
    } else {                                                                                 \
      R[ip->a] = Value();                                                                    \
    }                                                                                        \
    NEXT();                                                                                  \
  }
  LOADS_THEN_GET(MoveGet, L_Move, R[in.b])
  LOADS_THEN_GET(UpvalGet, L_GetUpval, self->upvalues[in.b]->value)
#undef LOADS_THEN_GET
// The common read `t[i]` of MoveGet or UpvalGet (GENERAL): the table as
// loaded, an integer key in a register, a table without metatable; the
// key's load, if any, is a MOVE of that integer. Anything else takes the
// general form.
#define INDEX_GET(NAME, GENERAL, PLAIN, FIRST)                 \
  L_##NAME: {                                                  \
    const Value& tv = FIRST;                                   \
    const Value& kv = R[in.d & 0xffffff];                      \
    if (UNLIKELY(!(tv.IsTable() && kv.IsInteger()))) goto GENERAL; \
    const Table* t = tv.AsTable();                             \
    if (UNLIKELY(t->metatable != nullptr)) goto GENERAL;       \
    const int64_t key = kv.AsInteger();                        \
    const Value& found = t->GetInteger(key);                   \
    const bool two = in.flags & kInsTwoLoads;                  \
    TAKE(two ? 2 : 1, PLAIN);                                  \
    LoadTable(R[in.a], tv);                                    \
    if (two) R[ip[1].a].SetInteger(key);                       \
    ip += two ? 2 : 1;                                         \
    CHARGE_IN(1);                                              \
    AssignRead(R[ip->a], found);                               \
    NEXT();                                                    \
  }
  INDEX_GET(MoveGetIndex, L_MoveGet, L_Move, R[in.b])
  INDEX_GET(UpvalGetIndex, L_UpvalGet, L_GetUpval, fr->closure.AsClosure()->upvalues[in.b]->value)
#undef INDEX_GET
// The same with the key's register left as it is (see Op). A key that is
// no integer would be written there by the parts, which may hold on to it,
// so the step turns back into its plain form before they run; anything
// else the plain form runs as it would.
#define CLEAN_INDEX_GET(NAME, PLAIN, FIRST, KEY, THEN_NOT)     \
  L_##NAME: {                                                  \
    const Value& tv = FIRST;                                   \
    const Value& kv = KEY;                                     \
    if (UNLIKELY(!kv.IsInteger())) {                           \
      const_cast<Ins&>(in).op = Op::PLAIN;                     \
      goto L_##PLAIN;                                          \
    }                                                          \
    if (UNLIKELY(!tv.IsTable())) goto L_##PLAIN;               \
    const Table* t = tv.AsTable();                             \
    if (UNLIKELY(t->metatable != nullptr)) goto L_##PLAIN;     \
    const Value& found = t->GetInteger(kv.AsInteger());        \
    TAKE(2, L_##PLAIN);                                        \
    LoadTable(R[in.a], tv);                                    \
    ip += 2;                                                   \
    CHARGE_IN(1);                                              \
    AssignRead(R[ip->a], found);                               \
    /* The `not` and its BRANCH, as they run from the credit. */ \
    if (THEN_NOT && LIKELY(credit >= 2)) {                     \
      credit -= 2;                                             \
      ip += 2;                                                 \
      BRANCH_ON(!Truth(found));                                \
    }                                                          \
    NEXT();                                                    \
  }
#define CLEAN_UPVALUE_TABLE fr->closure.AsClosure()->upvalues[in.b]->value
  CLEAN_INDEX_GET(CleanMoveGetIndex, MoveGetIndex, R[in.b], R[in.d & 0xffffff], false)
  CLEAN_INDEX_GET(CleanUpvalGetIndex, UpvalGetIndex, CLEAN_UPVALUE_TABLE, R[in.d & 0xffffff], false)
  CLEAN_INDEX_GET(CleanMoveGetIndexNot, MoveGetIndex, R[in.b], R[in.d & 0xffffff], true)
  CLEAN_INDEX_GET(CleanUpvalGetIndexNot, UpvalGetIndex, CLEAN_UPVALUE_TABLE, R[in.d & 0xffffff], true)
  // The key is an integer constant: the step never turns back.
  CLEAN_INDEX_GET(CleanMoveGetIndexK, MoveGet, R[in.b], P->constants[in.d & 0xffffff], false)
  CLEAN_INDEX_GET(CleanUpvalGetIndexK, UpvalGet, CLEAN_UPVALUE_TABLE, P->constants[in.d & 0xffffff], false)
#undef CLEAN_UPVALUE_TABLE
#undef CLEAN_INDEX_GET
L_MoveGetField: {
  // `o.name`: the MOVE of a table, the LOADK of a short name and the GET,
  // as MoveGet runs them, with the name looked up first where it was found
  // last (in the object, or in the table up its __index chain that had
  // it), and the metatables' "__index" where it was found last. A hint is
  // checked against the entry's key before it is used, so it is never
  // stale, only a miss. Anything else runs the parts one by one.
  const Value& tv = R[in.b];
  const Ins& keyLoad = ip[1];
  const Value& kv = P->stringCache[keyLoad.b];
  if (UNLIKELY(!tv.IsTable() || !kv.IsString())) goto L_Move;
  StringObject* s = kv.AsString();
  // A name that is its own twin is the usual case; one whose twin is not
  // known yet, or is another string, takes the parts one by one.
  if (UNLIKELY(!s->PooledAndCanonical() || static_cast<int64_t>(s->size()) > ex.limits_.StringBytes)) {
    goto L_Move;
  }
  const Table* t = tv.AsTable();
  const TableKey k{Kind::String, reinterpret_cast<uint64_t>(s)};
  Ins& hints = const_cast<Ins&>(in);
  const Value* found = t->FindStringHinted(k, reinterpret_cast<uint32_t&>(hints.c));
  // The loads cannot change the table, so found stays valid. The read of
  // the object itself has a tail of its own, with its one unit (a name
  // shorter than 16 bytes) a constant.
#define FIELD_READ_TAIL(TAKE_LOADS, CHARGE_READ)         \
  TAKE_LOADS;                                             \
  LoadTable(R[in.a], tv);                                 \
  LoadTable(R[keyLoad.a], kv);                            \
  ip += 2;                                                \
  CHARGE_READ;                                            \
  AssignRead(R[ip->a], found ? *found : kAbsentField);   \
  FAST_NEXT(1)
  if (found || !t->metatable) {
    FIELD_READ_TAIL(TAKE(2, L_Move), CHARGE_IN(1));
  }
  const uint64_t units =
      IndexChain(t, k, 1, 2, credit, found, reinterpret_cast<uint32_t*>(&hints.d), &IndexHookHint(keyLoad));
  if (units == 0) goto L_Move;
  // IndexChain saw the fuel cover the loads' units beyond the credit and
  // the read's units after them, so TAKE and CHARGE_IN would each take
  // their first road: they are taken so here, with no test of the fuel.
#define TAKE_COVERED(n)          \
  if (credit >= (n)) {           \
    credit -= (n);               \
  } else {                       \
    ex.fuel_ -= (n) - credit;    \
    credit = 0;                  \
  }
  FIELD_READ_TAIL(TAKE_COVERED(2), ex.fuel_ -= units);
#undef TAKE_COVERED
#undef FIELD_READ_TAIL
}
L_MoveSet: {
  // A while that never goes round: each of its roads ends in a dispatch,
  // and a failed test breaks out to the general road below. A store that
  // is its loop's whole body turns the loop further down.
  while (LIKELY(in.flags & kInsPlainStore)) {
    // `t[i] = v` over a present integer key, with the key in a register
    // and the value in a register or a constant: the road below without
    // its look at the sources' kinds, and the table's element found once.
    const Value& tv = R[in.b];
    const Value& kv = R[in.c & 0xffffff];
    const Value& vv = (in.d >> 24) == kSourceRegister ? R[in.d & 0xffffff] : P->constants[in.d & 0xffffff];
    if (UNLIKELY(!(tv.IsTable() && kv.IsInteger() && !vv.IsNil() && !vv.IsList()))) break;
    Table* t = tv.AsTable();
    if (UNLIKELY(!(!t->frozen && t->owner == &ex && ex.fuse_ && ex.limits_.MultiValues >= 1 &&
                   ex.limits_.MemoryBytes - ex.memory_ >= 16))) {
      break;
    }
    const TableKey k = TableKey::OfInteger(kv.AsInteger());
    Value* slot = t->FindMutable(k);
    TAKE(5, L_Move);
    // The parts' writes in their order, as below; the table is held by
    // its register, so none of them can move its element.
    const Ins* parts = ip;
    const bool loops = parts->flags & kInsStoreLoop;
    LoadTable(R[parts[0].a], tv);
    R[parts[1].a].AssignFromScalar(kv);
    R[parts[2].a] = vv;
    ex.memory_ += 16;
    R[parts[4].a] = R[parts[2].a];
    R[parts[3].a] = Value::Phantom(1);
    ip += 5;
    if (LIKELY(slot != nullptr)) {
      CHARGE_TWICE(1);
      AssignRead(*slot, R[parts[4].a]);
    } else if (t->metatable || !InsertInteger(t, k, R[parts[1].a], R[parts[4].a])) {
      ex.fuel_ += 1;
      JUMP();
    }
    if (!loops) NEXT();
    // The loop's turns after this store, each as the loop's fused step
    // and the store would run it: the same tests, charges and bytes, in
    // the same order, and the same store. A turn is taken only when every
    // part of it would take its fast road, else the steps run it. Within
    // the turns the registers that change hold integers alone (the loop's
    // control and variable, the key's load), so they are written once, at
    // the end, with what the last turn left there.
    const Ins& step = ip[1];
    const int32_t* regs = P->argPool.data() + step.c;
    Value& control = R[regs[0]];
    const Value& by = R[regs[2]];
    const Value& upto = R[regs[1]];
    if (UNLIKELY(!(control.IsInteger() && by.IsInteger() && upto.IsInteger()))) NEXT();
    const Value& stored = R[parts[4].a];
    const int64_t delta = by.AsInteger(), last = upto.AsInteger();
    const uint64_t run = parts->run, units = 5u + run;
    int64_t c = control.AsInteger();
    bool inserted = true, turned = false;
    for (;;) {
      int64_t sum;
      if (credit == 0 || __builtin_add_overflow(c, delta, &sum)) break;
      if (!(delta < 1 ? sum >= last : last >= sum)) break;
      uint64_t fuel = ex.fuel_ + credit - 1;
      if (fuel < units || run < 6 || ex.limits_.MemoryBytes - ex.memory_ < 16) break;
      fuel -= units;
      const TableKey turn = TableKey::OfInteger(sum);
      Value* at = t->FindMutable(turn);
      if (LIKELY(at != nullptr)) {
        if (fuel <= 2) break;
        ex.fuel_ = fuel - 2;
        credit = run - 6;
        ex.memory_ += 16;
        c = sum;
        turned = true;
        *at = stored;
        continue;
      }
      if (t->metatable) break;
      ex.fuel_ = fuel;
      credit = run - 6;
      ex.memory_ += 16;
      c = sum;
      turned = true;
      if (!InsertInteger(t, turn, Value::Integer(sum), stored)) {
        inserted = false;
        break;
      }
    }
    if (turned) {
      control = Value::Integer(c);
      R[step.a].AssignOverScalar(Value::Boolean(true));
      R[code[step.d].a].AssignOverScalar(Value::Boolean(true));
    }
    R[code[step.d].d].AssignOverScalar(Value::Integer(c));
    R[parts[1].a].AssignFromScalar(Value::Integer(c));
    if (UNLIKELY(!inserted)) {
      // The SET runs as its own step, as after the store above.
      ex.fuel_ += 1;
      JUMP();
    }
    NEXT();
  }
  // MOVE of a table, loads of a key and a value, the one-value LIST and
  // SELECT and the SET's fast road, when the modeled bytes and the units
  // of every part are at hand; else the parts run one by one from the
  // MOVE. A failing store fails at the SET, as unfused.
  Closure* self = fr->closure.AsClosure();
  const Value* key = FusedSource(in.c, R, P, self, ex.limits_.StringBytes);
  const Value* val = FusedSource(in.d, R, P, self, ex.limits_.StringBytes);
  if (!key || !val || val->IsList() || ex.limits_.MultiValues < 1 || ex.limits_.MemoryBytes - ex.memory_ < 16) {
    goto L_Move;
  }
  TAKE(5, L_Move);
  const Ins* parts = ip;
  LoadTable(R[parts[0].a], R[parts[0].b]);
  R[parts[1].a] = *key;
  R[parts[2].a] = *val;
  ex.memory_ += 16;
  R[parts[4].a] = R[parts[2].a];
  R[parts[3].a] = Value::Phantom(1);
  ip += 5;
  SET_FAST(R[parts[0].a], R[parts[1].a], R[parts[4].a], NEXT());
  ex.fuel_ += 1;
  JUMP();
}
L_MoveLoadName: {
  // The MOVE, then the LOADK as its first road runs it from the prepaid
  // stretch: the pooled copy at hand, and the fuel left that its charge of
  // no units asks for (with none left that charge reads the clock). Else
  // the MOVE alone.
  const Ins& nameLoad = ip[1];
  const Value& name = P->stringCache[nameLoad.b];
  if (UNLIKELY(credit == 0 || ex.fuel_ == 0 || !name.IsString() || !name.AsString()->pooled() ||
               static_cast<int64_t>(name.AsString()->size()) > ex.limits_.StringBytes)) {
    goto L_PlainMove;
  }
  --credit;
  AssignRead(R[in.a], R[in.b]);
  LoadTable(R[nameLoad.a], name);
  FAST_NEXT(2);
}
L_FieldUpdate: {
  // `o.k = o.k op v` over a number already stored under k in o itself: the
  // ten parts as their fast roads run them (see FieldUpdate). Else the
  // parts run one by one.
  if (UNLIKELY(credit < 9 || !FieldUpdate<false>(ip, R, P))) goto L_MoveLoadName;
  credit -= 9;
  FAST_NEXT(10);
}
L_FieldUpdateNested: {
  // The same for `o.k = o.k op (u op v)`, as in `b.vx = b.vx + dx * m`: the
  // twelve parts. A step of its own, so that the one-load road keeps its
  // straight line.
  if (UNLIKELY(credit < 11 || !FieldUpdate<true>(ip, R, P))) goto L_MoveLoadName;
  credit -= 11;
  FAST_NEXT(12);
}
L_ArithKeyGet: {
  // The load of a table, one or two loads and the operator that make an
  // integer key, and the GET's raw read of a table without metatable, when
  // the units of every part are at hand; else the parts run one by one from
  // the table's load. A failing charge fails at the GET, as unfused.
  const Ins& ar = ip[1];
  bool two = ar.flags & kInsTwoLoads;
  const Value* obj = FusedSource(in.c, R, P, fr->closure.AsClosure(), ex.limits_.StringBytes);
  if (!obj->IsTable() || obj->AsTable()->metatable) goto plain_sub;
  Value key;
  {
    const Value& x = ar.c >= 0 ? R[ar.c] : P->constants[-1 - ar.c];
    const Value& y = ar.d >= 0 ? R[ar.d] : P->constants[-1 - ar.d];
    if (!FastArith(ar.sub, x, y, key) || !key.IsInteger()) goto plain_sub;
  }
  TAKE(two ? 4 : 3, plain_sub);
  LoadTable(R[in.a], *obj);
  // The loads mostly copy integers over integers (a loop's index, a step
  // of 1): AssignRead spares those the reference counting.
  AssignRead(R[ar.a], (ar.flags & kInsFirstIsK) ? P->constants[ar.b] : R[ar.b]);
  if (two) {
    const Ins& second = ip[2];
    AssignRead(R[second.a], (ar.flags & kInsSecondIsK) ? P->constants[second.b] : R[second.b]);
  }
  R[ip[two ? 3 : 2].a].SetInteger(key.AsInteger());
  const Table* table = R[in.a].AsTable();
  ip += two ? 4 : 3;
  CHARGE_IN(1);
  AssignRead(R[ip->a], table->GetInteger(key.AsInteger()));
  NEXT();
}
plain_sub:
  // The single step of the operator a fused form stands for.
  goto* kLabels[static_cast<int>(ip->sub)];
L_SwapElements: {
  // The clean form comes here too: a label of its own costs the loop's
  // other steps a register they keep now.
  if (in.op == Op::CleanSwapCrossed) {
    const int64_t left = SwapCrossedClean(ip, R, P, fr->closure.AsClosure(), credit);
    if (LIKELY(left >= 0)) {
      credit = static_cast<uint64_t>(left);
      FAST_NEXT(static_cast<int64_t>(kSwapLength));
    }
    if (left == kSwapByParts) goto plain_sub;
    const_cast<Ins&>(in).op = Op::SwapElements;
  }
  // Out of line, so the loop's own steps keep their machine registers.
  const bool crossed = P->argPool[in.c + 9] != 0;
  const int64_t left = crossed ? SwapCrossed(ip, R, P, fr->closure.AsClosure(), credit)
                               : SwapElements(ip, R, P, fr->closure.AsClosure(), credit);
  if (left < 0) goto plain_sub;
  credit = static_cast<uint64_t>(left);
  FAST_NEXT(static_cast<int64_t>(kSwapLength));
}
L_MoveBranch: {
  // A short circuit's MOVE d = s and its BRANCH on s or d (target c, kind
  // sub), when the branch's unit is at hand; else the MOVE alone.
  TAKE(1, L_PlainMove);
  R[in.a] = R[in.b];
  scTruth = Truth(R[in.b]);
  scHeld[0] = in.b;
  scHeld[1] = in.a;
  ip = ((in.sub == Op::JmpIf) == scTruth) ? code + in.c : ip + 2;
  goto short_circuit;
}
L_LoadKBranch: {
  // A LOADK of a constant and the BRANCH on it, when the branch's unit is
  // at hand; else the LOADK alone.
  TAKE(1, L_PlainLoadK);
  R[in.a] = P->constants[in.b];
  scTruth = Truth(R[in.a]);
  scHeld[0] = in.a;
  scHeld[1] = in.a;
  ip = ((in.sub == Op::JmpIf) == scTruth) ? code + in.c : ip + 2;
  goto short_circuit;
}
L_NotMoveBranch: {
  // The `not` that makes a short circuit's left operand, then its MOVE
  // and BRANCH, when their units are at hand; else the `not` alone.
  TAKE(2, L_Not);
  const Ins& mv = ip[1];
  scTruth = !Truth(R[in.b]);
  R[in.a] = Value::Boolean(scTruth);
  R[mv.a] = Value::Boolean(scTruth);
  scHeld[0] = in.a;
  scHeld[1] = mv.a;
  ip = ((mv.sub == Op::JmpIf) == scTruth) ? code + mv.c : ip + 3;
  goto short_circuit;
}
short_circuit: {
  // Where a short circuit's branch lands, the steps that only copy its
  // value on and branch on it again (the rest of an `and`/`or` chain, the
  // `if` or loop test on the result) and JMPs run here, each only when its
  // units are at hand, as it would run on its own. scHeld names the two
  // registers known to hold the value; scTruth is its truth.
  for (int hops = 0; hops < 8; ++hops) {
    const Ins& s = *ip;
    // The register the last copy wrote first: it is the one the next step
    // of an `and`/`or` chain reads.
    const bool held = s.b == scHeld[1] || s.b == scHeld[0];
    if (s.op == Op::MoveBranch && held) {
      TAKE(2, short_circuit_done);
      R[s.a] = R[s.b];
      scHeld[0] = s.b;
      scHeld[1] = s.a;
      ip = ((s.sub == Op::JmpIf) == scTruth) ? code + s.c : ip + 2;
    } else if ((s.op == Op::JmpIfNot || s.op == Op::JmpIf) && !(s.flags & kInsSlow) && held) {
      TAKE(1, short_circuit_done);
      ip = ((s.op == Op::JmpIf) == scTruth) ? code + s.c : ip + 1;
    } else if (s.op == Op::Jmp) {
      TAKE(1, short_circuit_done);
      ip = code + s.c;
    } else {
      break;
    }
  }
short_circuit_done:
  JUMP();
}
L_ForStep: {
  const int32_t* regs = P->argPool.data() + in.c;
  Value& control = R[regs[0]];
  const Value& step = R[regs[2]];
  if (control.IsInteger() && step.IsInteger()) {
    int64_t sum;
    if (__builtin_add_overflow(control.AsInteger(), step.AsInteger(), &sum)) {
      R[in.a] = Value::Boolean(false);
    } else {
      control = Value::Integer(sum);
      R[in.a] = Value::Boolean(true);
    }
    NEXT();
  }
  SPILL();
  auto r = ex.Binary(BinaryOp::Add, control, step);
  if (!r) {
    R[in.a] = Value::Boolean(false);
  } else {
    control = std::move(*r);
    R[in.a] = Value::Boolean(true);
  }
  NEXT();
}
L_SetList: {
  SPILL();
  const int32_t* regs = P->argPool.data() + in.c;
  Value t = RD(regs[0]);
  const Value& start = RD(regs[1]);
  if (!start.IsInteger()) FAIL(ex.Failure(kind::InvalidTableKey, "array constructor key must be integer"));
  int64_t k0 = start.AsInteger();
  size_t stored = 0;
  Value list;
  {
    // The values' list as Expand would make it: its length checked and its
    // bytes counted, but made only if a store is left to the generic road,
    // which may collect (before then nothing could meet it as a root).
    const Value& last = RD(regs[2]);
    const bool spread = last.IsList();
    const size_t n = spread ? last.AsList()->values.size() : 1;
    const int64_t bytes = 16 * static_cast<int64_t>(n);
    if (LIKELY(t.IsTable() && t.AsTable()->owner == &ex && !t.AsTable()->frozen && ex.fuse_ &&
               static_cast<int64_t>(n) <= ex.limits_.MultiValues && ex.limits_.MemoryBytes - ex.memory_ >= bytes)) {
      ex.memory_ += bytes;
      const Value* vals = spread ? last.AsList()->values.data() : &last;
      stored = StoreList(t.AsTable(), k0, vals, n);
      if (stored == n) NEXT();
      if (spread) {
        list = last;
      } else {
        ValueList* l = NewList();
        list.SetObject(Kind::List, l);
        l->values.push_back(last);
      }
      ex.transient_.push_back(list);
    } else {
      auto expanded = Expand(R, C, &regs[2], 1, SLOW);
      if (!expanded) FAIL(expanded.error());
      list = std::move(*expanded);
    }
  }
  const ValueVec& vals = list.AsList()->values;
  for (size_t j = stored; j < vals.size(); ++j) {
    CHECK_ST(ex.Set(t, Value::Integer(k0 + static_cast<int64_t>(j)), vals[j]));
    REFRESH();
  }
  NEXT();
}
L_Nop:
  NEXT();
L_End:
  SPILL();
  FAIL(ex.Failure(kind::HostError, "invalid bytecode termination"));

failed: __attribute__((cold));
  {
  base::Error normalized = ex.NormalizeError(*err);
  while (ex.frames_.size() > entry) Pop();
  return std::unexpected(normalized);
}
#undef in
}

}  // namespace lua
