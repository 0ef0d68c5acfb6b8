#include "lua/core/string_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lua {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kFirstSlots = 16;

// The fewest slots (a power of two) that hold n strings at most 3/4 full.
size_t SlotsFor(size_t n) {
  size_t want = kFirstSlots;
  while (want * 3 < n * 4) want <<= 1;
  return want;
}

}  // namespace

StringPool& StringPool::operator=(StringPool&& other) noexcept {
  if (this != &other) {
    Free();
    if (other.segments_ == &other.single_) {
      single_ = std::exchange(other.single_, Segment{});
      segments_ = &single_;
    } else {
      segments_ = std::exchange(other.segments_, &other.single_);
    }
    depth_ = std::exchange(other.depth_, 0);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

StringPool::Slot* StringPool::NewSlots(size_t slots) {
  size_t bytes = slots * sizeof(Slot);
  bool huge = bytes >= kHugePage;
  void* mem = std::aligned_alloc(huge ? kHugePage : alignof(Slot), bytes);
  if (!mem) throw std::bad_alloc();
  if (huge) madvise(mem, bytes, MADV_HUGEPAGE);  // a hint; without it the pool still works
  std::memset(mem, 0, bytes);
  return static_cast<Slot*>(mem);
}

void StringPool::FreeSlots(Slot* block) { std::free(block); }

void StringPool::Free() {
  for (size_t s = 0; s < SegmentCount(); ++s) FreeSlots(segments_[s].slots);
  if (segments_ != &single_) delete[] segments_;
  segments_ = &single_;
  single_ = Segment{};
  depth_ = 0;
}

StringPool::Slot StringPool::Pack(StringObject* str) {
  Slot address = reinterpret_cast<Slot>(str);
  // No supported system maps user memory that high; a tag over an address
  // would find the wrong string, so stop rather than risk that.
  if (address & kTagMask) std::abort();
  return address | Tag(str->hash());
}

void StringPool::Place(Segment& seg, Slot slot, uint64_t hash) {
  size_t i = hash & seg.mask;
  while (seg.slots[i]) i = (i + 1) & seg.mask;
  seg.slots[i] = slot;
}

void StringPool::Grow(Segment& seg) {
  size_t capacity = seg.slots ? seg.mask + 1 : 0;
  if (capacity >= kSegmentSlots && depth_ < kMaxDepth) {
    Split();
    return;
  }
  size_t want = std::max(kFirstSlots, 2 * capacity);
  Segment grown{NewSlots(want), want - 1, seg.used};
  // The slots hold too few hash bits to place a string: it has its own.
  for (size_t i = 0; i < capacity; ++i) {
    if (seg.slots[i]) Place(grown, seg.slots[i], StringOf(seg.slots[i])->hash());
  }
  FreeSlots(seg.slots);
  seg = grown;
}

void StringPool::Split() {
  const size_t count = SegmentCount();
  auto* heirs = new Segment[2 * count];
  ++depth_;
  // One old segment at a time, freed as soon as its strings have moved.
  for (size_t s = 0; s < count; ++s) {
    Segment& old = segments_[s];
    if (!old.slots) continue;
    for (size_t h = 2 * s; h < 2 * s + 2; ++h) heirs[h] = Segment{NewSlots(old.mask + 1), old.mask, 0};
    for (size_t i = 0; i <= old.mask; ++i) {
      if (!old.slots[i]) continue;
      uint64_t hash = StringOf(old.slots[i])->hash();
      Segment& heir = heirs[SegmentOf(hash)];
      Place(heir, old.slots[i], hash);
      ++heir.used;
    }
    FreeSlots(old.slots);
    old.slots = nullptr;
  }
  if (segments_ != &single_) delete[] segments_;
  single_ = Segment{};
  segments_ = heirs;
}

void StringPool::Reserve(size_t n) {
  if (used_ != 0 || n == 0) return;
  Free();
  size_t want = SlotsFor(n);
  while (want > kSegmentSlots && depth_ < kMaxDepth) {
    want >>= 1;
    ++depth_;
  }
  if (depth_ > 0) segments_ = new Segment[SegmentCount()];
  for (size_t s = 0; s < SegmentCount(); ++s) segments_[s] = Segment{NewSlots(want), want - 1, 0};
}

void StringPool::Insert(StringObject* str) {
  const Slot slot = Pack(str);
  const uint64_t hash = str->hash();
  for (;;) {
    Segment& seg = segments_[SegmentOf(hash)];
    if (seg.slots && (seg.used + 1) * 4 <= (seg.mask + 1) * 3) {
      Place(seg, slot, hash);
      ++seg.used;
      ++used_;
      return;
    }
    Grow(seg);
  }
}

}  // namespace lua
