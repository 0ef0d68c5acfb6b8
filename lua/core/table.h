// The table object: an integer-indexed array part plus an insertion-ordered
// open-addressing hash for every other key.
//
// The array part holds the integer keys 1..arr_.size() that are present
// (absent ones are nil holes); it starts at the border but also takes
// integer keys above it while it stays at least half full, so keys written
// without key 1 (2..n) are array accesses too. The border (`length_`) is
// tracked on its own.
//
// Every present key also has a slot in `slots_`, in the order keys were
// added; that order is what iteration and the positional primitives walk.
// A slot is 8 bytes: an array key's slot only marks its place in the order
// (its value lives in the array), a hashed key's slot names its entry of
// `hashed_`, so walking costs exactly what the ordered key list would cost.
// Deleted slots and entries become tombstones, compacted away in bulk.
// Each slot has a sequence number, the count of slots added up to it, which
// an iteration holds across steps: until the order is first compacted it
// is the slot's position + 1 and is not stored; from then on the numbers
// sit in an array of their own beside the slots (see Numbering).
//
// These are the raw mechanics; charging, limits and ownership checks are the
// execution's (tables_runtime.cpp).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lua/core/compact_vector.h"
#include "lua/core/function.h"
#include "lua/core/nominal_tag.h"
#include "lua/core/string_object.h"
#include "lua/core/value.h"

namespace lua {

// The number each kind mixes into the hash: fixed apart from the order of
// Kind, so that slot placement stays as it was when the kinds were
// renumbered (nil, boolean, integer, number, string, then the rest).
constexpr uint64_t HashCodeOf(Kind kind) {
  constexpr uint64_t kCodes = 0x98'7653'2140ull;  // a nibble per kind, Nil's lowest
  return (kCodes >> (4 * static_cast<unsigned>(kind))) & 0xF;
}
static_assert(HashCodeOf(Kind::Nil) == 0 && HashCodeOf(Kind::Integer) == 1 && HashCodeOf(Kind::Number) == 2 &&
              HashCodeOf(Kind::String) == 3 && HashCodeOf(Kind::Boolean) == 4 && HashCodeOf(Kind::Table) == 5 &&
              HashCodeOf(Kind::Function) == 6 && HashCodeOf(Kind::List) == 7 && HashCodeOf(Kind::Phantom) == 8 &&
              HashCodeOf(Kind::ArgsRef) == 9);

// A normalized key: integral floats as integers, strings by canonical twin.
struct TableKey {
  Kind kind = Kind::Nil;
  uint64_t bits = 0;
  bool operator==(const TableKey&) const = default;
  bool IsInteger() const { return kind == Kind::Integer; }
  int64_t Integer() const { return static_cast<int64_t>(bits); }
  static TableKey OfInteger(int64_t i) { return {Kind::Integer, static_cast<uint64_t>(i)}; }
};

struct Entry {
  lua::Value Key;
  lua::Value Value;
};

// The host form of a run's result carried by a detached table, in one
// pointer: nearly every table has none.
class ExportedForm {
 public:
  explicit operator bool() const { return form_ != nullptr; }
  const HostValue& operator*() const { return **form_; }
  ExportedForm& operator=(std::shared_ptr<const HostValue> form) {
    form_ = form ? std::make_unique<std::shared_ptr<const HostValue>>(std::move(form)) : nullptr;
    return *this;
  }
  void reset() { form_.reset(); }

 private:
  std::unique_ptr<std::shared_ptr<const HostValue>> form_;
};

class Table : public TrackedObject {
 public:
  Table() : TrackedObject(ObjType::Table) {}
  ~Table();

 private:
  // First, where it fills the last word of the tracked object's fields.
  uint32_t length_ = 0;  // the border

 public:
  Execution* owner = nullptr;
  NominalTag nominal;
  Table* metatable = nullptr;  // counted reference
  // The host form of a run's result carried by a detached table (no owner,
  // no entries); set only by the embedding layer.
  ExportedForm exported;

  int64_t length() const { return length_; }
  int64_t count() const { return int64_t{arrLive_} + liveHash_; }

  // The value under key, or nullptr when absent.
  LUA_INLINE const Value* Find(const TableKey& k) const {
    if (k.kind == Kind::Integer) {
      uint64_t i = k.bits - 1;  // key 1 is array element 0
      if (i < arr_.size()) return arr_[i].IsNil() ? nullptr : &arr_[i];
      return hashInts_ == 0 ? nullptr : FindHashedInteger(k.Integer());
    }
    return FindHashed(k);
  }
  LUA_INLINE Value* FindMutable(const TableKey& k) { return const_cast<Value*>(Find(k)); }
  // Find for a string key, trying first the hashed entry at hint: where an
  // earlier lookup of the same key found it, in this table or in another.
  // The entry is taken only when it holds that very key, so a hint left
  // behind by a delete, a rehash or another table is merely a miss; the
  // full lookup then runs and the hint follows the entry it finds. The
  // key's kind is taken as String, which spares the hash a look at it.
  LUA_INLINE const Value* FindStringHinted(const TableKey& k, uint32_t& hint) const {
    const TableKey sk{Kind::String, k.bits};
    if (hint < hashed_.size()) {
      const Hashed& h = hashed_[hint];
      if (h.keyBits == sk.bits && h.keyKind == Kind::String) return &h.val;
    }
    // A method looked up in its object first is mostly absent there: the
    // key's bit, clear in the table's string keys, says so with no probe.
    if (twins_ == 0 && !(stringKeys_ & StringKeyBit(Hash(sk)))) return nullptr;
    int64_t e = FindSlot(sk);
    if (e < 0) return nullptr;
    hint = static_cast<uint32_t>(e);
    return &hashed_[static_cast<size_t>(e)].val;
  }
  LUA_INLINE Value* FindStringHintedMutable(const TableKey& k, uint32_t& hint) {
    return const_cast<Value*>(FindStringHinted(k, hint));
  }
  // The value under integer key i, nil when absent: a hole of the array
  // part is itself nil, so a read there needs no test of its own.
  LUA_INLINE const Value& GetInteger(int64_t i) const {
    uint64_t at = static_cast<uint64_t>(i) - 1;
    if (at < arr_.size()) return arr_[at];
    const Value* found = hashInts_ == 0 ? nullptr : FindHashedInteger(i);
    return found ? *found : kNilValue;
  }

  // Border steps that inserting the absent key k would take: 0 unless k is
  // length()+1, else 1 plus the run of present integers above it.
  LUA_INLINE int64_t GrowthSteps(const TableKey& k) const {
    if (k.kind != Kind::Integer || k.Integer() != length_ + 1) return 0;
    // Appending to a dense array with no hashed integers: nothing lies above.
    if (static_cast<size_t>(length_) == arr_.size() && hashInts_ == 0) return 1;
    return GrowthStepsAbove(k);
  }

  // Filling an array in order is the common case: the absent key k is the
  // one just past the array part, room for it is already reserved, and no
  // hashed integer key lies above it. Inserting it then appends one element
  // (AppendInPlace) and takes one border step when the border is the
  // array's end, none below a hole.
  LUA_INLINE bool AppendsInPlace(const TableKey& k) const {
    return k.kind == Kind::Integer && k.bits == arr_.size() + 1 && hashInts_ == 0 && arr_.size() < arr_.capacity() &&
           slots_.size() < slots_.capacity() && static_cast<int64_t>(k.bits) <= kArrayMax;
  }
  LUA_INLINE bool AppendMovesBorder() const { return static_cast<size_t>(length_) == arr_.size(); }
  // Insert of a key for which AppendsInPlace holds, with a value not nil.
  template <class V>
  LUA_INLINE void AppendInPlace(const Value& key, V&& v) {
    const auto k = static_cast<uint32_t>(arr_.size() + 1);
    if (AppendMovesBorder()) ++length_;
    arr_.push_back_in_room(std::forward<V>(v), static_cast<uint32_t>(slots_.size()));
    slots_.emplace_back_in_room(Slot{k, SlotState::Array, key.IsNumber()});
    if (__builtin_expect(numbering_ != nullptr, 0)) NumberLastSlot();
    ++arrLive_;
  }

  // Adds an absent key (key is the value as written) and grows the border.
  LUA_INLINE void Insert(const TableKey& k, const Value& key, Value v) {
    if (!v.IsNil() && AppendsInPlace(k)) {
      AppendInPlace(key, std::move(v));
      return;
    }
    InsertSlow(k, key, std::move(v));
  }
  // An object's fields are mostly stored into a table that has room for
  // them (a fresh table reuses a spent one's storage): a new string key,
  // written as its own canonical twin, then needs no growth, no rehash and
  // no look at its form. AppendStringInPlace makes exactly the entry, slot
  // and index place that Insert would make.
  LUA_INLINE bool AppendsStringInPlace(const TableKey& k, const Value& key) const {
    return reinterpret_cast<uintptr_t>(key.AsObject()) == k.bits && !hashed_.full() &&
           slots_.size() < slots_.capacity();
  }
  // Insert of an absent string key for which AppendsStringInPlace holds,
  // with a value not nil.
  LUA_INLINE void AppendStringInPlace(const TableKey& k, const Value& key, const Value& v) {
    const auto entry = static_cast<uint32_t>(hashed_.size());
    hashed_.emplace_back(key, k, v, static_cast<uint32_t>(slots_.size()));
    slots_.emplace_back_in_room(Slot{entry, SlotState::Live, false});
    if (__builtin_expect(numbering_ != nullptr, 0)) NumberLastSlot();
    ++liveHash_;
    const uint64_t hash = Hash(k);
    stringKeys_ |= StringKeyBit(hash);
    const size_t mask = hashed_.indexSize() - 1;
    size_t i = hash & mask;
    while (hashed_.indexSlot(i) != 0) i = (i + 1) & mask;
    hashed_.indexSlot(i) = entry + 2;
  }
  // Removes a present key; a border key moves the keys above it to the end
  // of the order.
  void Erase(const TableKey& k);

  // Positional primitives over the iteration order; `walked` receives the
  // number of ordered keys examined past the border part.
  bool PairAt(int64_t n, Entry& out, int64_t& walked) const;
  int64_t PairPosition(const TableKey& k, int64_t& walked) const;
  bool PairAfter(uint64_t seq, Entry& out, uint64_t& outSeq, int64_t& walked) const;
  // The sequence number of a present non-border key (0 when none).
  uint64_t SequenceOf(const TableKey& k) const;

  std::vector<Entry> Entries() const;
  // Visits every key as written and every value (for the collector).
  template <class F>
  void ForEachKeyValue(F&& f) const {
    // In iteration order: the border part, then the rest as ordered.
    for (int64_t i = 0; i < length_; ++i) f(ArrayKey(slots_[arr_.paired(i)]), arr_[i]);
    for (const Slot& s : slots_) {
      if (s.state == SlotState::Live) {
        f(hashed_[s.ref].key(), hashed_[s.ref].val);
      } else if (s.state == SlotState::Array && static_cast<int64_t>(s.ref) > length_) {
        f(ArrayKey(s), arr_[s.ref - 1]);
      }
    }
  }
  // Drops every entry and the metatable (cycle breaking, execution close).
  void Clear();
  // Makes a dead table as good as new for the next NewTable, keeping its
  // storage (the cache of spent tables bounds how much it keeps). Runs only
  // while freed objects are drained, so the values it drops are queued
  // rather than freed here.
  void ResetForReuse();
  // Real bytes held by the object and its part storage (not the modeled
  // size); bounds the cache of spent tables.
  size_t StorageBytes() const;

 private:
  // One place in the order. Live: a hashed key, `ref` its entry of
  // hashed_. Array: the integer key `ref`, its value in the array part.
  // Dead: a deleted key's tombstone.
  enum class SlotState : uint8_t { Live, Array, Dead };
  struct Slot {
    uint32_t ref;
    SlotState state;
    bool floatKey;  // an array key written as a float (1.0 for 1)
  };
  static_assert(sizeof(Slot) == 8);
  // The sequence numbers of a compacted order: one per slot, ascending,
  // and the last number given (numbers of slots compacted away are never
  // given again, so a number an iteration holds still finds its place).
  struct Numbering {
    CompactVector<uint64_t> seqs;
    uint64_t last = 0;
  };
  uint64_t SequenceAt(size_t slot) const { return numbering_ ? numbering_->seqs[slot] : slot + 1; }
  // Numbers the slot just appended to a compacted order.
  __attribute__((noinline)) void NumberLastSlot();
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  static const Value kNilValue;
  // How a hashed key was written, where that differs from its normalized
  // form: a float for an integral key (1.0 for 1, -0.0 for 0), or a string
  // whose text is not its canonical twin's.
  enum class KeyForm : uint8_t { Normal, Float, NegativeZero, Twin };
  // A hashed key with its value in 32 bytes; `slot` is its place in the
  // order, kNoSlot once the entry is dead. The key is kept once, as its
  // normalized bits, except a string whose text differs from its twin's:
  // that one is kept as written, and its twin is the normalized key. A
  // float written for an integer is rebuilt from the form. An object key
  // is a counted reference.
  struct Hashed {
    uint64_t keyBits;
    Kind keyKind;  // the normalized kind; Nil once dead
    KeyForm form;
    uint32_t slot;
    Value val;

    Hashed(const Value& key, const TableKey& nk, Value v, uint32_t at)
        : keyBits(nk.bits), keyKind(nk.kind), form(KeyForm::Normal), slot(at), val(std::move(v)) {
      if (key.IsNumber() && nk.kind == Kind::Integer) {
        form = std::signbit(key.AsNumber()) && key.AsNumber() == 0 ? KeyForm::NegativeZero : KeyForm::Float;
      } else if (key.IsString() && reinterpret_cast<uintptr_t>(key.AsObject()) != nk.bits) {
        // Another object of the same text is as good as the one written
        // (a string's identity is not observable); only a text that differs
        // from its twin's must be kept as written.
        const auto* written = key.AsString();
        if (written->view() != reinterpret_cast<const StringObject*>(nk.bits)->view()) {
          keyBits = reinterpret_cast<uintptr_t>(written);
          form = KeyForm::Twin;
        }
      }
      if (HoldsObject()) Retain(Object());
    }
    Hashed(Hashed&& other) noexcept
        : keyBits(other.keyBits), keyKind(other.keyKind), form(other.form), slot(other.slot),
          val(std::move(other.val)) {
      other.keyKind = Kind::Nil;
    }
    Hashed(const Hashed&) = delete;
    Hashed& operator=(const Hashed&) = delete;
    ~Hashed() { DropKey(); }

    bool HoldsObject() const {
      return keyKind == Kind::String || keyKind == Kind::Table || keyKind == Kind::Function;
    }
    GcObject* Object() const { return reinterpret_cast<GcObject*>(keyBits); }
    // The normalized key.
    TableKey nk() const {
      if (form == KeyForm::Twin) {
        return {Kind::String, reinterpret_cast<uintptr_t>(reinterpret_cast<StringObject*>(keyBits)->KnownCanonical())};
      }
      return {keyKind, keyBits};
    }
    // Whether this live entry is under k. (A string kept as written is
    // nobody's canonical twin, so its bits never match a key's.)
    bool Is(const TableKey& k) const {
      if (keyBits == k.bits && keyKind == k.kind) return true;
      return form == KeyForm::Twin && nk() == k;
    }
    // The key as written.
    Value key() const {
      switch (keyKind) {
        case Kind::Integer:
          if (form == KeyForm::Float) return Value::Number(static_cast<double>(static_cast<int64_t>(keyBits)));
          if (form == KeyForm::NegativeZero) return Value::Number(-0.0);
          return Value::Integer(static_cast<int64_t>(keyBits));
        case Kind::Number:
          return Value::Number(std::bit_cast<double>(keyBits));
        case Kind::Boolean:
          return Value::Boolean(keyBits != 0);
        case Kind::String:
        case Kind::Table:
        case Kind::Function:
          return Value::Object(keyKind, Object());
        default:
          return Value();
      }
    }
    // Lets go of the key (the entry is dead after).
    void DropKey() {
      if (HoldsObject()) {
        GcObject* o = Object();
        keyKind = Kind::Nil;
        Release(o);
      }
      keyKind = Kind::Nil;
    }
  };
  static_assert(sizeof(Hashed) == 32);

  static Value ArrayKey(const Slot& s) {
    return s.floatKey ? Value::Number(static_cast<double>(s.ref)) : Value::Integer(s.ref);
  }
  Value KeyAt(const Slot& s) const { return s.state == SlotState::Live ? hashed_[s.ref].key() : ArrayKey(s); }
  const Value& ValueAt(const Slot& s) const {
    return s.state == SlotState::Live ? hashed_[s.ref].val : arr_[s.ref - 1];
  }

  // Keys are identities (a string key is its canonical twin's address), so
  // the hash mixes the key's bits and never reads the object behind them.
  // Only the top bits of the product are spread well for keys a fixed
  // step apart (strings made one after another sit a block size apart):
  // the byte swap brings them down to where the index mask reads.
  static uint64_t Hash(const TableKey& k) {
    uint64_t h = (k.bits ^ HashCodeOf(k.kind)) * 0x9E3779B97F4A7C15ull;
    return __builtin_bswap64(h);
  }
  // A string key's bit in stringKeys_: taken from above the bits the index
  // of a small table reads, so that keys sharing an index place seldom
  // share a bit too.
  static uint32_t StringKeyBit(uint64_t hash) { return 1u << ((hash >> 8) & 31); }
  LUA_INLINE const Value* FindHashed(const TableKey& k) const {
    int64_t h = FindSlot(k);
    return h < 0 ? nullptr : &hashed_[h].val;
  }
  // A hashed integer key, while some integer key is hashed (so there is a
  // block). Integers are never kept as twins, so an empty index place ends
  // the probe. Key 0 never fits the array part, and an array counted from
  // 0 reads it as often as any of its elements: its entry is tried first.
  LUA_INLINE const Value* FindHashedInteger(int64_t i) const {
    if (i == 0 && zeroEntry_ < hashed_.size()) {
      const Hashed& h = hashed_[zeroEntry_];
      if (h.keyBits == 0 && h.keyKind == Kind::Integer) return &h.val;
    }
    const auto bits = static_cast<uint64_t>(i);
    const size_t mask = hashed_.indexSize() - 1;
    for (size_t at = Hash(TableKey::OfInteger(i)) & mask;; at = (at + 1) & mask) {
      const uint32_t e = hashed_.indexSlot(at);
      if (e == 0) return nullptr;
      if (e >= 2) {
        const Hashed& h = hashed_[e - 2];
        if (h.keyBits == bits && h.keyKind == Kind::Integer) return &h.val;
      }
    }
  }
  // Keeps zeroEntry_ on the entry of key 0 just placed at `entry`.
  void NoteEntry(const Hashed& h, size_t entry) {
    if (h.keyBits == 0 && h.keyKind == Kind::Integer && entry <= UINT16_MAX) zeroEntry_ = static_cast<uint16_t>(entry);
  }
  // The live hashed entry of k, or -1.
  LUA_INLINE int64_t FindSlot(const TableKey& k) const {
    if (hashed_.capacity() == 0) return -1;
    size_t mask = hashed_.indexSize() - 1;
    for (size_t i = Hash(k) & mask;; i = (i + 1) & mask) {
      uint32_t e = hashed_.indexSlot(i);
      if (e == 0) return twins_ == 0 ? -1 : FindTwin(k);
      if (e >= 2) {
        const Hashed& h = hashed_[e - 2];
        if (h.keyBits == k.bits && h.keyKind == k.kind) return e - 2;
      }
    }
  }
  // The lookup again, for a key that may be a string kept as written apart
  // from its twin: such keys are rare, and out of the common lookup's way.
  // The key comes by value, in registers, so a caller need not keep it in
  // memory for this road alone.
  __attribute__((noinline, cold)) int64_t FindTwin(TableKey k) const;
  // Array keys are kept as 32-bit numbers in the order.
  static constexpr int64_t kArrayMax = int64_t{1} << 30;

  int64_t GrowthStepsAbove(const TableKey& k) const;
  void InsertSlow(const TableKey& k, const Value& key, Value v);
  void EmptyParts();
  bool Present(int64_t i) const;              // integer key i has an entry
  // Whether integer key i (outside the array part) may widen the array part.
  bool ArrayMayTake(int64_t i) const;
  // Widens the array part to n elements, moving in the hashed integer keys
  // it now covers (their slots keep their place in the order).
  void GrowArray(size_t n);
  void ExtendBorder();
  void IndexInsert(uint32_t entry);
  void IndexErase(const TableKey& k);
  void Rehash();
  void KillHashed(uint32_t entry);
  void MaybeCompact();
  uint32_t AppendArraySlot(uint32_t key, bool floatKey);
  void AppendHashed(const Value& key, const TableKey& nk, Value v);

  // The parts are compact arrays and the counts 32-bit: every count is
  // bounded by the order's length, whose positions are 32-bit, and the many
  // small tables of a script are mostly this header.
  // The array part: nil where the key is absent, each value paired with
  // its key's slot in the order.
  PairedVector<Value, uint32_t> arr_;
  CompactVector<Slot> slots_;       // the order
  // The hashed entries, with their index in the same block: an index slot
  // is 0 when empty, 1 for a tombstone, else a hashed_ entry + 2. The index
  // has twice the entries' capacity and every entry, live or dead, holds at
  // most one of its slots (a tombstone once dead), so it is never more
  // than half full.
  IndexedVector<Hashed> hashed_;
  // Null until the order is first compacted (see Numbering).
  std::unique_ptr<Numbering> numbering_;
  uint32_t arrLive_ = 0;           // present keys of the array part
  uint32_t liveHash_ = 0;
  uint32_t hashInts_ = 0;          // hashed keys that are integers
  uint32_t twins_ = 0;             // hashed keys of the Twin form
  uint32_t dead_ = 0;              // dead slots
  uint32_t deadHashed_ = 0;        // dead hashed_ entries
  // The bits (StringKeyBit) of every string key given an entry since the
  // parts were last emptied, deleted ones too: a key whose bit is clear is
  // absent. Kept under the normalized key, which a lookup hashes; a key
  // kept as written (a twin) may come to another normalized key later, so
  // the bits are not consulted while there is one.
  uint32_t stringKeys_ = 0;

 public:
  // Here, after the counts, where they fill what would be padding.
  bool frozen = false;
  bool isMetatable = false;

 private:
  // The hashed entry where key 0 was last placed, set as entries are made
  // or moved and never by a read (frozen tables are read from several
  // threads). Only a hint: checked against the entry's key before use.
  uint16_t zeroEntry_ = 0;
};
// An empty table is this header alone, and malloc adds a word to each
// block, rounding to 16 bytes: keep it within a 160-byte block.
static_assert(sizeof(Table) <= 152);

// The cache of spent tables runs the next two for every table freed, so
// they are inline.

// Empties the parts and their counts, keeping the vectors' capacity.
inline void Table::EmptyParts() {
  arr_.clear();
  slots_.clear();
  hashed_.clear();
  arrLive_ = 0;
  length_ = 0;
  liveHash_ = 0;
  hashInts_ = 0;
  twins_ = 0;
  dead_ = 0;
  deadHashed_ = 0;
  stringKeys_ = 0;
}

inline void Table::ResetForReuse() {
  if (metatable) Release(metatable);
  metatable = nullptr;
  EmptyParts();
  numbering_.reset();
  owner = nullptr;
  frozen = false;
  isMetatable = false;
  nominal.clear();
  exported.reset();
  mark = 0;
  gcRefs = 0;
}

inline size_t Table::StorageBytes() const {
  return sizeof(Table) + arr_.capacity() * arr_.kElementBytes + slots_.capacity() * sizeof(Slot) +
         hashed_.capacity() * hashed_.kElementBytes +
         (numbering_ ? sizeof(Numbering) + numbering_->seqs.capacity() * sizeof(uint64_t) : 0);
}

// A table object for NewTable, reusing a dead one when one is at hand
// (heap.cpp keeps them).
Table* NewTableObject();

}  // namespace lua
