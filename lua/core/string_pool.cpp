#include "lua/core/string_pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lua/core/block_allocator.h"

namespace lua {

namespace {

constexpr size_t kFirstSlots = 16;

// Slots, in whole cache lines, that hold n strings 5/8 full: what each
// heir of a split is made for its share. Made half full, as before, the
// heirs of a large set took a fifth more slots until their next growth.
size_t SlotsAtFiveEighths(size_t n) { return std::max(kFirstSlots, (n * 8 / 5 + 8) / 8 * 8); }

bool Fits(size_t used, size_t size) { return used * 4 <= size * 3; }

// The fewest slots, in whole cache lines, that hold n strings at most 3/4
// full.
size_t SlotsFor(size_t n) { return std::max(kFirstSlots, ((n * 4 + 2) / 3 + 7) / 8 * 8); }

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
    // Bare texts go with the slots that name them.
    bareChunks_ = std::move(other.bareChunks_);
    other.bareChunks_.clear();
    bare_ = std::exchange(other.bare_, nullptr);
    bareLeft_ = std::exchange(other.bareLeft_, 0);
    std::copy(std::begin(other.freeRooms_), std::end(other.freeRooms_), freeRooms_);
    other.ForgetFreeRooms();
    // The strings told dead are forgotten (Free forgot this set's): they
    // wait for a growth, as any string does. Each set keeps how many it
    // keeps.
    other.ForgetDead();
    // The filter goes with the strings; each set keeps whether it has one.
    if (filtered_) {
      if (other.filtered_) {
        std::memcpy(filter_, other.filter_, sizeof filter_);
      } else {
        std::memset(filter_, 0xff, sizeof filter_);
      }
    }
    std::memset(other.filter_, 0, sizeof other.filter_);
  }
  return *this;
}

namespace {
// Slot blocks of a huge page or more are aligned to one, so the system can
// back them with huge pages.
size_t AlignmentFor(size_t bytes) { return bytes >= kHugePage ? kHugePage : 16; }
}  // namespace

StringPool::Slot* StringPool::NewSlots(size_t slots) {
  const size_t bytes = slots * sizeof(Slot);
  return static_cast<Slot*>(AllocateZeroedGrowing(bytes, AlignmentFor(bytes)));
}

void StringPool::FreeSlots(Segment& seg) {
  const size_t bytes = seg.size * sizeof(Slot);
  FreeGrowing(seg.slots, bytes, AlignmentFor(bytes));
  seg.slots = nullptr;
}

void StringPool::Free() {
  for (size_t s = 0; s < SegmentCount(); ++s) FreeSlots(segments_[s]);
  if (segments_ != &single_) delete[] segments_;
  segments_ = &single_;
  single_ = Segment{};
  depth_ = 0;
  std::memset(filter_, 0, sizeof filter_);
  FreeBareTexts();
  ForgetDead();
}

namespace {
// Bare texts are carved from chunks of this size.
constexpr size_t kBareChunk = size_t{64} << 10;
}  // namespace

static_assert(kBareChunk <= 0x10000, "a bare text's offset in its chunk is 16 bits");

unsigned char* StringPool::BareRoom(size_t n, Slot& ref) {
  n = (n + 1) & ~size_t{1};
  if (uint32_t& room = freeRooms_[n / 2]; room != kNoRoom) {
    unsigned char* at = RoomAt(room);
    ref = room;
    std::memcpy(&room, at, sizeof room);
    return at;
  }
  if (bareLeft_ < n) {
    if (bareChunks_.size() == kMaxBareChunks) return nullptr;
    bareChunks_.reserve(bareChunks_.size() + 1);
    char* chunk = static_cast<char*>(std::malloc(kBareChunk));
    if (!chunk) throw std::bad_alloc();
    bareChunks_.push_back(chunk);
    bare_ = reinterpret_cast<unsigned char*>(chunk);
    bareLeft_ = kBareChunk;
  }
  const size_t chunk = bareChunks_.size() - 1;
  ref = (static_cast<Slot>(chunk) << kChunkShift) |
        static_cast<Slot>(bare_ - reinterpret_cast<unsigned char*>(bareChunks_[chunk]));
  unsigned char* at = bare_;
  bare_ += n;
  bareLeft_ -= n;
  return at;
}

void StringPool::FreeBareTexts() {
  for (char* chunk : bareChunks_) std::free(chunk);
  bareChunks_.clear();
  bare_ = nullptr;
  bareLeft_ = 0;
  ForgetFreeRooms();
}

StringPool::Slot StringPool::Settle(Slot slot) {
  if (!owning_ || (slot & kBareBit)) return slot;
  StringObject* s = StringOf(slot);
  if (s->refs != 1 || !s->ascii() || s->size() > kBareMax) return slot;
  Slot ref;
  unsigned char* at = BareRoom(1 + s->size(), ref);
  if (!at) return slot;
  at[0] = static_cast<unsigned char>(s->size());
  std::memcpy(at + 1, s->view().data(), s->size());
  // The set's reference was the last: no one else can see the string, so
  // its pooled mark need not come off.
  const Slot low = static_cast<Slot>(Mixed(s->hash()) & 0xffff) << kBareLowShift;
  Release(s);
  return (slot & kTagMask) | low | ref | kBareBit;
}

size_t StringPool::BareCount() const {
  size_t n = 0;
  for (size_t s = 0; s < SegmentCount(); ++s) {
    const Segment& seg = segments_[s];
    for (size_t i = 0; seg.slots && i < seg.size; ++i) n += (seg.slots[i] & kBareBit) != 0;
  }
  return n;
}

void StringPool::Restore(StringObject* str) {
  const uint64_t hash = str->hash();
  Segment& seg = segments_[SegmentOf(hash)];
  const Slot tag = Tag(hash);
  for (size_t i = HomeOf(seg, hash);; ) {
    const Slot slot = seg.slots[i];
    if ((slot & kBareBit) && (slot & kTagMask) == tag && BareText(slot) == str->view()) {
      seg.slots[i] = Pack(str);
      // The text's room, free again for the next of its size.
      const size_t n = (str->size() + 2) & ~size_t{1};
      if (n >= sizeof(uint32_t)) {
        const auto ref = static_cast<uint32_t>(slot & 0xfffffffe);
        std::memcpy(RoomAt(ref), &freeRooms_[n / 2], sizeof(uint32_t));
        freeRooms_[n / 2] = ref;
      }
      return;
    }
    if (!slot) std::abort();  // no bare text of these bytes: a caller's fault
    if (++i == seg.size) i = 0;
  }
}

void StringPool::NoteDead(StringObject* str) {
  if (!owning_ || str->noted()) return;
  if (!dead_) dead_ = std::make_unique<StringObject*[]>(deadKept_);
  StringObject*& oldest = dead_[deadNext_];
  if (oldest) SettleIfOnlyHeld(oldest);
  str->SetNoted(true);
  oldest = str;
  if (++deadNext_ == deadKept_) deadNext_ = 0;
}

void StringPool::SettleIfOnlyHeld(StringObject* str) {
  str->SetNoted(false);
  // A text asked for again may well be asked for once more: its string
  // waits for the next growth, as every string did before.
  if (str->refs != 1 || str->asked() || !str->ascii() || str->size() > kBareMax) return;
  const uint64_t hash = str->hash();
  const Segment& seg = segments_[SegmentOf(hash)];
  const Slot slot = Pack(str, hash);
  for (size_t i = HomeOf(seg, hash); seg.slots[i]; ) {
    if (seg.slots[i] == slot) {
      seg.slots[i] = Settle(slot);
      return;
    }
    if (++i == seg.size) i = 0;
  }
  std::abort();  // a string of the list is always in the set
}

StringPool::Slot StringPool::Pack(StringObject* str) { return Pack(str, str->hash()); }

StringPool::Slot StringPool::Pack(StringObject* str, uint64_t hash) {
  Slot address = reinterpret_cast<Slot>(str);
  // No supported system maps user memory that high; a tag over an address
  // would find the wrong string, so stop rather than risk that.
  if (address & kTagMask) std::abort();
  return address | Tag(hash);
}

size_t StringPool::capacity() const {
  size_t slots = 0;
  for (size_t s = 0; s < SegmentCount(); ++s) slots += segments_[s].size;
  return slots;
}

void StringPool::Place(Segment& seg, Slot slot, uint64_t hash) const {
  size_t i = HomeOf(seg, hash);
  while (seg.slots[i]) {
    if (++i == seg.size) i = 0;
  }
  seg.slots[i] = slot;
}

void StringPool::PrefetchText(Slot slot) {
  // A bare text's slot says all a growth needs.
  if (slot && !(slot & kBareBit)) __builtin_prefetch(StringOf(slot));
}

void StringPool::Grow(Segment& seg) {
  const size_t size = seg.slots ? seg.size : 0;
  if (size >= kSegmentSlots && depth_ < kMaxDepth) {
    Split();
    return;
  }
  // Twice the size, but no more than a full segment while the set may
  // still split: an heir of a split grows once more, to that size, before
  // the next split. (Growing heirs in finer steps kept them fuller but
  // moved each string three times as often.)
  size_t want = std::max(kFirstSlots, 2 * size);
  if (size < kSegmentSlots && depth_ < kMaxDepth) want = std::min(want, kSegmentSlots);
  Resize(seg, want);
}

void StringPool::Resize(Segment& seg, size_t want) {
  ForgetDead();  // Settle below may let go of strings the list names
  const size_t size = seg.slots ? seg.size : 0;
  Segment grown{NewSlots(want), want, seg.used};
  // The slots hold too few hash bits to place a string: it has its own.
  for (size_t i = 0; i < size; ++i) {
    if (i + kMovedAhead < size) PrefetchText(seg.slots[i + kMovedAhead]);
    if (!seg.slots[i]) continue;
    const uint64_t hash = HashOf(seg.slots[i]);  // before Settle may let the string go
    Place(grown, Settle(seg.slots[i]), hash);
  }
  FreeSlots(seg);
  seg = grown;
}

void StringPool::Split() {
  ForgetDead();  // as in Resize
  const size_t count = SegmentCount();
  auto* heirs = new Segment[2 * count];
  ++depth_;
  // One old segment at a time, freed as soon as its strings have moved.
  // Each heir expects half the strings and is made 5/8 full for them. The
  // strings fall close to evenly, but not surely: an heir that more than
  // its share would fill past 3/4 doubles on the spot, so every lookup
  // still ends.
  for (size_t s = 0; s < count; ++s) {
    Segment& old = segments_[s];
    if (!old.slots) continue;
    const size_t heirSize = SlotsAtFiveEighths(old.used / 2);
    for (size_t h = 2 * s; h < 2 * s + 2; ++h) heirs[h] = Segment{NewSlots(heirSize), heirSize, 0};
    for (size_t i = 0; i < old.size; ++i) {
      if (i + kMovedAhead < old.size) PrefetchText(old.slots[i + kMovedAhead]);
      if (!old.slots[i]) continue;
      uint64_t hash = HashOf(old.slots[i]);
      Segment& heir = heirs[SegmentOf(hash)];
      if (!Fits(heir.used + 1, heir.size)) Resize(heir, 2 * heir.size);
      Place(heir, Settle(old.slots[i]), hash);
      ++heir.used;
    }
    FreeSlots(old);
  }
  if (segments_ != &single_) delete[] segments_;
  single_ = Segment{};
  segments_ = heirs;
}

void StringPool::Reserve(size_t n) {
  if (used_ != 0 || n == 0) return;
  Free();
  // Each segment's share of n; a segment whose share comes out larger
  // grows as it fills.
  size_t share = n;
  while (SlotsFor(share) > kSegmentSlots && depth_ < kMaxDepth) {
    share = (share + 1) / 2;
    ++depth_;
  }
  const size_t want = SlotsFor(share);
  if (depth_ > 0) segments_ = new Segment[SegmentCount()];
  for (size_t s = 0; s < SegmentCount(); ++s) segments_[s] = Segment{NewSlots(want), want, 0};
}

void StringPool::Insert(StringObject* str) {
  const Slot slot = Pack(str);
  const uint64_t hash = str->hash();
  if (filtered_) {
    const uint64_t bit = FilterBit(hash);
    filter_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  for (;;) {
    Segment& seg = segments_[SegmentOf(hash)];
    if (seg.slots && Fits(seg.used + 1, seg.size)) {
      Place(seg, slot, hash);
      ++seg.used;
      ++used_;
      return;
    }
    Grow(seg);
  }
}

}  // namespace lua
