#include "lua/core/table.h"

#include <algorithm>

namespace lua {

Table::~Table() { Clear(); }

void Table::Clear() {
  Table* mt = metatable;
  metatable = nullptr;
  std::vector<Value> arr = std::move(arr_);
  std::vector<Slot> slots = std::move(slots_);
  arr_.clear();
  arrSlot_.clear();
  slots_.clear();
  index_.clear();
  indexUsed_ = 0;
  liveHash_ = 0;
  dead_ = 0;
  // The moved-out contents die here, after the table is consistent again.
  arr.clear();
  slots.clear();
  if (mt) Release(mt);
}

uint64_t Table::Hash(const TableKey& k) {
  if (k.kind == Kind::String) return reinterpret_cast<const StringObject*>(k.bits)->hash();
  uint64_t h = (k.bits + static_cast<uint64_t>(k.kind)) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

int64_t Table::FindSlot(const TableKey& k) const {
  if (index_.empty()) return -1;
  size_t mask = index_.size() - 1;
  for (size_t i = Hash(k) & mask;; i = (i + 1) & mask) {
    uint32_t e = index_[i];
    if (e == 0) return -1;
    if (e >= 2 && slots_[e - 2].nk == k) return e - 2;
  }
}

const Value* Table::Find(const TableKey& k) const {
  if (k.kind == Kind::Integer) {
    uint64_t i = k.bits - 1;  // 1..length maps to 0..length-1
    if (i < arr_.size()) return &arr_[i];
  }
  int64_t s = FindSlot(k);
  return s < 0 ? nullptr : &slots_[s].val;
}

Value* Table::FindMutable(const TableKey& k) { return const_cast<Value*>(Find(k)); }

int64_t Table::GrowthSteps(const TableKey& k) const {
  if (k.kind != Kind::Integer || k.Integer() != length() + 1) return 0;
  int64_t steps = 1;
  for (int64_t next = k.Integer() + 1; FindSlot(TableKey::OfInteger(next)) >= 0; ++next) ++steps;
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
  for (size_t i = Hash(slots_[slot].nk) & mask;; i = (i + 1) & mask) {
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
    if (e >= 2 && slots_[e - 2].nk == k) {
      index_[i] = 1;
      return;
    }
  }
}

uint32_t Table::AppendSlot(const Value& key, const TableKey& nk, Value v) {
  Slot s;
  s.key = key;
  s.val = std::move(v);
  s.nk = nk;
  s.seq = ++nextSequence_;
  slots_.push_back(std::move(s));
  return static_cast<uint32_t>(slots_.size() - 1);
}

void Table::Insert(const TableKey& k, const Value& key, Value v) {
  if (k.kind == Kind::Integer && k.Integer() == length() + 1) {
    uint32_t s = AppendSlot(key, k, Value());
    slots_[s].state = SlotState::Border;
    arr_.push_back(std::move(v));
    arrSlot_.push_back(s);
    // Absorb the run of integer keys that now continue the border.
    for (;;) {
      TableKey next = TableKey::OfInteger(length() + 1);
      int64_t hs = FindSlot(next);
      if (hs < 0) break;
      IndexErase(next);
      --liveHash_;
      slots_[hs].state = SlotState::Border;
      arr_.push_back(std::move(slots_[hs].val));
      slots_[hs].val = Value();
      arrSlot_.push_back(static_cast<uint32_t>(hs));
    }
    return;
  }
  uint32_t s = AppendSlot(key, k, std::move(v));
  ++liveHash_;
  IndexInsert(s);
}

void Table::Erase(const TableKey& k) {
  if (k.kind == Kind::Integer && k.bits - 1 < arr_.size()) {
    size_t at = k.bits - 1;
    Slot& gone = slots_[arrSlot_[at]];
    gone.state = SlotState::Dead;
    gone.key = Value();
    ++dead_;
    std::vector<Value> moved(std::make_move_iterator(arr_.begin() + at + 1), std::make_move_iterator(arr_.end()));
    std::vector<uint32_t> movedSlots(arrSlot_.begin() + at + 1, arrSlot_.end());
    Value removed = std::move(arr_[at]);
    arr_.resize(at);
    arrSlot_.resize(at);
    for (size_t j = 0; j < moved.size(); ++j) {
      Slot& old = slots_[movedSlots[j]];
      Value key = std::move(old.key);
      TableKey nk = old.nk;
      old.state = SlotState::Dead;
      old.key = Value();
      ++dead_;
      uint32_t s = AppendSlot(key, nk, std::move(moved[j]));
      ++liveHash_;
      IndexInsert(s);
    }
    MaybeCompact();
    return;
  }
  int64_t s = FindSlot(k);
  if (s < 0) return;
  IndexErase(k);
  --liveHash_;
  Value key = std::move(slots_[s].key);
  Value val = std::move(slots_[s].val);
  slots_[s].state = SlotState::Dead;
  slots_[s].key = Value();
  slots_[s].val = Value();
  ++dead_;
  MaybeCompact();
}

void Table::MaybeCompact() {
  if (dead_ < 16 || dead_ * 2 < slots_.size()) return;
  std::vector<uint32_t> remap(slots_.size(), 0);
  std::vector<Slot> kept;
  kept.reserve(slots_.size() - dead_);
  for (uint32_t s = 0; s < slots_.size(); ++s) {
    if (slots_[s].state == SlotState::Dead) continue;
    remap[s] = static_cast<uint32_t>(kept.size());
    kept.push_back(std::move(slots_[s]));
  }
  slots_ = std::move(kept);
  for (uint32_t& s : arrSlot_) s = remap[s];
  dead_ = 0;
  size_t want = 8;
  while (want < static_cast<size_t>(liveHash_ + 1) * 2) want <<= 1;
  Rehash(want);
}

bool Table::PairAt(int64_t n, Entry& out, int64_t& walked) const {
  walked = 0;
  if (n < 0) return false;
  if (n < length()) {
    out.Key = slots_[arrSlot_[n]].key;
    out.Value = arr_[n];
    return true;
  }
  int64_t m = n - length();
  for (const Slot& s : slots_) {
    if (s.state == SlotState::Dead) continue;
    ++walked;
    if (s.state != SlotState::Live) continue;
    if (m == 0) {
      out.Key = s.key;
      out.Value = s.val;
      return true;
    }
    --m;
  }
  return false;
}

int64_t Table::PairPosition(const TableKey& k, int64_t& walked) const {
  walked = 0;
  if (k.kind == Kind::Integer && k.bits - 1 < arr_.size()) return k.Integer() - 1;
  if (FindSlot(k) < 0) return -1;
  int64_t pos = length();
  for (const Slot& s : slots_) {
    if (s.state == SlotState::Dead) continue;
    ++walked;
    if (s.state != SlotState::Live) continue;
    if (s.nk == k) return pos;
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
    if (it->state != SlotState::Live) continue;
    out.Key = it->key;
    out.Value = it->val;
    outSeq = it->seq;
    return true;
  }
  return false;
}

uint64_t Table::SequenceOf(const TableKey& k) const {
  int64_t s = FindSlot(k);
  return s < 0 ? 0 : slots_[s].seq;
}

std::vector<Entry> Table::Entries() const {
  std::vector<Entry> out;
  out.reserve(static_cast<size_t>(count()));
  for (size_t i = 0; i < arr_.size(); ++i) out.push_back({Value::Integer(static_cast<int64_t>(i + 1)), arr_[i]});
  for (const Slot& s : slots_) {
    if (s.state == SlotState::Live) out.push_back({s.key, s.val});
  }
  return out;
}

}  // namespace lua
