// Heap objects, modeled memory, the string pool, the collector's recount
// and the cycle sweep that reclaims unreachable objects for real.
#include <algorithm>
#include <bit>
#include <new>

#include "base/text.h"
#include "lua/unicode/unicode.h"
#include "lua/core/block_allocator.h"
#include "lua/core/execution.h"
#include "lua/core/proto.h"

namespace lua {

// ---- objects ----

// Long texts are hashed in 32-byte blocks over four independent lanes, so
// the lanes' multiplies overlap instead of each waiting on the last; the
// lanes are then folded into one word.
uint64_t StringObject::HashBlocks(const char* p, size_t blocks, uint64_t seed) {
  constexpr uint64_t kMul = 0x9E3779B185EBCA87ull;
  constexpr uint64_t kAdd = 0xC2B2AE3D27D4EB4Full;
  auto lane = [](uint64_t v, const char* q) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    return std::rotl(v + w * kAdd, 31) * kMul;
  };
  uint64_t a = seed + kMul + kAdd, b = seed + kAdd, c = seed, d = seed - kMul;
  for (; blocks > 0; --blocks, p += kLaneBlock) {
    a = lane(a, p);
    b = lane(b, p + 8);
    c = lane(c, p + 16);
    d = lane(d, p + 24);
  }
  return std::rotl(a, 1) + std::rotl(b, 7) + std::rotl(c, 12) + std::rotl(d, 18);
}

Value StringObject::Make(std::string_view text) { return Make(text, HashBytes(text)); }

bool StringObject::IsAscii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    high |= w;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ull) == 0;
}

Value StringObject::Make(std::string_view text, uint64_t hash) { return Make(text, hash, IsAscii(text)); }

Value StringObject::Make(std::string_view text, uint64_t hash, bool ascii) { return Make(text, hash, ascii, true); }

void StringObject::Free(StringObject* s) {
  if (static_cast<Canonical>(s->key_ & kCanonicalMask) == Canonical::Twin) Release(s->TwinWord());
  const size_t room = s->twinRoom_ ? kTwinRoom : 0;
  const size_t bytes = room + BlockBytes(s->size());
  s->~StringObject();
  FreeBlock(reinterpret_cast<char*>(s) - room, bytes);
}

Value StringObject::Make(std::string_view text, uint64_t hash, bool ascii, bool twinRoom) {
  const size_t room = twinRoom ? kTwinRoom : 0;
  char* mem = static_cast<char*>(AllocateBlock(room + BlockBytes(text.size())));
  StringObject* s =
      new (mem + room) StringObject(static_cast<uint32_t>(text.size()), static_cast<uint32_t>(hash), ascii, twinRoom);
  if (!text.empty()) std::memcpy(s->data_, text.data(), text.size());
  s->data_[text.size()] = '\0';
  return Value::Object(Kind::String, s);
}

namespace {

// Objects whose count reached zero wait here, so freeing a long chain of
// tables runs in a loop instead of recursing once per link.
thread_local std::vector<GcObject*> t_pendingFree;
thread_local bool t_draining = false;

// Spent objects kept for reuse by the thread that freed them.
template <class T>
struct FreeCache {
  std::vector<T*> free;
  ~FreeCache() {
    for (T* o : free) delete o;
  }
  // A spent object if one is kept, else a new one.
  T* Take() {
    if (free.empty()) return new T();
    T* o = free.back();
    free.pop_back();
    return o;
  }
};

// Value lists come and go with nearly every call and assignment.
thread_local FreeCache<ValueList> t_lists;
constexpr size_t kListCacheSize = 256;

// The room of spent result lists, for the next host call's results. A few
// are enough: a host call that runs script code that calls a host function
// holds one list per such level while the innermost is read.
struct ResultRoom {
  static constexpr size_t kKept = 4;
  static constexpr size_t kMaxRoom = 8;  // values; larger room goes back to malloc
  ValueVec kept[kKept];
  size_t count = 0;
};
// Constant-initialized, so a thread's first use needs no guard; its room
// goes when the thread ends.
thread_local constinit ResultRoom t_resultRoom;

// Tables too: short-lived small tables are the usual garbage of a script,
// and they often die a whole tree at a time, thousands at once; a large
// table is often rebuilt in a loop. A kept table holds on to its part
// storage, so the cache is bounded by the bytes it keeps rather than by a
// count: a few megabytes let a tree of thousands of small tables, or one
// large table, be rebuilt without asking malloc for much, and a table
// larger than that is freed.
class TableCache {
 public:
  ~TableCache() {
    for (const Kept& k : free_) delete k.table;
  }
  Table* Take() {
    if (free_.empty()) return new Table();
    Kept k = free_.back();
    free_.pop_back();
    kept_ -= k.bytes;
    // A tree freed at once went cold while it waited; fetch the table the
    // next NewTable will get while the script works on this one.
    if (!free_.empty()) Prefetch(free_.back().table);
    return k.table;
  }
  // Keeps a dead table for the next NewTable while the budget allows: with
  // all its storage, else with its order and index only (the array and
  // hashed entries are the larger part), else not at all.
  void Give(Table* t) {
    t->ResetForReuse();
    size_t bytes = t->StorageBytes();
    if (kept_ + bytes > kBudget) {
      t->Clear();
      bytes = t->StorageBytes();
    }
    if (kept_ + bytes > kBudget) {
      delete t;
      return;
    }
    kept_ += bytes;
    free_.push_back({t, bytes});
  }

 private:
  struct Kept {
    Table* table;
    size_t bytes;  // its StorageBytes(), read without touching the table
  };
  static void Prefetch(const Table* t) {
    const char* p = reinterpret_cast<const char*>(t);
    for (size_t line = 0; line < sizeof(Table); line += 64) __builtin_prefetch(p + line, 1);
  }
  static constexpr size_t kBudget = size_t{4} << 20;
  std::vector<Kept> free_;
  size_t kept_ = 0;  // bytes of the kept tables
};
thread_local TableCache t_tables;

// And closures made in loops, with the cells they capture: lists linked
// through gcNext, which an untracked object leaves unused. Of trivial
// type, so a thread reaches its own without a guard; what is left is freed
// when the thread ends.
struct SpareList {
  TrackedObject* head = nullptr;
  uint32_t count = 0;
  bool reaped = false;  // the thread's end is set to free the list
};
thread_local constinit SpareList t_spareClosures;
thread_local constinit SpareList t_spareCells;

template <class T>
LUA_INLINE T* TakeSpare(SpareList& spare) {
  TrackedObject* o = spare.head;
  if (!o) return new T();
  spare.head = o->gcNext;
  --spare.count;
  o->gcNext = nullptr;
  return static_cast<T*>(o);
}

constexpr size_t kClosureCacheSize = 256;
constexpr size_t kKeptUpvalues = 16;

template <class T>
void FreeSpares(SpareList& spare) {
  while (TrackedObject* o = spare.head) {
    spare.head = o->gcNext;
    delete static_cast<T*>(o);
  }
  spare.count = 0;
}

// Frees the thread's spare closures and cells when it ends.
struct SpareReaper {
  ~SpareReaper() {
    FreeSpares<Closure>(t_spareClosures);
    FreeSpares<Cell>(t_spareCells);
  }
};

// Once per thread, at its first spare object: the reaper's destructor is
// registered when it is first reached.
__attribute__((noinline)) void ArmSpareReaper() {
  static thread_local SpareReaper reaper;
  (void)reaper;
  t_spareClosures.reaped = true;
  t_spareCells.reaped = true;
}

// Keeps o, dead and untracked, unless enough are kept already.
LUA_INLINE bool KeepSpare(SpareList& spare, TrackedObject* o) {
  if (spare.count >= kClosureCacheSize) return false;
  if (!spare.reaped) ArmSpareReaper();
  o->gcNext = spare.head;
  spare.head = o;
  ++spare.count;
  return true;
}

// A cell whose count reached zero, while objects are being freed: what
// its value frees waits among the pending objects.
// Inline in both callers: a closure's own cell is the common case.
LUA_INLINE void DestroyCell(Cell* c) {
  Execution::Untrack(c);
  if (KeepSpare(t_spareCells, c)) {
    c->value = Value();
    c->mark = 0;
    c->gcRefs = 0;
  } else {
    delete c;
  }
}

LUA_INLINE void Destroy(GcObject* o) {
  switch (o->type) {
    case ObjType::String: {
      StringObject::Free(static_cast<StringObject*>(o));
      return;
    }
    case ObjType::Table: {
      Execution::Untrack(static_cast<TrackedObject*>(o));
      t_tables.Give(static_cast<Table*>(o));
      return;
    }
    case ObjType::Closure: {
      Execution::Untrack(static_cast<TrackedObject*>(o));
      auto* c = static_cast<Closure*>(o);
      // A cell only this closure held goes now rather than by the pending
      // list: freeing it frees nothing more in place.
      for (Cell* cell : c->upvalues) {
        if (--cell->refs == 0) DestroyCell(cell);
      }
      if (c->upvalues.capacity() <= kKeptUpvalues && KeepSpare(t_spareClosures, c)) {
        c->upvalues.clear();
        c->proto = nullptr;
        c->owner = nullptr;
        c->mark = 0;
        c->gcRefs = 0;
      } else {
        delete c;
      }
      return;
    }
    case ObjType::Host:
      Execution::Untrack(static_cast<TrackedObject*>(o));
      delete static_cast<HostFunction*>(o);
      return;
    case ObjType::Cell:
      DestroyCell(static_cast<Cell*>(o));
      return;
    case ObjType::List: {
      auto* l = static_cast<ValueList*>(o);
      if (t_lists.free.size() < kListCacheSize && l->values.capacity() <= 64) {
        l->values.clear();
        t_lists.free.push_back(l);
      } else {
        delete l;
      }
      return;
    }
  }
}

}  // namespace

Table* NewTableObject() { return t_tables.Take(); }

// Out of line: made inline, the step loop around them came out slower.
Closure* NewClosure() { return TakeSpare<Closure>(t_spareClosures); }

Cell* NewCell() { return TakeSpare<Cell>(t_spareCells); }

ValueList* NewList() { return t_lists.Take(); }

ValueVec NewResults() {
  ResultRoom& room = t_resultRoom;
  if (room.count == 0) return {};
  return std::move(room.kept[--room.count]);
}

void KeepResultRoom(ValueVec&& spent) {
  spent.clear();
  ResultRoom& room = t_resultRoom;
  if (room.count == ResultRoom::kKept || spent.capacity() == 0 || spent.capacity() > ResultRoom::kMaxRoom) return;
  room.kept[room.count++] = std::move(spent);
}

void TakeResults(ValueVec& into, ValueVec&& from) {
  into.clear();
  into.swap(from);
  KeepResultRoom(std::move(from));
}

void FreeObject(GcObject* o) {
  if (t_draining) {
    t_pendingFree.push_back(o);
    return;
  }
  // One call site, so the destroying is inlined once.
  t_draining = true;
  for (;;) {
    Destroy(o);
    if (t_pendingFree.empty()) break;
    o = t_pendingFree.back();
    t_pendingFree.pop_back();
  }
  t_draining = false;
}

Value MakeHostFunction(Binding b, Execution* tracker) {
  auto* h = new HostFunction(std::move(b));
  Value v = Value::Object(Kind::Function, h);
  if (tracker) tracker->Track(h);
  return v;
}

Value MakeList(ValueVec values) {
  ValueList* l = NewList();
  l->values = std::move(values);
  return Value::Object(Kind::List, l);
}

size_t Execution::LiveObjects() const {
  size_t n = 0;
  for (TrackedObject* o = trackedHead_.gcNext; o; o = o->gcNext) ++n;
  return n;
}

void Execution::Untrack(TrackedObject* o) {
  if (!o->gcPrev) return;
  o->gcPrev->gcNext = o->gcNext;
  if (o->gcNext) o->gcNext->gcPrev = o->gcPrev;
  o->gcPrev = o->gcNext = nullptr;
}

namespace {

template <class F>
void ForEachChild(GcObject* o, F&& f) {
  auto visit = [&](const Value& v) {
    if (v.IsHeap()) f(v.AsObject());
  };
  switch (o->type) {
    case ObjType::Table: {
      auto* t = static_cast<Table*>(o);
      if (t->metatable) f(t->metatable);
      t->ForEachKeyValue([&](const Value& k, const Value& v) {
        visit(k);
        visit(v);
      });
      return;
    }
    case ObjType::Closure:
      for (Cell* c : static_cast<Closure*>(o)->upvalues) f(c);
      return;
    case ObjType::Cell:
      visit(static_cast<Cell*>(o)->value);
      return;
    case ObjType::Host:
      for (const Value& v : static_cast<HostFunction*>(o)->binding.captures) visit(v);
      return;
    case ObjType::List:
      for (const Value& v : static_cast<ValueList*>(o)->values) visit(v);
      return;
    case ObjType::String:
      return;
  }
}

// Drops what an object refers to; the object itself stays valid but empty.
void ClearObject(GcObject* o) {
  switch (o->type) {
    case ObjType::Table:
      static_cast<Table*>(o)->Clear();
      static_cast<Table*>(o)->owner = nullptr;
      return;
    case ObjType::Closure: {
      auto* c = static_cast<Closure*>(o);
      std::vector<Cell*> up = std::move(c->upvalues);
      c->upvalues.clear();
      c->owner = nullptr;
      c->proto = nullptr;
      for (Cell* cell : up) Release(cell);
      return;
    }
    case ObjType::Cell: {
      Value gone = std::move(static_cast<Cell*>(o)->value);
      return;
    }
    case ObjType::Host: {
      auto* h = static_cast<HostFunction*>(o);
      ValueVec gone = std::move(h->binding.captures);
      h->binding.captures.clear();
      NativeFunction fn = std::move(h->binding.native);  // its state may hold values too
      h->binding.native = nullptr;
      return;
    }
    default:
      return;
  }
}

}  // namespace

void Execution::SweepCycles() {
  // Reference counts minus references from other tracked objects leave the
  // references held from outside (registers, globals, native code); whatever
  // those cannot reach is garbage held up only by cycles.
  std::vector<TrackedObject*> all;
  for (TrackedObject* o = trackedHead_.gcNext; o; o = o->gcNext) {
    o->mark = 1;
    o->gcRefs = static_cast<int32_t>(o->refs);
    all.push_back(o);
  }
  for (TrackedObject* o : all) {
    // Only tracked objects carry the first mark.
    ForEachChild(o, [](GcObject* c) {
      if (c->mark == 1) --static_cast<TrackedObject*>(c)->gcRefs;
    });
  }
  std::vector<GcObject*> work;
  for (TrackedObject* o : all) {
    if (o->gcRefs > 0) {
      o->mark = 2;
      work.push_back(o);
    }
  }
  while (!work.empty()) {
    GcObject* o = work.back();
    work.pop_back();
    ForEachChild(o, [&](GcObject* c) {
      if (c->mark == 1) {
        c->mark = 2;
        work.push_back(c);
      } else if (c->type == ObjType::List) {
        work.push_back(c);  // lists are not tracked; walk through them
      }
    });
  }
  std::vector<GcObject*> garbage;
  for (TrackedObject* o : all) {
    if (o->mark == 1) {
      Retain(o);
      garbage.push_back(o);
    }
    o->mark = 0;
  }
  for (GcObject* o : garbage) ClearObject(o);
  for (GcObject* o : garbage) Release(o);
}

namespace {

// Orders objects by the 4 KiB page they sit on (exact order inside a page
// does not matter for freeing); a counting pass when the pages in between
// are few, a full sort otherwise.
void SortByPage(std::vector<StringObject*>& objects) {
  if (objects.size() < 2) return;
  auto page = [](const StringObject* s) { return reinterpret_cast<uintptr_t>(s) >> 12; };
  auto [lo, hi] = std::minmax_element(objects.begin(), objects.end(),
                                      [&](auto* a, auto* b) { return page(a) < page(b); });
  uintptr_t first = page(*lo);
  uintptr_t span = page(*hi) - first + 1;
  if (span > 4 * objects.size()) {
    std::sort(objects.begin(), objects.end());
    return;
  }
  std::vector<uint32_t> start(span + 1, 0);
  for (const StringObject* s : objects) ++start[page(s) - first + 1];
  for (size_t i = 1; i <= span; ++i) start[i] += start[i - 1];
  std::vector<StringObject*> sorted(objects.size());
  for (StringObject* s : objects) sorted[start[page(s) - first]++] = s;
  objects = std::move(sorted);
}

}  // namespace

void Execution::ClearAll() {
  frames_.clear();
  argStack_.clear();
  argTop_ = 0;
  stack_.clear();
  for (Cell* c : cells_) {
    if (c) Release(c);
  }
  cells_.clear();
  transient_.clear();
  globals_.clear();
  loadedModules.clear();
  // Released in address order: a large pool is freed walking memory
  // forwards instead of hopping at random.
  std::vector<StringObject*> pooled;
  pooled.reserve(pool_.size());
  pool_.ForEach([&](StringObject* s) { pooled.push_back(s); });
  pool_.Clear();
  SortByPage(pooled);
  // Each string is touched once, to be freed; ask for the ones a little
  // ahead so their misses overlap.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < pooled.size(); ++i) {
    if (i + kAhead < pooled.size()) __builtin_prefetch(pooled[i + kAhead], 1);
    StringObject* s = pooled[i];
    s->SetPooled(false);
    Release(s);
  }
  StringPool canon = std::move(canon_);
  canon_.Clear();
  canon.ForEach([](StringObject* s) { Release(s); });
  auto loose = std::move(looseTwins_);
  looseTwins_.clear();
  for (auto& [s, twin] : loose) {
    Release(s);
    Release(twin);
  }
  std::vector<TrackedObject*> all;
  for (TrackedObject* o = trackedHead_.gcNext; o; o = o->gcNext) {
    Retain(o);
    all.push_back(o);
  }
  for (TrackedObject* o : all) ClearObject(o);
  for (TrackedObject* o : all) {
    Untrack(o);
    Release(o);
  }
}

// ---- modeled memory ----

base::Status Execution::AllocateSlow(int64_t n) {
  if (n >= 0 && limits_.MemoryBytes - memory_ < n) {
    if (auto st = Collect(); !st) return st;
  }
  if (n >= 0 && limits_.MemoryBytes - memory_ >= n) {
    memory_ += n;
    return {};
  }
  return std::unexpected(Failure(kind::MemoryLimitExceeded, "modeled memory limit exceeded"));
}

base::Status Execution::ReserveScratch(int64_t n) {
  if (auto st = Allocate(n); !st) return st;
  scratch_ += n;
  return {};
}

Value Execution::ArgsRefOf(const Frame& f) {
  return f.argsInRegisters ? Value::RegisterArgsRef(static_cast<uint32_t>(f.base), f.argCount)
                           : Value::ArgsRef(f.argBase, f.argCount);
}

namespace {

// The objects a collection has reached, by a mark on each object and a list
// to take the marks off again: a hash set of them took five times the
// bytes, at the moment memory is short. Marks are off again when it ends,
// as the cycle sweep expects.
class ReachedSet {
 public:
  ReachedSet() = default;
  ReachedSet(const ReachedSet&) = delete;
  ReachedSet& operator=(const ReachedSet&) = delete;
  ~ReachedSet() { Clear(); }
  void Clear() {
    for (GcObject* o : reached_) o->mark = 0;
    reached_.clear();
  }
  // True the first time an object is offered.
  bool insert(GcObject* o) {
    if (o->mark == kReached) return false;
    o->mark = kReached;
    reached_.push_back(o);
    return true;
  }

 private:
  static constexpr uint8_t kReached = 3;  // apart from the cycle sweep's 1 and 2
  std::vector<GcObject*> reached_;
};

}  // namespace

base::Status Execution::Collect() {
  int64_t total = scratch_;
  StringPool pool;  // the texts reached, each once
  ReachedSet seen;
  std::vector<Value> work;
  auto heapFull = [&]() { return std::unexpected(Failure(kind::MemoryLimitExceeded,
                                                         "reachable modeled heap exceeds memory limit")); };
  auto add = [&](int64_t amount) {
    if (amount < 0 || limits_.MemoryBytes - total < amount) return false;
    total += amount;
    return true;
  };

  // Each frame's implied stand-in goes where it would stand: just below
  // the frame's mark, after the transient roots of the steps that called it.
  size_t framesSeen = 0;
  auto impliedBelow = [&](size_t index) {
    for (; framesSeen < frames_.size() && frames_[framesSeen].transientMark <= index; ++framesSeen) {
      if (frames_[framesSeen].argsImplied) work.push_back(ArgsRefOf(frames_[framesSeen]));
    }
  };
  for (size_t i = 0; i < transient_.size(); ++i) {
    impliedBelow(i);
    work.push_back(transient_[i]);
  }
  impliedBelow(SIZE_MAX);
  if (hostRoots_) {
    int64_t bytes = 0;
    hostRoots_(work, bytes);
    if (!add(bytes)) return heapFull();
  }
  for (auto& [name, v] : globals_) work.push_back(v);
  for (auto& [name, v] : loadedModules) work.push_back(v);
  for (const CallRoot& r : callRoots_) {
    work.push_back(*r.f);
    for (const Value& v : r.args) work.push_back(v);
  }
  for (const Frame& f : frames_) {
    if (!add(f.registerBytes)) return heapFull();
    work.push_back(f.closure);
    const Value* args = f.argsInRegisters ? stack_.data() + f.base : argStack_.data() + f.argBase;
    for (uint32_t i = 0; i < f.argCount; ++i) work.push_back(args[i]);
    int64_t n = f.registerBytes / 16;
    for (int64_t r = 0; r < n; ++r) {
      Cell* c = cells_[f.base + r];
      if (c) {
        if (seen.insert(c)) {
          if (!add(32)) return heapFull();
          work.push_back(c->value);
        }
      } else {
        work.push_back(stack_[f.base + r]);
      }
    }
  }

  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    if (auto st = Charge(1); !st) return st;
    switch (v.kind()) {
      case Kind::String: {
        StringObject* s = v.AsString();
        if (!pool.Find(s->view(), s->hash())) {
          pool.Insert(s);
          if (!add(static_cast<int64_t>(s->size()))) return heapFull();
        }
        break;
      }
      case Kind::Table: {
        Table* t = v.AsTable();
        if (!seen.insert(t)) break;
        if (!add(64 + 32 * t->count())) return heapFull();
        if (t->metatable) work.push_back(Value::Object(Kind::Table, t->metatable));
        t->ForEachKeyValue([&](const Value& k, const Value& val) {
          work.push_back(k);
          work.push_back(val);
        });
        break;
      }
      case Kind::Function: {
        if (v.IsHostFunction()) {
          if (seen.insert(v.AsObject())) {
            for (const Value& c : v.AsHost()->binding.captures) work.push_back(c);
          }
          break;
        }
        Closure* c = v.AsClosure();
        if (!seen.insert(c)) break;
        if (!add(64 + 16 * static_cast<int64_t>(c->upvalues.size()))) return heapFull();
        for (Cell* cell : c->upvalues) {
          if (seen.insert(cell)) {
            if (!add(32)) return heapFull();
            work.push_back(cell->value);
          }
        }
        break;
      }
      case Kind::Phantom: {
        // Its elements sit in the registers that read them, visited there;
        // each still costs the unit the list's own element visit would.
        int64_t n = v.AsInteger();
        if (!add(16 * n)) return heapFull();
        for (int64_t i = 0; i < n; ++i) {
          if (auto st = Charge(1); !st) return st;
        }
        break;
      }
      case Kind::ArgsRef: {
        // A script call's argument list, counted as the list it stands for.
        if (!add(16 * static_cast<int64_t>(v.ArgsCount()))) return heapFull();
        const Value* args = (v.ArgsInRegisters() ? stack_.data() : argStack_.data()) + v.ArgsBase();
        for (uint32_t i = 0; i < v.ArgsCount(); ++i) work.push_back(args[i]);
        break;
      }
      case Kind::List: {
        const ValueVec& vals = v.AsList()->values;
        if (!add(16 * static_cast<int64_t>(vals.size()))) return heapFull();
        for (const Value& e : vals) work.push_back(e);
        break;
      }
      default:
        break;
    }
  }

  // Before anything is released: a freed object must not keep the mark.
  seen.Clear();
  memory_ = total;
  // The set of reached texts becomes the pool: each keeps (or takes over)
  // its pooled copy, which sits where the reached string did.
  pool.ReplaceEach([&](StringObject* s) {
    StringObject* old = pool_.Find(s->view(), s->hash());
    StringObject* keep = old ? old : s;
    Retain(keep);
    keep->SetPooled(true);
    return keep;
  });
  StringPool previous = std::move(pool_);
  pool_ = std::move(pool);
  previous.ForEach([&](StringObject* s) {
    if (pool_.Find(s->view(), s->hash()) == s) {
      Release(s);
      return;
    }
    s->SetPooled(false);
    // A pooled copy stands as its text's canonical twin without an entry of
    // canon_ (see Canonical); leaving the pool alive, it takes one there,
    // with the pool's reference, so its text keeps that one twin. One
    // without twin room whose twin is not known yet becomes its text's twin
    // too, unless the text has one: no later string of the text may make it
    // need another (Intern takes the registered one up again).
    if (s->refs > 1) {
      StringObject* known = s->KnownCanonical();
      StringObject* registered = canon_.Find(s->view(), s->hash());
      if (known == s && registered != s) {
        canon_.Insert(s);
        return;
      }
      if (!known && !s->HasTwinRoom() && !registered && !looseTwins_.contains(s)) {
        s->SetCanonicalSelf();
        canon_.Insert(s);
        return;
      }
    }
    Release(s);
  });
  // Canonical twins that nothing else refers to any more.
  StringPool canon(true);
  canon.Reserve(canon_.size());
  std::vector<StringObject*> unused;
  canon_.ForEach([&](StringObject* s) {
    if (s->refs == 1) {
      unused.push_back(s);
    } else {
      canon.Insert(s);
    }
  });
  canon_ = std::move(canon);
  for (StringObject* s : unused) Release(s);
  std::erase_if(looseTwins_, [](const auto& pair) {
    if (pair.first->refs != 1) return false;
    Release(pair.first);
    Release(pair.second);
    return true;
  });
  SweepCycles();
  return {};
}

// ---- strings ----

base::Result<Value> Execution::String(std::string_view text) { return MakeString(text, false); }

base::Result<Value> Execution::MakeString(std::string_view text, bool validUtf8) {
  if (auto st = Charge(text.size() / 16); !st) return std::unexpected(st.error());
  if (!validUtf8 && !base::IsValidUTF8(text)) {
    return std::unexpected(Failure(kind::InvalidReturn, "invalid UTF-8 text"));
  }
  if (static_cast<int64_t>(text.size()) > limits_.StringBytes) {
    return std::unexpected(Failure(kind::StringLimitExceeded, "string byte limit exceeded"));
  }
  auto v = Intern(text, std::nullopt);
  if (v) transient_.push_back(*v);
  return v;
}

base::Result<Value> Execution::Intern(std::string_view text, std::optional<bool> ascii) {
  uint64_t hash = StringObject::HashBytes(text);
  bool bare;
  if (StringObject* pooled = pool_.Find(text, hash, bare)) {
    pooled->SetAsked();
    return Value::Object(Kind::String, pooled);
  }
  return InternAbsent(text, hash, ascii, bare);
}

base::Result<Value> Execution::InternAbsent(std::string_view text, uint64_t hash, std::optional<bool> ascii,
                                            bool bare) {
  // A text kept bare is in the pool and was charged when it entered: only
  // its string is made again.
  if (!bare) {
    if (auto st = Allocate(static_cast<int64_t>(text.size())); !st) return std::unexpected(st.error());
  }
  // A canonical twin of exactly this text becomes the pooled copy: a new
  // object would be a second string of the text and so need the twin room
  // the pool's ASCII strings go without.
  StringObject* s = canon_.MayHold(hash) ? canon_.Find(text, hash) : nullptr;
  Value v;
  if (s) {
    v = Value::Object(Kind::String, s);
  } else {
    const bool isAscii = ascii ? *ascii : StringObject::IsAscii(text);
    // Only a text that may decompose can have a twin of another text.
    v = StringObject::Make(text, hash, isAscii, !isAscii);
    s = v.AsString();
  }
  Retain(s);
  s->SetPooled(true);
  if (bare) {
    // Its text is asked for again, like a string found.
    s->SetAsked();
    pool_.Restore(s);
  } else {
    pool_.Insert(s);
  }
  return v;
}

void Execution::SetTwin(StringObject* s, StringObject* c) {
  Retain(c);
  if (s->HasTwinRoom()) {
    s->SetTwin(c);
    return;
  }
  // Should a string without room ever need another twin, the execution
  // keeps the pair; both stay alive until nothing else holds s.
  Retain(s);
  looseTwins_.emplace(s, c);
}

StringObject* Execution::Canonical(StringObject* s) {
  if (StringObject* known = s->KnownCanonical()) return known;
  if (!looseTwins_.empty()) {
    if (auto it = looseTwins_.find(s); it != looseTwins_.end()) return it->second;
  }
  std::string decomposed;
  std::string_view text = s->view();
  if (!s->ascii()) {
    decomposed = CanonicalText(text);
    text = decomposed;
    NoteUnchargedWork(s->size());
  }
  uint64_t hash = s->ascii() ? s->hash() : StringObject::HashBytes(text);
  StringObject* c = canon_.Find(text, hash);
  if (!c) {
    // The pooled copy of the canonical text is its own twin: registered by
    // the pool, it needs no entry of canon_ while it stays pooled (Collect
    // gives it one when it leaves the pool alive).
    if (StringObject* p = pool_.Find(text, hash)) {
      if (!p->KnownCanonical()) p->SetCanonicalSelf();
      c = p->KnownCanonical();
    }
  }
  if (c) {
    if (c == s) {
      s->SetCanonicalSelf();
    } else {
      SetTwin(s, c);
    }
    return c;
  }
  if (text == s->view()) {
    Retain(s);
    canon_.Insert(s);
    s->SetCanonicalSelf();
    return s;
  }
  Value twin = StringObject::Make(text, hash, StringObject::IsAscii(text), false);
  c = twin.AsString();
  c->SetCanonicalSelf();
  Retain(c);  // held by canon_
  canon_.Insert(c);
  SetTwin(s, c);
  return c;
}

bool Execution::StringEqual(StringObject* a, StringObject* b) {
  if (a == b) return true;
  if (a->ascii() && b->ascii()) return a->size() == b->size() && a->hash() == b->hash() && a->view() == b->view();
  return Canonical(a) == Canonical(b);
}

}  // namespace lua
