// The interpreter's form of a verified program: operators resolved to
// opcodes, operand lists packed, positions in a side table read on error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lua/core/value.h"
#include "lua/frontend/program.h"

namespace lua {

enum class Op : uint8_t {
  LoadK, LoadKString, GetGlobal, Call, Return, Move,
  Neg, Not, Len,
  Add, Sub, Mul, Div, Mod, Pow, IDiv, Concat, Eq, Ne, Lt, Gt, Le, Ge, BadBinary, BadUnary,
  Jmp, JmpIfNot, JmpIf, NewTable, Get, Set, NewLocal, Closure, GetUpval, SetUpval,
  Varargs, List, Select, TailCall, ForPrep, ForTest, ForStep, SetGlobal, SetList,
  Nop, End,
  // Fused forms of common sequences; each charges what its parts would.
  ForTestJmp, ForStepLoop, ListSelect, ListReturn, NotJmp, MoveGet, UpvalGet,
  MoveSet, ArithKeyGet,
  // One operator each: its loads (none, one or two), itself and the BRANCH
  // on its result, with the operator known to the step.
  FusedAdd, FusedSub, FusedMul, FusedDiv, FusedMod, FusedIDiv, FusedEq, FusedNe, FusedLt, FusedGt, FusedLe, FusedGe,
  // The common shapes of those, each a step of its own: a load of the
  // right operand, or loads of both in order, then the operator; and
  // comparisons on their own or after such loads, then the BRANCH.
  LoadAdd, LoadSub, LoadMul, LoadDiv, LoadMod, LoadIDiv, LoadsAdd, LoadsSub, LoadsMul, LoadsDiv, LoadsMod, LoadsIDiv,
  EqJmp, NeJmp, LtJmp, GtJmp, LeJmp, GeJmp,
  LoadEqJmp, LoadNeJmp, LoadLtJmp, LoadGtJmp, LoadLeJmp, LoadGeJmp,
  LoadsEqJmp, LoadsNeJmp, LoadsLtJmp, LoadsGtJmp, LoadsLeJmp, LoadsGeJmp,
  // An arithmetic operator of two registers that are never boxed.
  RegAdd, RegSub, RegMul, RegDiv, RegMod, RegIDiv,
  // MOVE and LOADK of registers that are never boxed.
  PlainMove, PlainLoadK,
  // A numeric loop's head: LIST of its start, limit and step, their three
  // SELECTs and the FORPREP.
  ListForPrep,
  // A short circuit's MOVE of its left operand and the BRANCH on it; the
  // same after the `not` that made the operand. Where the branch lands, the
  // rest of an `and`/`or` chain on the same value runs in the same step.
  MoveBranch, NotMoveBranch,
  // A LOADK and a BRANCH on it (as `while true do`).
  LoadKBranch,
  // `t[i], u[j] = v[k], w[l]`: the loads, the two GETs, the LIST, its
  // SELECTs and the two SETs of a swap of table elements.
  SwapElements,
  // MoveGet of a field with a short name, which remembers where it found it.
  MoveGetField,
  // MoveGet and UpvalGet of `t[i]` with the key a register (kInsPlainKey),
  // on a road of their own for a table without metatable.
  MoveGetIndex, UpvalGetIndex,
  // The shaped arithmetic steps (LoadAdd to RegIDiv), in their order, where every register
  // their parts write holds no reference while they keep their fast road:
  // the loads' registers and the operator's are written by those parts
  // alone and read by the next part alone, and so is the selection of the
  // assignment the step runs (its LIST SELECT and one local). The fast
  // road writes only what a later step may read, with no look at what a
  // register held; the first time the parts run one by one, the step turns
  // back into its shaped form for good.
  CleanLoadAdd, CleanLoadSub, CleanLoadMul, CleanLoadDiv, CleanLoadMod, CleanLoadIDiv,
  CleanLoadsAdd, CleanLoadsSub, CleanLoadsMul, CleanLoadsDiv, CleanLoadsMod, CleanLoadsIDiv,
  CleanRegAdd, CleanRegSub, CleanRegMul, CleanRegDiv, CleanRegMod, CleanRegIDiv,
  // The shaped compare-and-branch steps (EqJmp to LoadsGeJmp), in their
  // order, where the loads' registers and the comparison's are written by
  // those parts alone and read by the next part alone, and no jump enters
  // the BRANCH: the fast road writes nothing and only branches; the first
  // time the parts run one by one, the step turns back into its shaped
  // form for good.
  CleanEqJmp, CleanNeJmp, CleanLtJmp, CleanGtJmp, CleanLeJmp, CleanGeJmp,
  CleanLoadEqJmp, CleanLoadNeJmp, CleanLoadLtJmp, CleanLoadGtJmp, CleanLoadLeJmp, CleanLoadGeJmp,
  CleanLoadsEqJmp, CleanLoadsNeJmp, CleanLoadsLtJmp, CleanLoadsGtJmp, CleanLoadsLeJmp, CleanLoadsGeJmp,
  // MoveGetIndex and UpvalGetIndex whose key is loaded by a MOVE into a
  // register that MOVE alone writes and the GET alone reads, with no jump
  // into either: the fast road leaves the key's register as it is. The
  // first time a key that is no integer reaches the parts, the step turns
  // back into its plain form for good.
  CleanMoveGetIndex, CleanUpvalGetIndex,
  // The same, then NotJmp on the value read and its BRANCH, as in
  // `if not t[i] then`: the value read is read by the `not` alone, whose
  // truth is read by the BRANCH alone, and no jump enters either; the fast
  // road leaves the `not`'s register as it is.
  CleanMoveGetIndexNot, CleanUpvalGetIndexNot,
  // MoveGet and UpvalGet of `t[k]` with k an integer constant, whose
  // LOADK's register only carries it to the GET as above: on a road of
  // their own for a table without metatable, which leaves that register
  // as it is (it could only ever hold that integer).
  CleanMoveGetIndexK, CleanUpvalGetIndexK,
  // A PlainMove and the LOADK of a short string constant after it, as a
  // field store `o.name = v` begins with the object and the name.
  MoveLoadName,
  // A clean compare-and-branch with loads, of a register against a loaded
  // constant, an integer or a float, whose BRANCH jumps when the test fails
  // (as in `if n < 2 then` and `while n ~= 1 do`): the constant's kind and
  // the way the branch goes are known to the step. An operand that is no
  // number turns it back into its clean form for good.
  EqIntKJmp, NeIntKJmp, LtIntKJmp, GtIntKJmp, LeIntKJmp, GeIntKJmp,
  EqFloatKJmp, NeFloatKJmp, LtFloatKJmp, GtFloatKJmp, LeFloatKJmp, GeFloatKJmp,
  // SwapElements of the plain swap `t[x], t[y] = t[y], t[x]` whose keys',
  // values' and selections' registers are read by its parts alone and no
  // jump enters a part: while the step keeps this form, those registers
  // hold no reference, and its four table registers hold one same value
  // or no reference. The fast road trades two plain values and writes
  // only the table registers and the list's, when they do not hold the
  // table and the list's stand-in yet. The first time anything else is
  // met, the step turns back into SwapElements for good.
  CleanSwapCrossed,
  // `n = n + k` on an upvalue: its GETUPVAL, then a shaped arithmetic step
  // with one load whose one-value assignment SETUPVAL stores back into the
  // same upvalue, no part entered by a jump. Numbers the operator's fast
  // case takes run all six parts at once; any other operand turns the
  // step back into GetUpval for good.
  UpvalArithSet,
  // MoveLoadName that begins `o.k = o.k op v`: the fused read of the same
  // name, the shaped operator (sub) of the value read and one load, and
  // the one-value LIST SELECT that ends in the SET of the result.
  FieldUpdate,
  // The same for `o.k = o.k op (u op v)`: the shaped operator of two loads
  // (its operator in its own sub), then the one of the value read (sub).
  FieldUpdateNested,
  Count,
};

// flags
inline constexpr uint8_t kInsMulti = 1;
inline constexpr uint8_t kInsSlow = 2;  // reads or writes a register that may be boxed in a cell
inline constexpr uint8_t kInsStoreTail = 4;  // a fused assignment ends in the SETs that store its values
inline constexpr uint8_t kInsTwoLoads = 8;   // a fused operator has two loads before it
inline constexpr uint8_t kInsSecondIsK = 16;  // ... and the second is a LOADK
// On a fused GET: the table is its first load's, the key a register, and a
// second load (if any) is a MOVE.
inline constexpr uint8_t kInsPlainKey = 16;
inline constexpr uint8_t kInsThenBranch = 32;  // a fused operator is followed by a BRANCH on its result
// Shaped arithmetic steps never branch, so they lend that bit: the result is
// the one value of the fused LIST SELECT right after the operator.
inline constexpr uint8_t kInsThenAssign = 32;
// Only a fused LIST SELECT reads its store-tail bit, so the shaped operator
// steps lend it too: their loads write registers that nothing but the
// operator reads, so a load that would only replace one plain value with
// another may be left out.
inline constexpr uint8_t kInsDeadLoads = 4;
// On a fused numeric loop step, which reads no bit above: the registers of
// its results and of the loop variable hold only numbers and booleans.
inline constexpr uint8_t kInsPlainLoopRegisters = 4;
// Bits 64 and 128 mean one thing on a CALL and another on a fused operator's
// first load; no step reads both meanings.
// On a CALL: fusion is on and none of its registers may be boxed, so the
// step may enter a script callee directly.
inline constexpr uint8_t kInsEnterDirect = 4;
// On a CALL: its last argument's register never holds a value list (or it
// has no argument), so its argument list is never spliced.
inline constexpr uint8_t kInsUnsplicedArgs = 8;
inline constexpr uint8_t kInsCallSelect = 64;  // a call whose results feed one fused LIST SELECT (`local x = f()`)
inline constexpr uint8_t kInsFirstIsK = 64;  // a fused operator's first load is a LOADK
inline constexpr uint8_t kInsNoLoads = 128;  // a fused operator stands alone (then a BRANCH)

struct Ins {
  Op op = Op::Nop;
  uint8_t flags = 0;
  // Instructions from this one to the end of its straight-line stretch: the
  // loop charges them in one go when the fuel at hand covers them all.
  uint8_t run = 1;
  Op sub = Op::Nop;  // the operator a fused form applies

  int32_t a = 0;  // dst
  int32_t b = 0;  // operand
  int32_t c = 0;  // first packed arg / target
  int32_t d = 0;  // packed arg count / second arg
};

struct Proto {
  std::shared_ptr<const Program> program;
  // Followed by one End sentinel. As it runs, the loop writes a field
  // read's and a SET's hints into its steps' unused operands (MoveGetField's
  // c and d, its key's LOADK's c, a SET's d) and turns a clean
  // step back into its shaped form (see Op).
  std::vector<Ins> code;
  std::vector<Position> pos;
  // Per instruction: registers at or above this index have not been written
  // on any path from the frame's entry through that instruction.
  std::vector<int32_t> registersInUse;
  std::vector<Value> constants;
  std::vector<Value> stringCache;  // the last pooled copy of each string constant
  std::vector<std::string> names;
  std::vector<Value*> globalSlots;
  std::vector<int32_t> argPool;
  std::vector<Proto*> children;
  std::vector<Capture> captures;
  int32_t registers = 0;
  int32_t parameters = 0;
  bool variadic = false;
  bool mayBox = false;  // some register may be captured into a cell
  // No varargs, and no step writes or boxes a parameter register: while a
  // frame runs, its parameters still hold the arguments it was given.
  bool parametersKept = false;
};

}  // namespace lua
