#include "lua/core/table.h"

#include <algorithm>

namespace lua {

namespace {

// The array part keeps at least one present key per two elements (plus a
// little start-up room), so a sparse integer key cannot blow it up.
constexpr int64_t kArraySlack = 8;
constexpr size_t kFirstCapacity = 4;

}  // namespace

const Value Table::kNilValue;

Table::~Table() { Clear(); }

void Table::Clear() {
  Table* mt = metatable;
  metatable = nullptr;
  PairedVector<Value, uint32_t> arr = std::move(arr_);
  IndexedVector<Hashed> hashed = std::move(hashed_);
  EmptyParts();
  // The order starts over as a new table's: only a table no script can
  // reach any more is cleared, so no iteration holds a number of it.
  numbering_.reset();
  // The moved-out contents die here, after the table is consistent again.
  arr.clear();
  hashed.clear();
  if (mt) Release(mt);
}

bool Table::Present(int64_t i) const { return Find(TableKey::OfInteger(i)) != nullptr; }

bool Table::ArrayMayTake(int64_t i) const {
  return i >= 1 && i <= kArrayMax && i <= 2 * (int64_t{arrLive_} + 1) + kArraySlack;
}

int64_t Table::GrowthStepsAbove(const TableKey& k) const {
  int64_t steps = 1;
  for (int64_t next = k.Integer() + 1; Present(next); ++next) ++steps;
  return steps;
}

void Table::Rehash() {
  hashed_.ClearIndex();
  for (uint32_t h = 0; h < hashed_.size(); ++h) {
    if (hashed_[h].slot != kNoSlot) IndexInsert(h);
  }
}

void Table::IndexInsert(uint32_t entry) {
  size_t mask = hashed_.indexSize() - 1;
  for (size_t i = Hash(hashed_[entry].nk()) & mask;; i = (i + 1) & mask) {
    if (hashed_.indexSlot(i) == 0) {
      hashed_.indexSlot(i) = entry + 2;
      return;
    }
  }
}

int64_t Table::FindTwin(TableKey k) const {
  size_t mask = hashed_.indexSize() - 1;
  for (size_t i = Hash(k) & mask;; i = (i + 1) & mask) {
    uint32_t e = hashed_.indexSlot(i);
    if (e == 0) return -1;
    if (e >= 2 && hashed_[e - 2].Is(k)) return e - 2;
  }
}

void Table::IndexErase(const TableKey& k) {
  size_t mask = hashed_.indexSize() - 1;
  for (size_t i = Hash(k) & mask;; i = (i + 1) & mask) {
    uint32_t e = hashed_.indexSlot(i);
    if (e >= 2 && hashed_[e - 2].Is(k)) {
      hashed_.indexSlot(i) = 1;
      return;
    }
  }
}

uint32_t Table::AppendArraySlot(uint32_t key, bool floatKey) {
  // Most tables are small: start with room for a few keys instead of
  // growing through capacities 1 and 2.
  if (slots_.capacity() == 0) slots_.reserve(kFirstCapacity);
  slots_.push_back(Slot{key, SlotState::Array, floatKey});
  if (numbering_) NumberLastSlot();
  return static_cast<uint32_t>(slots_.size() - 1);
}

void Table::NumberLastSlot() { numbering_->seqs.push_back(++numbering_->last); }

void Table::AppendHashed(const Value& key, const TableKey& nk, Value v) {
  if (slots_.capacity() == 0) slots_.reserve(kFirstCapacity);
  // A new block comes with an empty index, which is rebuilt over every
  // live entry once this one is in.
  const bool grown = hashed_.full();
  if (grown) hashed_.reserve(std::max(kFirstCapacity, 2 * hashed_.capacity()));
  auto entry = static_cast<uint32_t>(hashed_.size());
  auto slot = static_cast<uint32_t>(slots_.size());
  hashed_.emplace_back(key, nk, std::move(v), slot);
  NoteEntry(hashed_[entry], entry);
  slots_.push_back(Slot{entry, SlotState::Live, false});
  if (numbering_) NumberLastSlot();
  ++liveHash_;
  if (nk.kind == Kind::Integer) ++hashInts_;
  if (nk.kind == Kind::String) stringKeys_ |= StringKeyBit(Hash(nk));
  if (hashed_[entry].form == KeyForm::Twin) ++twins_;
  if (grown) {
    Rehash();
  } else {
    IndexInsert(entry);
  }
}

// Drops a hashed entry already taken out of the index (its value, if it
// still has one, dies as the function returns).
void Table::KillHashed(uint32_t entry) {
  Hashed& h = hashed_[entry];
  Value val = std::move(h.val);
  --liveHash_;
  if (h.keyKind == Kind::Integer) --hashInts_;
  if (h.form == KeyForm::Twin) --twins_;
  ++deadHashed_;
  h.slot = kNoSlot;
  h.DropKey();
}

void Table::GrowArray(size_t n) {
  size_t old = arr_.size();
  if (n <= old) return;
  if (arr_.capacity() < n) {
    size_t cap = std::max<size_t>(n, std::max<size_t>(4, arr_.capacity() * 2));
    arr_.reserve(cap);
  }
  arr_.resize(n);
  for (size_t i = old; i < n && hashInts_ > 0; ++i) {
    TableKey k = TableKey::OfInteger(static_cast<int64_t>(i + 1));
    int64_t e = FindSlot(k);
    if (e < 0) continue;
    IndexErase(k);
    Hashed& h = hashed_[e];
    uint32_t slot = h.slot;
    slots_[slot].state = SlotState::Array;
    slots_[slot].ref = static_cast<uint32_t>(i + 1);
    slots_[slot].floatKey = h.form == KeyForm::Float;
    arr_[i] = std::move(h.val);
    arr_.paired(i) = slot;
    ++arrLive_;
    KillHashed(static_cast<uint32_t>(e));  // the key has left the hash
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

void Table::InsertSlow(const TableKey& k, const Value& key, Value v) {
  if (k.kind == Kind::Integer) {
    int64_t i = k.Integer();
    bool inArray = k.bits - 1 < arr_.size();
    if (!inArray && static_cast<size_t>(i) == arr_.size() + 1 && i <= kArrayMax) {
      // Appending: nothing hashed can sit under the one new position.
      if (arr_.capacity() == 0) arr_.reserve(kFirstCapacity);
      uint32_t s = AppendArraySlot(static_cast<uint32_t>(i), key.IsNumber());
      arr_.push_back(std::move(v), s);
      ++arrLive_;
      if (i == length_ + 1) ExtendBorder();
      return;
    }
    if (!inArray && ArrayMayTake(i)) {
      GrowArray(static_cast<size_t>(i));
      inArray = true;
    }
    if (inArray) {
      uint32_t s = AppendArraySlot(static_cast<uint32_t>(i), key.IsNumber());
      arr_[i - 1] = std::move(v);
      arr_.paired(i - 1) = s;
      ++arrLive_;
      if (i == length_ + 1) ExtendBorder();
      return;
    }
  }
  AppendHashed(key, k, std::move(v));
}

void Table::Erase(const TableKey& k) {
  if (k.kind == Kind::Integer && k.bits - 1 < arr_.size()) {
    size_t at = k.bits - 1;
    if (arr_[at].IsNil()) return;
    slots_[arr_.paired(at)].state = SlotState::Dead;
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
        Slot& from = slots_[arr_.paired(j - 1)];
        from.state = SlotState::Dead;
        bool floatKey = from.floatKey;
        ++dead_;
        arr_.paired(j - 1) = AppendArraySlot(static_cast<uint32_t>(j), floatKey);
      }
    }
    MaybeCompact();
    return;
  }
  int64_t e = FindSlot(k);
  if (e < 0) return;
  IndexErase(k);
  slots_[hashed_[e].slot].state = SlotState::Dead;
  ++dead_;
  KillHashed(static_cast<uint32_t>(e));
  MaybeCompact();
}

void Table::MaybeCompact() {
  bool slotsSparse = dead_ >= 16 && size_t{dead_} * 2 >= slots_.size();
  bool hashedSparse = deadHashed_ >= 16 && size_t{deadHashed_} * 2 >= hashed_.size();
  if (!slotsSparse && !hashedSparse) return;
  // Rebuild both in order; the hashed entries come out in the order of
  // their keys.
  CompactVector<Slot> kept;
  kept.reserve(slots_.size() - dead_);
  // The kept slots keep their numbers, which positions no longer tell.
  auto numbering = std::make_unique<Numbering>();
  numbering->seqs.reserve(slots_.size() - dead_);
  numbering->last = numbering_ ? numbering_->last : slots_.size();
  IndexedVector<Hashed> live;
  live.reserve(hashed_.size() - deadHashed_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (s.state == SlotState::Dead) continue;
    auto at = static_cast<uint32_t>(kept.size());
    kept.push_back(s);
    numbering->seqs.push_back(SequenceAt(i));
    if (s.state == SlotState::Array) {
      arr_.paired(s.ref - 1) = at;
    } else {
      Hashed& h = hashed_[s.ref];
      h.slot = at;
      kept.back().ref = static_cast<uint32_t>(live.size());
      live.emplace_back(std::move(h));
      NoteEntry(live[live.size() - 1], live.size() - 1);
    }
  }
  slots_ = std::move(kept);
  numbering_ = std::move(numbering);
  hashed_ = std::move(live);
  dead_ = 0;
  deadHashed_ = 0;
  Rehash();
}

bool Table::PairAt(int64_t n, Entry& out, int64_t& walked) const {
  walked = 0;
  if (n < 0) return false;
  if (n < length_) {
    out.Key = ArrayKey(slots_[arr_.paired(n)]);
    out.Value = arr_[n];
    return true;
  }
  int64_t m = n - length_;
  for (const Slot& s : slots_) {
    if (s.state == SlotState::Dead) continue;
    ++walked;
    if (s.state == SlotState::Array && static_cast<int64_t>(s.ref) <= length_) continue;
    if (m == 0) {
      out.Key = KeyAt(s);
      out.Value = ValueAt(s);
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
    if (s.state == SlotState::Array) {
      if (static_cast<int64_t>(s.ref) <= length_) continue;
      if (k.kind == Kind::Integer && k.bits == s.ref) return pos;
    } else if (hashed_[s.ref].Is(k)) {
      return pos;
    }
    ++pos;
  }
  return -1;
}

bool Table::PairAfter(uint64_t seq, Entry& out, uint64_t& outSeq, int64_t& walked) const {
  walked = 0;
  // The first slot numbered above seq.
  size_t i;
  if (numbering_) {
    const auto& seqs = numbering_->seqs;
    i = static_cast<size_t>(std::upper_bound(seqs.begin(), seqs.end(), seq) - seqs.begin());
  } else {
    i = static_cast<size_t>(std::min<uint64_t>(seq, slots_.size()));
  }
  for (; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (s.state == SlotState::Dead) continue;
    ++walked;
    if (s.state == SlotState::Array && static_cast<int64_t>(s.ref) <= length_) continue;
    out.Key = KeyAt(s);
    out.Value = ValueAt(s);
    outSeq = SequenceAt(i);
    return true;
  }
  return false;
}

uint64_t Table::SequenceOf(const TableKey& k) const {
  if (k.kind == Kind::Integer && k.bits - 1 < arr_.size()) {
    if (k.Integer() <= length_ || arr_[k.bits - 1].IsNil()) return 0;
    return SequenceAt(arr_.paired(k.bits - 1));
  }
  int64_t e = FindSlot(k);
  return e < 0 ? 0 : SequenceAt(hashed_[e].slot);
}

std::vector<Entry> Table::Entries() const {
  std::vector<Entry> out;
  out.reserve(static_cast<size_t>(count()));
  for (int64_t i = 0; i < length_; ++i) out.push_back({Value::Integer(i + 1), arr_[i]});
  for (const Slot& s : slots_) {
    if (s.state == SlotState::Live) {
      out.push_back({hashed_[s.ref].key(), hashed_[s.ref].val});
    } else if (s.state == SlotState::Array && static_cast<int64_t>(s.ref) > length_) {
      out.push_back({ArrayKey(s), arr_[s.ref - 1]});
    }
  }
  return out;
}

}  // namespace lua
