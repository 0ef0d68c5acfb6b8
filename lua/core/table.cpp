#include "lua/core/table.h"

#include <algorithm>

namespace lua {

namespace {

// The array part keeps at least one present key per two elements (plus a
// little start-up room), so a sparse integer key cannot blow it up.
constexpr int64_t kArraySlack = 8;
// Array positions are kept as 32-bit slot numbers alongside.
constexpr int64_t kArrayMax = int64_t{1} << 30;
constexpr size_t kFirstCapacity = 4;

}  // namespace

Table::~Table() { Clear(); }

void Table::Clear() {
  Table* mt = metatable;
  metatable = nullptr;
  std::vector<Value> arr = std::move(arr_);
  std::vector<Slot> slots = std::move(slots_);
  arr_.clear();
  arrSlot_.clear();
  arrLive_ = 0;
  length_ = 0;
  slots_.clear();
  index_.clear();
  indexUsed_ = 0;
  liveHash_ = 0;
  hashInts_ = 0;
  dead_ = 0;
  // The moved-out contents die here, after the table is consistent again.
  arr.clear();
  slots.clear();
  if (mt) Release(mt);
}

void Table::ResetForReuse() {
  constexpr size_t kKeep = 16;
  if (slots_.capacity() > kKeep || arr_.capacity() > kKeep || index_.capacity() > 2 * kKeep) {
    Clear();
  } else {
    if (metatable) Release(metatable);
    metatable = nullptr;
    arr_.clear();
    arrSlot_.clear();
    slots_.clear();
    index_.clear();
    arrLive_ = 0;
    length_ = 0;
    indexUsed_ = 0;
    liveHash_ = 0;
    hashInts_ = 0;
    dead_ = 0;
  }
  nextSequence_ = 0;
  owner = nullptr;
  frozen = false;
  isMetatable = false;
  nominal.clear();
  exported.reset();
  mark = 0;
  gcRefs = 0;
}

bool Table::Present(int64_t i) const { return Find(TableKey::OfInteger(i)) != nullptr; }

bool Table::ArrayMayTake(int64_t i) const {
  return i >= 1 && i <= kArrayMax && i <= 2 * (arrLive_ + 1) + kArraySlack;
}

int64_t Table::GrowthSteps(const TableKey& k) const {
  if (k.kind != Kind::Integer || k.Integer() != length_ + 1) return 0;
  int64_t steps = 1;
  for (int64_t next = k.Integer() + 1; Present(next); ++next) ++steps;
  return steps;
}

void Table::Rehash(size_t capacity) {
  index_.assign(capacity, 0);
  indexUsed_ = 0;
  for (uint32_t s = 0; s < slots_.size(); ++s) {
    if (slots_[s].state == SlotState::Live) IndexInsert(s);
  }
}

void Table::IndexInsert(uint32_t slot) {
  if (index_.empty() || (indexUsed_ + 1) * 4 > index_.size() * 3) {
    size_t want = 8;
    while (want < static_cast<size_t>(liveHash_ + 1) * 2) want <<= 1;
    // The rebuilt index holds every live slot, this one included: indexing
    // it again would leave a second entry that outlives its deletion.
    Rehash(want);
    return;
  }
  size_t mask = index_.size() - 1;
  for (size_t i = Hash(slots_[slot].nk()) & mask;; i = (i + 1) & mask) {
    if (index_[i] == 0) {
      index_[i] = slot + 2;
      ++indexUsed_;
      return;
    }
  }
}

void Table::IndexErase(const TableKey& k) {
  size_t mask = index_.size() - 1;
  for (size_t i = Hash(k) & mask;; i = (i + 1) & mask) {
    uint32_t e = index_[i];
    if (e >= 2 && slots_[e - 2].nk() == k) {
      index_[i] = 1;
      return;
    }
  }
}

uint32_t Table::AppendSlot(const Value& key, const TableKey& nk, Value v, SlotState state) {
  // Most tables are small: start with room for a few keys instead of
  // growing through capacities 1 and 2.
  if (slots_.capacity() == 0) slots_.reserve(kFirstCapacity);
  Slot& s = slots_.emplace_back();
  s.key = key;
  s.val = std::move(v);
  s.nkBits = nk.bits;
  s.nkKind = nk.kind;
  s.seq = ++nextSequence_;
  s.state = state;
  return static_cast<uint32_t>(slots_.size() - 1);
}

void Table::GrowArray(size_t n) {
  size_t old = arr_.size();
  if (n <= old) return;
  if (arr_.capacity() < n) {
    size_t cap = std::max<size_t>(n, std::max<size_t>(4, arr_.capacity() * 2));
    arr_.reserve(cap);
    arrSlot_.reserve(cap);
  }
  arr_.resize(n);
  arrSlot_.resize(n);
  if (hashInts_ == 0) return;
  for (size_t i = old; i < n && hashInts_ > 0; ++i) {
    TableKey k = TableKey::OfInteger(static_cast<int64_t>(i + 1));
    int64_t s = FindSlot(k);
    if (s < 0) continue;
    IndexErase(k);
    --liveHash_;
    --hashInts_;
    ++arrLive_;
    Slot& slot = slots_[s];
    slot.state = SlotState::Array;
    arr_[i] = std::move(slot.val);
    slot.val = Value();
    arrSlot_[i] = static_cast<uint32_t>(s);
  }
}

void Table::ExtendBorder() {
  for (;;) {
    if (static_cast<size_t>(length_) == arr_.size()) {
      // The key just above the array part may still be hashed.
      if (hashInts_ == 0 || FindSlot(TableKey::OfInteger(length_ + 1)) < 0) return;
      GrowArray(arr_.size() + 1);
    }
    if (arr_[length_].IsNil()) return;
    ++length_;
  }
}

void Table::Insert(const TableKey& k, const Value& key, Value v) {
  if (k.kind == Kind::Integer) {
    int64_t i = k.Integer();
    bool inArray = k.bits - 1 < arr_.size();
    if (!inArray && static_cast<size_t>(i) == arr_.size() + 1 && i <= kArrayMax) {
      // Appending: nothing hashed can sit under the one new position.
      if (arr_.capacity() == 0) {
        arr_.reserve(kFirstCapacity);
        arrSlot_.reserve(kFirstCapacity);
      }
      uint32_t s = AppendSlot(key, k, Value(), SlotState::Array);
      arr_.push_back(std::move(v));
      arrSlot_.push_back(s);
      ++arrLive_;
      if (i == length_ + 1) ExtendBorder();
      return;
    }
    if (!inArray && ArrayMayTake(i)) {
      GrowArray(static_cast<size_t>(i));
      inArray = true;
    }
    if (inArray) {
      uint32_t s = AppendSlot(key, k, Value(), SlotState::Array);
      arr_[i - 1] = std::move(v);
      arrSlot_[i - 1] = s;
      ++arrLive_;
      if (i == length_ + 1) ExtendBorder();
      return;
    }
    ++hashInts_;
  }
  uint32_t s = AppendSlot(key, k, std::move(v), SlotState::Live);
  ++liveHash_;
  IndexInsert(s);
}

void Table::Erase(const TableKey& k) {
  if (k.kind == Kind::Integer && k.bits - 1 < arr_.size()) {
    size_t at = k.bits - 1;
    if (arr_[at].IsNil()) return;
    Slot& gone = slots_[arrSlot_[at]];
    gone.state = SlotState::Dead;
    Value key = std::move(gone.key);
    Value removed = std::move(arr_[at]);
    ++dead_;
    --arrLive_;
    int64_t oldLength = length_;
    if (k.Integer() <= length_) {
      // The keys above a deleted border key leave the border part: they go,
      // in ascending order, to the end of the order with fresh numbers.
      // Their values stay where they are.
      length_ = k.Integer() - 1;
      for (int64_t j = k.Integer() + 1; j <= oldLength; ++j) {
        uint32_t from = arrSlot_[j - 1];
        Value movedKey = std::move(slots_[from].key);
        slots_[from].state = SlotState::Dead;
        ++dead_;
        arrSlot_[j - 1] = AppendSlot(movedKey, TableKey::OfInteger(j), Value(), SlotState::Array);
      }
    }
    MaybeCompact();
    return;
  }
  int64_t s = FindSlot(k);
  if (s < 0) return;
  IndexErase(k);
  --liveHash_;
  if (k.kind == Kind::Integer) --hashInts_;
  Value key = std::move(slots_[s].key);
  Value val = std::move(slots_[s].val);
  slots_[s].state = SlotState::Dead;
  ++dead_;
  MaybeCompact();
}

void Table::MaybeCompact() {
  if (dead_ < 16 || dead_ * 2 < slots_.size()) return;
  std::vector<Slot> kept;
  kept.reserve(slots_.size() - dead_);
  for (uint32_t s = 0; s < slots_.size(); ++s) {
    Slot& slot = slots_[s];
    if (slot.state == SlotState::Dead) continue;
    if (slot.state == SlotState::Array) arrSlot_[slot.nkBits - 1] = static_cast<uint32_t>(kept.size());
    kept.push_back(std::move(slot));
  }
  slots_ = std::move(kept);
  dead_ = 0;
  size_t want = 8;
  while (want < static_cast<size_t>(liveHash_ + 1) * 2) want <<= 1;
  Rehash(want);
}

bool Table::PairAt(int64_t n, Entry& out, int64_t& walked) const {
  walked = 0;
  if (n < 0) return false;
  if (n < length_) {
    out.Key = slots_[arrSlot_[n]].key;
    out.Value = arr_[n];
    return true;
  }
  int64_t m = n - length_;
  for (const Slot& s : slots_) {
    if (s.state == SlotState::Dead) continue;
    ++walked;
    if (s.state == SlotState::Array && static_cast<int64_t>(s.nkBits) <= length_) continue;
    if (m == 0) {
      out.Key = s.key;
      out.Value = s.state == SlotState::Live ? s.val : arr_[s.nkBits - 1];
      return true;
    }
    --m;
  }
  return false;
}

int64_t Table::PairPosition(const TableKey& k, int64_t& walked) const {
  walked = 0;
  if (k.kind == Kind::Integer && k.Integer() >= 1 && k.Integer() <= length_) return k.Integer() - 1;
  if (!Find(k)) return -1;
  int64_t pos = length_;
  for (const Slot& s : slots_) {
    if (s.state == SlotState::Dead) continue;
    ++walked;
    if (s.state == SlotState::Array && static_cast<int64_t>(s.nkBits) <= length_) continue;
    if (s.nk() == k) return pos;
    ++pos;
  }
  return -1;
}

bool Table::PairAfter(uint64_t seq, Entry& out, uint64_t& outSeq, int64_t& walked) const {
  walked = 0;
  auto it = std::upper_bound(slots_.begin(), slots_.end(), seq,
                             [](uint64_t v, const Slot& s) { return v < s.seq; });
  for (; it != slots_.end(); ++it) {
    if (it->state == SlotState::Dead) continue;
    ++walked;
    if (it->state == SlotState::Array && static_cast<int64_t>(it->nkBits) <= length_) continue;
    out.Key = it->key;
    out.Value = it->state == SlotState::Live ? it->val : arr_[it->nkBits - 1];
    outSeq = it->seq;
    return true;
  }
  return false;
}

uint64_t Table::SequenceOf(const TableKey& k) const {
  if (k.kind == Kind::Integer && k.bits - 1 < arr_.size()) {
    if (k.Integer() <= length_ || arr_[k.bits - 1].IsNil()) return 0;
    return slots_[arrSlot_[k.bits - 1]].seq;
  }
  int64_t s = FindSlot(k);
  return s < 0 ? 0 : slots_[s].seq;
}

std::vector<Entry> Table::Entries() const {
  std::vector<Entry> out;
  out.reserve(static_cast<size_t>(count()));
  for (int64_t i = 0; i < length_; ++i) out.push_back({Value::Integer(i + 1), arr_[i]});
  for (const Slot& s : slots_) {
    if (s.state == SlotState::Live) {
      out.push_back({s.key, s.val});
    } else if (s.state == SlotState::Array && static_cast<int64_t>(s.nkBits) > length_) {
      out.push_back({s.key, arr_[s.nkBits - 1]});
    }
  }
  return out;
}

}  // namespace lua
