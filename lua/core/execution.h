// The state of one script run or persistent instance, and the services that
// library and host code use while it runs: budgets, errors, modeled memory,
// strings, tables, metatables, operators, text and calls.
//
// An Execution is used by one thread at a time. Every blocking or budgeted
// operation answers a base::Status/Result whose error is a ScriptError
// (see script_error.h) at the current source position.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lua/core/function.h"
#include "lua/core/script_error.h"
#include "lua/core/string_object.h"
#include "lua/core/string_pool.h"
#include "lua/core/table.h"
#include "lua/core/value.h"
#include "lua/frontend/program.h"

namespace lua {

// Per-run budgets; durations are nanoseconds. Zero fields take the defaults
// of NormalizedLimits; Instructions must be set.
struct Limits {
  int64_t MultiValues = 0;
  int64_t CallbackDepth = 0;
  int64_t Duration = 0;
  int64_t TotalDuration = 0;
  int64_t HostCallTimeout = 0;
  int64_t HostResources = 0;
  uint64_t Instructions = 0;
  int64_t StringBytes = 0;
  int64_t MemoryBytes = 0;
  int64_t TableEntries = 0;
  int64_t CallDepth = 0;
  int64_t ModuleLoads = 0;
};

// Fills defaults; refuses Instructions 0 or any negative field with the plain
// error "finite positive limits required".
base::Result<Limits> NormalizedLimits(Limits l);

enum class UnaryOp : uint8_t { Neg, Not, Len };
enum class BinaryOp : uint8_t { Add, Sub, Mul, Div, Mod, Pow, IDiv, Concat, Eq, Ne, Lt, Gt, Le, Ge };
// The operator of its source text, or false for an unknown text.
bool ParseUnaryOp(std::string_view text, UnaryOp& op);
bool ParseBinaryOp(std::string_view text, BinaryOp& op);

// Plain text of numbers and values (no execution needed).
std::string NumberText(double x);
bool ConcatText(const Value& v, std::string& out);
std::string ValueText(const Value& v);
std::string QuoteText(std::string_view s);

// The normalized key of a value; nil and NaN are refused with the plain
// errors "nil key" and "NaN key". String keys need their canonical twin,
// which the execution finds (see Execution::KeyOf).
struct Proto;
struct Ins;
class Interpreter;

class Execution {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Execution(std::shared_ptr<const Environment> env = nullptr);
  ~Execution();
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  // Normalizes the limits, sets the budgets and refills the instructions:
  // the start of a run or of one call of a persistent instance.
  base::Status Start(const base::Context& ctx, const Limits& limits);
  // The start of each call of a persistent instance: Start, then the
  // per-call state (module load count, loading set, transient roots,
  // scratch, buffered logs) is cleared and a collection recounts memory.
  // Globals, loaded modules and the string pool's reachable texts persist.
  base::Status StartCall(const base::Context& ctx, const Limits& limits);
  void StartBudget(const base::Context& ctx, const Limits& normalized);
  void FinishBudget();

  const Limits& limits() const { return limits_; }
  const base::Context& context() const { return ctx_; }
  const Environment* environment() const { return env_.get(); }

  // ---- budget ----
  // Spends n instruction units after checking the total deadline and
  // cancellation; then the compute deadline.
  base::Status Charge(uint64_t n) {
    if (n < fuel_) {
      fuel_ -= n;
      return {};
    }
    return ChargeSlow(n);
  }
  base::Status Check() { return ChargeSlow(0); }
  uint64_t Remaining() const { return remaining_ + fuel_; }
  // Units a Charge takes without reaching any check: spending up to this
  // many in one Charge is the same as spending them one at a time.
  uint64_t UncheckedUnits() const { return fuel_ > 0 ? fuel_ - 1 : 0; }
  // Work done without charging for it in full (a long text scanned,
  // canonicalized or written out): once such work since the last reading of
  // the clock adds up to kClockedBytes, the next Charge reads the clock and
  // the context, so a deadline is noticed within about a millisecond of it.
  // The units are untouched.
  static constexpr uint64_t kClockedBytes = 64 * 1024;
  void NoteUnchargedWork(uint64_t bytes) {
    unclockedBytes_ += bytes;
    if (unclockedBytes_ >= kClockedBytes) {
      remaining_ += fuel_;
      fuel_ = 0;
    }
  }
  // Moves the compute deadline later (asynchronous host waits).
  void ExtendComputeDeadline(Clock::duration d);

  // ---- errors ----
  base::Error Failure(std::string_view kind, std::string message) const;
  // Normalizes any error leaving a script step into a ScriptError.
  base::Error NormalizeError(const base::Error& err);
  Position CurrentPosition() const;
  void SetPosition(Position p) { position_ = p; }

  // ---- modeled memory ----
  base::Status Allocate(int64_t n) {
    if (n >= 0 && limits_.MemoryBytes - memory_ >= n) {
      memory_ += n;
      return {};
    }
    return AllocateSlow(n);
  }
  void Free(int64_t n) { memory_ -= n; }
  base::Status ReserveScratch(int64_t n);
  base::Status Collect();
  int64_t Memory() const { return memory_; }
  int64_t Scratch() const { return scratch_; }
  // Breaks unreachable reference cycles (also done by Collect and at close).
  void SweepCycles();
  // Heap containers (tables, closures, cells, host functions) still alive.
  size_t LiveObjects() const;

  // ---- strings ----
  // Charged, checked, limited and interned.
  base::Result<Value> String(std::string_view text);
  // The same for a text made only of script strings and numbers (a join or
  // a formatting of them), which is valid UTF-8 without a test.
  base::Result<Value> JoinedString(std::string_view text) { return MakeString(text, true); }
  // Neither charged nor interned (messages made by the engine itself).
  static Value DirectString(std::string_view text) { return StringObject::Make(text); }
  bool StringEqual(StringObject* a, StringObject* b);
  StringObject* Canonical(StringObject* s);

  // ---- tables (raw) ----
  base::Result<TableKey> KeyOf(const Value& v);
  base::Result<Value> NewTable();
  // The table NewTable would make, when its charge and bytes pass without
  // a check or a collection: counted and tracked, but not a transient root
  // and not yet referenced, for a caller that stores it before anything
  // could collect. nullptr, having done nothing, otherwise.
  Table* NewTableUnrooted() {
    if (fuel_ == 0 || limits_.MemoryBytes - memory_ < kTableBytes) return nullptr;
    memory_ += kTableBytes;
    return MakeTable();
  }
  base::Result<Value> Index(const Value& t, const Value& key);
  base::Status Set(const Value& t, const Value& key, const Value& value);
  base::Result<std::vector<Entry>> Entries(const Value& t);
  base::Result<int64_t> Length(const Value& v);
  base::Status Freeze(const Value& t);
  base::Result<bool> PairAt(const Value& t, int64_t n, Entry& out);
  base::Result<int64_t> PairPosition(const Value& t, const Value& key);
  base::Result<bool> PairAfter(const Value& t, uint64_t seq, Entry& out, uint64_t& outSeq);
  // Sequence number of a present key outside the border part, else 0.
  uint64_t SequenceOf(const Value& t, const Value& key);

  // ---- metatables and nominal types ----
  base::Status SetMetatable(const Value& target, const Value& mt);
  Value Metatable(const Value& v) const;
  base::Result<Value> ScriptIndex(const Value& object, const Value& key);
  base::Status ScriptSet(const Value& object, const Value& key, const Value& value);
  // handled is false when the plain meaning applies.
  base::Result<Value> NominalOperation(std::string_view op, std::span<const Value> args, bool& handled);
  base::Result<std::string> NominalText(const Value& v, bool& handled);

  // ---- operators and text ----
  base::Result<Value> Unary(UnaryOp op, const Value& v);
  base::Result<Value> Binary(BinaryOp op, const Value& a, const Value& b);
  base::Result<Value> Unary(std::string_view op, const Value& v);
  base::Result<Value> Binary(std::string_view op, const Value& a, const Value& b);
  base::Result<bool> Equal(const Value& a, const Value& b);
  base::Result<std::string> Text(const Value& v);
  base::Result<std::string> Inspect(int64_t depth, std::unordered_set<const Table*>& seen, const Value& v);

  // ---- programs, calls and globals ----
  // The main function of a verified program as a closure of this execution.
  base::Result<Value> Load(const ProgramPtr& program);
  base::Result<ValueVec> Call(const Value& f, std::span<const Value> args);
  base::Result<ValueVec> NestedCall(const Value& f, std::span<const Value> args);
  // The first result of a nested call, nil when there is none. The spent
  // result list is kept for the next script frame entered from native code,
  // so a callback asked in a loop (an order function) allocates no list per
  // call.
  base::Result<Value> NestedCallFirst(const Value& f, std::span<const Value> args);
  base::Result<Value> Resolve(std::string_view name);
  bool Intrinsic(std::string_view name, Value& out);
  void SetGlobal(std::string_view name, Value v);
  // The cached global or nullptr when the name was never resolved or set.
  const Value* FindGlobal(std::string_view name) const;
  int64_t depth() const { return depth_; }
  // Tests compare runs with and without the fused instruction forms; call
  // before Load.
  void DisableFusionForTesting() { fuse_ = false; }
  // Dead joins the pool keeps as strings before their texts go bare (see
  // StringPool::NoteDead): a few, so short test scripts reach that moment.
  void SetDeadJoinsKeptForTesting(size_t n) { pool_.SetDeadKept(n); }

  // State kept for the libraries and the embedding layer.
  std::vector<std::string> logs;  // lines buffered by print during this run or call
  int64_t logBytes = 0;
  std::unordered_map<std::string, Value> loadedModules;  // roots of the collector
  std::unordered_set<std::string> loadingModules;
  int64_t moduleLoads = 0;

  // Values made during the current step, kept for the collector.
  void AddTransient(const Value& v) { transient_.push_back(v); }
  void ClearTransient() { transient_.clear(); }

  // Per-execution state of the embedding layer (callback scopes, host
  // resources); destroyed with the execution.
  struct HostState {
    virtual ~HostState() = default;
  };
  std::unique_ptr<HostState> hostState;

  // Roots that the embedding layer keeps (callback scopes, host resources,
  // loaded modules): the collector asks for their values and extra modeled
  // bytes at every collection.
  using HostRoots = std::function<void(ValueVec& roots, int64_t& bytes)>;
  void SetHostRoots(HostRoots roots) { hostRoots_ = std::move(roots); }

  // The running script frames, innermost at level 0: the position each is
  // executing and the tail calls it has made.
  size_t FrameCount() const { return frames_.size(); }
  Position FramePosition(size_t level) const;
  int64_t FrameTailCalls(size_t level) const;

  // Registers a new tracked container with this execution. Inline: every
  // table, closure and cell a script makes passes here.
  void Track(TrackedObject* o) {
    o->gcNext = trackedHead_.gcNext;
    o->gcPrev = &trackedHead_;
    if (trackedHead_.gcNext) trackedHead_.gcNext->gcPrev = o;
    trackedHead_.gcNext = o;
  }
  static void Untrack(TrackedObject* o);

 private:
  friend class Interpreter;
  friend void FreeObject(GcObject*);

  struct Frame {
    Frame() = default;
    // A frame entered directly by a script call, every field written once;
    // its argument list's stand-in is implied.
    // Its closure is the caller's register that named the callee (a plain
    // one, never boxed), which nothing writes while the frame runs: the
    // call copies its arguments out of the caller's registers and the
    // result goes in only after the frame is gone. So the frame holds the
    // closure without a reference of its own (see closureBorrowed).
    Frame(const Value& fn, const Proto* p, const Ins* start, size_t registerBase, uint32_t argsAt, uint32_t args,
          bool argsRegisters, size_t mark, int64_t bytes, int32_t dst, bool multi)
        : closure(Value::Unowned(fn)), proto(p), base(registerBase), argBase(argsAt), argCount(args),
          argsInRegisters(argsRegisters), argsImplied(true), closureBorrowed(true), argFloor(argsAt), transientMark(mark),
          pc(start), registerBytes(bytes), retDst(dst), retMulti(multi), retPlain(true) {}
    Frame(Frame&&) noexcept = default;
    Frame& operator=(Frame&&) = delete;
    ~Frame() {
      if (closureBorrowed) closure.ClearScalar();
    }

    // Lets go of a borrowed closure, so the field may take an owned one.
    void OwnNoClosure() {
      if (closureBorrowed) closure.ClearScalar();
      closureBorrowed = false;
    }

    Value closure;
    const Proto* proto = nullptr;
    size_t base = 0;
    // The whole argument list: argStack_[argBase, argBase + argCount), or
    // with argsInRegisters the frame's first argCount registers (parameters
    // its function never writes; see Proto::parametersKept).
    uint32_t argBase = 0;
    uint32_t argCount = 0;
    bool argsInRegisters = false;
    // A script caller's transient roots end with this list's stand-in
    // (an ArgsRef just below transientMark).
    bool argsInTransient = false;
    // The same stand-in, not stored: the collector meets it just below
    // transientMark, where it would stand (see ArgsRefOf).
    bool argsImplied = false;
    // closure holds no reference of its own (see the direct constructor).
    bool closureBorrowed = false;
    // The argument stack from here up is this frame's: below argBase, after
    // a tail call, the list it was entered with, which stays a root of its
    // caller's step (its stand-in names it there).
    uint32_t argFloor = 0;
    size_t transientMark = 0;
    // The instruction the frame is at, in its proto's code (fixed once
    // decoded). A pointer rather than an index: the step loop stores it at
    // every call out and reads it back at every return.
    const Ins* pc = nullptr;
    // pc as an index into the proto's code and positions.
    size_t PcIndex() const;
    int64_t tailCalls = 0;
    int64_t registerBytes = 0;
    int32_t retDst = -1;   // caller register for the results; -1 returns to C++
    bool retMulti = false;
    // retDst is a register that is never boxed in a cell (the call was
    // entered directly, which only a plain call is).
    bool retPlain = false;
  };
  struct CallRoot {
    const Value* f;
    std::span<const Value> args;
  };

  // The stand-in of a frame's argument list among the transient roots.
  static Value ArgsRefOf(const Frame& f);
  base::Status ChargeSlow(uint64_t n);
  // String with the UTF-8 test skipped when the text is known to be valid
  // (the join of two valid texts).
  base::Result<Value> MakeString(std::string_view text, bool validUtf8);
  // The pooled string of a checked, charged text: found, or made and
  // charged (its ASCII test taken then, unless already answered). Not held
  // as a transient root; the caller keeps it.
  base::Result<Value> Intern(std::string_view text, std::optional<bool> ascii);
  // Intern's second half, for a text of this hash the pool has no string
  // of (`bare` when it keeps the text without its string).
  base::Result<Value> InternAbsent(std::string_view text, uint64_t hash, std::optional<bool> ascii, bool bare);
  // Records c, another string, as s's canonical twin.
  void SetTwin(StringObject* s, StringObject* c);
  base::Status AllocateSlow(int64_t n);
  base::Result<ValueVec> RunFrame(const Value& closure, std::span<const Value> args);
  base::Result<ValueVec> CallBinding(const Value& f, std::span<const Value> args);
  // The check after a library function returns: Charge(0), which reads the
  // clock once the texts handed to library functions add up (NoteUnchargedWork).
  base::Status AfterNative(std::span<const Value> args);
  base::Result<Value> ResolveUncached(std::string_view name);
  base::Result<Value> ConcatValues(const Value& a, const Value& b);
  // The whole concatenation of two strings or numbers, as Binary charges
  // and checks it; the result is not held as a transient root.
  base::Result<Value> ConcatPlain(const Value& a, const Value& b);
  base::Result<Value> ConcatStrings(const StringObject& a, const StringObject& b);
  // ConcatStrings of a join too long to build on the stack: out of line,
  // so that the short road does not pay for its frame.
  __attribute__((noinline)) base::Result<Value> JoinLong(const StringObject& a, const StringObject& b);
  base::Result<Value> Arith(BinaryOp op, const Value& a, const Value& b);
  base::Status RawSetChecked(Table* t, const Value& key, const Value& value);
  // A metatable's field under one of the cached keys: what a raw Index of
  // it gives, charged as that Index is.
  base::Result<const Value*> MetaField(Table* mt, Value& keySlot, std::string_view name);
  TableKey CanonicalKey(const Value& key);
  Proto* Decode(const std::shared_ptr<const Program>& p);
  // A new empty table of this execution, tracked; its bytes are counted by
  // the caller.
  Table* MakeTable();
  static constexpr int64_t kTableBytes = 64;
  void ClearAll();

  std::shared_ptr<const Environment> env_;
  HostRoots hostRoots_;
  Limits limits_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancelBudget_;
  Clock::time_point computeDeadline_{};
  Clock::time_point totalDeadline_{};
  bool hasComputeDeadline_ = false;
  bool hasTotalDeadline_ = false;
  bool watchContext_ = false;
  uint64_t remaining_ = 0;
  uint64_t fuel_ = 0;  // units taken from remaining_ that may be spent without checks
  uint64_t unclockedBytes_ = 0;  // text bytes handed to library functions since the last check

  int64_t memory_ = 0;
  int64_t scratch_ = 0;
  Position position_{0, 1, 1};

  std::unordered_map<std::string, Value> globals_;
  ValueVec transient_;
  std::vector<CallRoot> callRoots_;
  ValueVec spareResults_;  // empty; its room is reused by the next result list
  // The argument list of a host function called from a script step, one
  // for each depth of such calls (a host function may run script code that
  // calls another), kept from call to call and empty between them (see
  // Interpreter::HostArgs).
  ValueVec hostArgLists_;
  size_t hostCallDepth_ = 0;
  std::vector<Frame> frames_;
  std::vector<Value> stack_;
  // Argument lists of the running frames, in use up to argTop_; the slots
  // above it are nil.
  std::vector<Value> argStack_;
  uint32_t argTop_ = 0;
  std::vector<Cell*> cells_;
  int64_t depth_ = 0;
  int64_t callbackDepth_ = 0;
  int64_t nativeReentry_ = 0;

  // Modeled pool: exact text to its pooled copy (counted references). A
  // text whose copy nothing else holds any more may be kept bare (see
  // StringPool::Owning): still in the pool, so it is not charged again.
  StringPool pool_ = StringPool::Owning();
  // Canonical twins by text (counted references), but for a pooled copy
  // that is its own text's twin: the pool registers that one.
  StringPool canon_{true};
  // The twin of a string made without room for one, should one ever need
  // it (see SetTwin): both counted, until nothing else holds the string.
  std::unordered_map<StringObject*, StringObject*> looseTwins_;

  std::vector<std::unique_ptr<Proto>> protos_;
  std::unordered_map<const Program*, Proto*> protoIndex_;
  std::vector<std::shared_ptr<const Program>> programs_;

  // The canonical keys "__index" and "__newindex", made at first need.
  Value indexKey_;
  Value newindexKey_;

  TrackedObject trackedHead_{ObjType::Cell};
  bool fuse_ = true;
};

// Converts a program constant into a value (strings are made unpooled).
Value ConstantValue(const Constant& c);

}  // namespace lua
