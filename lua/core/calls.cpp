// Calls of function values, global resolution and the intrinsics pcall,
// xpcall, pairs, ipairs and the rejected iterator.
#include "lua/core/execution.h"

namespace lua {
namespace {

// A name like "(builtin pcall)" is 15 characters; ResolveUncached drops the 9 of this prefix and
// the closing parenthesis and is left with "pcall".
constexpr std::string_view kBuiltinPrefix = "(builtin ";
constexpr std::string_view kRejectIterator = "(reject iterator)";

Binding Native(std::string name, NativeFunction fn) {
  Binding b;
  b.name = std::move(name);
  b.native = std::move(fn);
  return b;
}

}  // namespace

// f and args are borrowed, not copied: callRoots_ keeps the address of f and the span until the
// call returns, so the caller's storage must stay put that long.
base::Result<ValueVec> Execution::Call(const Value& f, std::span<const Value> args) {
  int64_t scratchMark = scratch_;
  callRoots_.push_back({&f, args});
  // Runs on each way out, errors included. memory_ is corrected before scratch_ is reset, since
  // the correction is their difference: with a mark of 100, scratch_ at 160 and memory_ at 500,
  // memory_ drops to 440.
  struct Unwind {
    Execution& ex;
    int64_t mark;
    ~Unwind() {
      ex.memory_ += mark - ex.scratch_;
      ex.scratch_ = mark;
      ex.callRoots_.pop_back();
    }
  } unwind{*this, scratchMark};

  // Charged after the guard exists, so a refused charge still pops the root pushed above.
  if (auto st = Charge(1); !st) return std::unexpected(st.error());
  if (f.IsClosure()) {
    if (f.AsClosure()->owner != this || !f.AsClosure()->proto) {
      return std::unexpected(Failure(kind::InvalidArgument, "closure belongs to another execution"));
    }
    return RunFrame(f, args);
  }
  if (f.IsHostFunction()) return CallBinding(f, args);
  return std::unexpected(Failure(kind::NotCallable, "value is not callable"));
}

// Takes one of two roads: a native function is followed by AfterNative, a host object by a full
// Check. The argument and result limits hold on both.
base::Result<ValueVec> Execution::CallBinding(const Value& f, std::span<const Value> args) {
  const Binding& b = f.AsHost()->binding;
  if (static_cast<int64_t>(args.size()) > limits_.MultiValues) {
    return std::unexpected(Failure(kind::InvalidArgument, "too many values"));
  }
  if (b.native) {
    // A library function's own road, its list returned as it came.
    auto r = b.native(*this, args);
    if (!r) return std::unexpected(NormalizeError(r.error()));
    if (static_cast<int64_t>(r->size()) > limits_.MultiValues) {
      return std::unexpected(Failure(kind::InvalidReturn, "too many host results"));
    }
    if (auto st = AfterNative(args); !st) return std::unexpected(st.error());
    return r;
  }
  base::Result<ValueVec> r;
  if (b.host) {
    r = b.host->Invoke(*this, b, args);
    if (!r) {
      // Check comes first, so a run that was cancelled or ran out of time reports that rather than
      // the host's own error.
      if (auto st = Check(); !st) return std::unexpected(st.error());
      return std::unexpected(NormalizeError(r.error()));
    }
    // The host's result list is dropped here and the first argument answered instead, so the size
    // limit below does not apply to it.
    if (b.returnReceiver) {
      if (args.empty()) return std::unexpected(Failure(kind::InvalidArgument, "receiver required"));
      if (auto st = Check(); !st) return std::unexpected(st.error());
      return ValueVec{args[0]};
    }
  } else {
    return std::unexpected(Failure(kind::NotCallable, "value is not callable"));
  }
  if (static_cast<int64_t>(r->size()) > limits_.MultiValues) {
    return std::unexpected(Failure(kind::InvalidReturn, "too many host results"));
  }
  // Host functions may have waited: the clock and the context are read at
  // once. Library functions (above) are budgeted code; the next periodic
  // check reads them, unless the call's work outran its charge.
  if (auto st = Check(); !st) return std::unexpected(st.error());
  return r;
}

base::Status Execution::AfterNative(std::span<const Value> args) {
  // A library function may do far more work than it charges: a trim scans
  // the whole of a long text and pays for its short result, a print line is
  // written out. The texts it was handed stand for that work. Calls over
  // short texts only add a few lengths.
  for (const Value& v : args) {
    if (v.IsString()) NoteUnchargedWork(v.AsString()->size());
  }
  // Adds no units of its own, but lets the work just noted bring the reading of the clock and the
  // context forward.
  return Charge(0);
}

base::Result<ValueVec> Execution::NestedCall(const Value& f, std::span<const Value> args) {
  // Compared before counting up: with a limit of 2, depths 0 and 1 may enter and a third nested
  // call is refused.
  if (callbackDepth_ >= limits_.CallbackDepth) {
    return std::unexpected(Failure(kind::CallDepthExceeded, "callback nesting limit exceeded"));
  }
  ++callbackDepth_;
  auto r = Call(f, args);
  // Nothing may return between the two counter changes; a failed call passes through here as well.
  --callbackDepth_;
  return r;
}

base::Result<Value> Execution::NestedCallFirst(const Value& f, std::span<const Value> args) {
  // Small lists only: a long one would keep its room for the whole run.
  constexpr size_t kSpareRoom = 8;
  auto r = NestedCall(f, args);
  if (!r) return std::unexpected(r.error());
  Value first = r->empty() ? Value() : std::move((*r)[0]);
  // Cleared before the list is kept, because values left in it would hold their objects alive. The
  // test below is on capacity, not size: one result in a list with room for 9 is not kept.
  r->clear();
  if (r->capacity() <= kSpareRoom) spareResults_ = std::move(*r);
  return first;
}

void Execution::SetGlobal(std::string_view name, Value v) { globals_[std::string(name)] = std::move(v); }

// Sees just what SetGlobal or Resolve has stored and never resolves anything itself. The pointer
// leads into globals_, so don't hold it across changes to the map.
const Value* Execution::FindGlobal(std::string_view name) const {
  auto it = globals_.find(std::string(name));
  return it == globals_.end() ? nullptr : &it->second;
}

// Stored values win over intrinsics and the environment, so SetGlobal overrides both. Successes
// are cached, nil included; a failure is not, and the next lookup tries again.
base::Result<Value> Execution::Resolve(std::string_view name) {
  if (auto it = globals_.find(std::string(name)); it != globals_.end()) return it->second;
  auto r = ResolveUncached(name);
  if (!r) return r;
  globals_[std::string(name)] = *r;
  return r;
}

// The order decides who shadows whom: intrinsics, require, bindings, globals, then namespaces.
base::Result<Value> Execution::ResolveUncached(std::string_view name) {
  Value v;
  if (name == kRejectIterator && Intrinsic("rejectIterator", v)) return v;
  if (name.starts_with(kBuiltinPrefix) && name.ends_with(")")) {
    std::string_view inner = name.substr(kBuiltinPrefix.size(), name.size() - kBuiltinPrefix.size() - 1);
    if (inner != "rejectIterator" && Intrinsic(inner, v)) return v;
  }
  const Environment* env = env_.get();
  if (env) {
    if (name == "require" && env->require) return MakeHostFunction(*env->require, this);
    if (auto it = env->bindings.find(name); it != env->bindings.end()) return MakeHostFunction(it->second, this);
    if (auto it = env->globals.find(name); it != env->globals.end()) {
      // An entry without a function is a known global whose value is nil, not an unknown one.
      if (!it->second.global) return Value();
      auto g = it->second.global(*this);
      if (!g) return std::unexpected(NormalizeError(g.error()));
      return *g;
    }
    // Members go through Resolve under their full names: member "floor" of "math" is cached as
    // "math.floor" too, and both places give the same value. One failing member fails the whole
    // table. An empty namespace counts as unknown.
    if (auto it = env->namespaces.find(name); it != env->namespaces.end() && !it->second.empty()) {
      auto t = NewTable();
      if (!t) return t;
      Value table = *t;
      for (const std::string& member : it->second) {
        std::string full(name);
        full += '.';
        full += member;
        auto mv = Resolve(full);
        if (!mv) return mv;
        auto key = String(member);
        if (!key) return key;
        if (auto st = Set(table, *key, *mv); !st) return std::unexpected(st.error());
      }
      table.AsTable()->frozen = true;
      return table;
    }
  }
  return std::unexpected(Failure(kind::UnknownGlobal, "unknown global '" + std::string(name) + "'"));
}

namespace {

base::Result<ValueVec> Pcall(Execution& ex, std::span<const Value> args) {
  if (args.empty()) return std::unexpected(ex.Failure(kind::InvalidArgument, "pcall needs a callee"));
  const Value& f = args[0];
  if (f.IsHostFunction() && f.AsHost()->binding.async) {
    return std::unexpected(ex.Failure(kind::HostError, "wrap async function in script function for pcall"));
  }
  // Call records the address of the function it is given; this copy outlives the call.
  Value callee = f;
  auto r = ex.Call(callee, args.subspan(1));
  if (!r) {
    const ScriptError* se = r.error().As<ScriptError>();
    // Errors that are not catchable script errors pass through, so a script cannot swallow them.
    if (!se || !se->Catchable()) return std::unexpected(r.error());
    ValueVec out;
    out.push_back(Value::Boolean(false));
    out.push_back(se->HasValue ? se->Value : Execution::DirectString(se->Message));
    return out;
  }
  ValueVec out;
  // The leading true counts towards the value limit that CallBinding checks: under a limit of 2, a
  // callee with two results makes a list of three, which is refused.
  out.reserve(r->size() + 1);
  out.push_back(Value::Boolean(true));
  for (Value& v : *r) out.push_back(std::move(v));
  return out;
}

// Built from two pcalls. If f raises "x", the first gives false, "x"; the handler is then called
// with "x", after f has unwound, and its first result follows false in the answer. f gets no
// arguments.
base::Result<ValueVec> Xpcall(Execution& ex, std::span<const Value> args) {
  Value f = args.size() > 0 ? args[0] : Value();
  Value handler = args.size() > 1 ? args[1] : Value();
  Value pcall;
  // Made afresh rather than looked up, so a script's own global pcall has no effect here.
  ex.Intrinsic("pcall", pcall);
  Value first[1] = {f};
  auto r = ex.Call(pcall, first);
  if (!r) return r;
  if (!r->empty() && Truth((*r)[0])) return r;
  Value second[2] = {handler, r->size() > 1 ? (*r)[1] : Value()};
  auto r2 = ex.Call(pcall, second);
  if (!r2) return r2;
  ValueVec out;
  out.push_back(Value::Boolean(false));
  if (!r2->empty() && Truth((*r2)[0])) {
    out.push_back(r2->size() > 1 ? (*r2)[1] : Value());
  } else {
    out.push_back(Execution::DirectString("error in error handling"));
  }
  return out;
}

// border is read once, when the iterator is made, so elements appended during the loop are not
// visited.
struct IpairsState {
  Value table;
  int64_t border = 0;
  int64_t i = 0;
};

// Where a traversal stands. index is the zero-based position to read next, one past lastKey. A
// nonzero lastSequence replaces positions once a key outside 1..length was given out; nextKey is
// the key expected next after a dense one.
struct PairsState {
  Value table;
  int64_t index = 0;
  Value lastKey;
  uint64_t lastSequence = 0;
  Value nextKey;
};

bool DenseKey(const Value& k, const Table* t) {
  return k.IsInteger() && k.AsInteger() >= 1 && k.AsInteger() <= t->length();
}

// The loop body may change the table between steps, so the place is found again from the
// remembered keys before the next entry is read.
base::Result<ValueVec> PairsStep(Execution& ex, PairsState& s) {
  const Value& t = s.table;
  Entry cand;
  bool found = false;
  if (s.lastSequence != 0) {
    uint64_t seq = 0;
    auto r = ex.PairAfter(t, s.lastSequence, cand, seq);
    if (!r) return std::unexpected(r.error());
    found = *r;
  } else {
    if (!s.lastKey.IsNil()) {
      int64_t o = -1;
      if (!s.nextKey.IsNil()) {
        auto p = ex.PairPosition(t, s.nextKey);
        if (!p) return std::unexpected(p.error());
        o = *p;
      }
      Entry prev;
      auto pa = ex.PairAt(t, s.index - 1, prev);
      if (!pa) return std::unexpected(pa.error());
      // In an unchanged table nextKey sits exactly at index. If entries before it went away it
      // sits lower, and the traversal follows it there.
      if (!s.nextKey.IsNil() && o >= 0 && o <= s.index) {
        s.index = o;
      } else if (s.index > 0 && (!*pa || !EqualValues(prev.Key, s.lastKey))) {
        // lastKey is no longer just before index. If it is gone, its successor is taken to have
        // moved into its place, so index 3 becomes 2; if it now sits at 4, reading goes on at 5.
        auto p = ex.PairPosition(t, s.lastKey);
        if (!p) return std::unexpected(p.error());
        s.index = *p < 0 ? s.index - 1 : *p + 1;
      }
    }
    auto r = ex.PairAt(t, s.index, cand);
    if (!r) return std::unexpected(r.error());
    found = *r;
  }
  if (!found) return ValueVec{};
  s.lastKey = cand.Key;
  s.index += 1;
  s.nextKey = Value();
  s.lastSequence = 0;
  // The second half admits numbers not held as integers whose normalized key is an integer within
  // 1..length.
  if (DenseKey(cand.Key, t.AsTable()) ||
      (cand.Key.IsNumber() && ex.KeyOf(cand.Key)->IsInteger() && ex.KeyOf(cand.Key)->Integer() >= 1 &&
       ex.KeyOf(cand.Key)->Integer() <= t.AsTable()->length())) {
    Entry next;
    auto r = ex.PairAt(t, s.index, next);
    if (!r) return std::unexpected(r.error());
    if (*r) s.nextKey = next.Key;
  } else {
    // Should this be 0, the next step falls back to positions, which is why index is advanced in
    // either mode.
    s.lastSequence = ex.SequenceOf(t, cand.Key);
  }
  return ValueVec{cand.Key, cand.Value};
}

// Returns the triple a generic for expects: iterator, table, nil. Progress lives in the state the
// iterator captures, so its call arguments are ignored and separate loops don't disturb each
// other.
base::Result<ValueVec> MakeIterator(Execution& ex, std::span<const Value> args, bool ipairs) {
  if (args.empty() || !args[0].IsTable()) {
    return std::unexpected(ex.Failure(kind::TypeMismatch, "iterator requires table"));
  }
  Binding it;
  it.name = "iterator";
  it.captures.push_back(args[0]);
  if (ipairs) {
    auto st = std::make_shared<IpairsState>();
    st->table = args[0];
    st->border = args[0].AsTable()->length();
    it.native = [st](Execution& ex, std::span<const Value>) -> base::Result<ValueVec> {
      st->i += 1;
      // With a border of 3 this gives keys 1, 2, 3 and then an empty list; a nil element in
      // between does not end it.
      if (st->i > st->border) return ValueVec{};
      Value key = Value::Integer(st->i);
      auto v = ex.ScriptIndex(st->table, key);
      if (!v) return std::unexpected(v.error());
      return ValueVec{key, std::move(*v)};
    };
  } else {
    auto st = std::make_shared<PairsState>();
    st->table = args[0];
    it.native = [st](Execution& ex, std::span<const Value>) { return PairsStep(ex, *st); };
  }
  ValueVec out;
  out.push_back(MakeHostFunction(std::move(it), &ex));
  out.push_back(args[0]);
  out.push_back(Value());
  return out;
}

}  // namespace

// Makes a new function object at each call. An unknown name sets out to nil and returns false,
// which lets ResolveUncached go on to the environment.
bool Execution::Intrinsic(std::string_view name, Value& out) {
  if (name == "pcall") {
    out = MakeHostFunction(Native("pcall", Pcall), this);
  } else if (name == "xpcall") {
    out = MakeHostFunction(Native("xpcall", Xpcall), this);
  } else if (name == "pairs") {
    out = MakeHostFunction(Native("pairs", [](Execution& ex, std::span<const Value> a) { return MakeIterator(ex, a, false); }), this);
  } else if (name == "ipairs") {
    out = MakeHostFunction(Native("ipairs", [](Execution& ex, std::span<const Value> a) { return MakeIterator(ex, a, true); }), this);
  } else if (name == "rejectIterator") {
    // Resolving this one succeeds; the error comes when the loop calls it.
    out = MakeHostFunction(Native("rejectIterator", [](Execution& ex, std::span<const Value>) -> base::Result<ValueVec> {
      return std::unexpected(ex.Failure(kind::Unsupported, "generic for requires direct unshadowed pairs or ipairs"));
    }), this);
  } else {
    out = Value();
    return false;
  }
  return true;
}

}  // namespace lua
