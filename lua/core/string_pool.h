// A set of string objects keyed by their exact bytes: open addressing over
// the hash each string already carries. Each slot keeps bits of that hash
// beside the address, so a lookup that misses compares slots only and
// never touches the strings themselves.
//
// A large set is split into segments chosen by the hash's top bits, each
// an open-addressing block of its own that grows alone: growing then holds
// one segment twice at a time rather than the whole set, which for a set
// of a million strings spared several megabytes at its peak. A split
// sizes each heir for the strings it takes (5/8 full), rather than
// doubling the whole set at once, so a large set drops to 5/8 full at a
// split instead of three eighths, and to under half only at an heir's one
// growth to a full segment.
//
// Holds plain pointers; whoever fills it owns the references. A set made
// as Owning() holds one reference to each of its strings itself, and when
// it grows it lets go of the short ASCII strings that only it still holds,
// keeping just their bytes (a bare text: a length byte and the text, in
// storage of its own): the set still answers for the text, so its owner
// can tell the text was seen, while the string's block goes back to be
// reused. Find gives a string only; Find with `bare` also tells a text
// kept bare, and Restore puts a new string of that text in its place.
//
// Not thread-safe: it belongs to one execution, like the strings in it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "lua/core/string_object.h"

namespace lua {

// The inverse of an odd k modulo 2^32, by Newton's steps, each doubling
// the bits that are right.
constexpr uint32_t MultiplicativeInverse(uint32_t k) {
  uint32_t inv = k;
  for (int i = 0; i < 5; ++i) inv *= 2 - k * inv;
  return inv;
}

class StringPool {
 public:
  StringPool() { ForgetFreeRooms(); }
  // A set that keeps the filter MayHold reads (a set asked mostly for
  // texts it lacks); others go without it.
  explicit StringPool(bool filtered) : filtered_(filtered) { ForgetFreeRooms(); }
  // A set holding a reference to each string it is given, which may keep
  // the text of a string only it holds bare (see above).
  static StringPool Owning() {
    StringPool pool;
    pool.owning_ = true;
    return pool;
  }
  StringPool(StringPool&& other) noexcept : filtered_(other.filtered_), owning_(other.owning_) {
    ForgetFreeRooms();
    *this = std::move(other);
  }
  StringPool& operator=(StringPool&& other) noexcept;
  StringPool(const StringPool&) = delete;
  StringPool& operator=(const StringPool&) = delete;
  ~StringPool() { Free(); }

  // Texts in the set, bare ones included.
  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }

  // Slots held, for the tests and the benchmark (8 bytes each).
  size_t capacity() const;

  // The pooled string with exactly these bytes (hash = HashBytes(text));
  // nullptr when there is none, also when the text is kept bare.
  StringObject* Find(std::string_view text, uint64_t hash) const {
    bool bare;
    return Find(text, hash, bare);
  }
  // The same, telling in `bare` whether the text is in the set without its
  // string.
  StringObject* Find(std::string_view text, uint64_t hash, bool& bare) const {
    bare = false;
    const Segment& seg = segments_[SegmentOf(hash)];
    if (!seg.slots) return nullptr;
    Slot tag = Tag(hash);
    for (size_t i = HomeOf(seg, hash);;) {
      Slot slot = seg.slots[i];
      if (!slot) return nullptr;
      if ((slot & kTagMask) == tag) {
        if (!(slot & kBareBit)) {
          if (SameText(StringOf(slot)->view(), text)) return StringOf(slot);
        } else if (SameText(BareText(slot), text)) {
          bare = true;
          return nullptr;
        }
      }
      if (++i == seg.size) i = 0;
    }
  }
  // Puts str, which the set now holds, in the place of the bare text of
  // the same bytes.
  void Restore(StringObject* str);
  // In an owning set: str, a string of the set, has just lost its last
  // holder but the set, as its caller saw. It stays a string while the
  // next kDeadKept such strings come (a text made again soon after still
  // finds its string), then becomes its bare text, unless it is held again
  // or its text was asked for again by then, rather than at its segment's
  // next growth: a loop making texts that die at once reuses their blocks
  // instead of piling them up until the set grows. A growth in between
  // leaves it to the growth; a string that is not short ASCII stays as it
  // is.
  void NoteDead(StringObject* str);
  // A few hundred: the strings told dead since are few enough that their
  // slots, blocks and texts are still in the caches when the oldest is
  // settled, and the blocks it lets go are the ones the next strings
  // take. With thousands a loop building texts read each slot back from
  // memory and took its blocks from the shared slabs, in about a tenth
  // more time for the same work.
  static constexpr size_t kDeadKept = 256;
  // Keeps n (at least 1) such strings instead, for tests that reach the
  // moment a string is made bare without thousands of steps; forgets the
  // ones told so far.
  void SetDeadKept(size_t n) {
    dead_.reset();
    deadKept_ = std::max<size_t>(n, 1);
    deadNext_ = 0;
  }
  // False when no string of this hash was ever added since the set was
  // made or cleared: a test of one bit, for callers that ask a set that
  // mostly misses before anything else. Always true in a set made without
  // the filter.
  bool MayHold(uint64_t hash) const {
    if (!filtered_) return true;
    const uint64_t bit = FilterBit(hash);
    return (filter_[bit / 64] >> (bit % 64)) & 1;
  }
  // Adds a string whose text is not in the set yet, under its own hash.
  void Insert(StringObject* str);
  // Room for n strings in an empty set (a hint otherwise).
  void Reserve(size_t n);
  void Clear() {
    Free();
    used_ = 0;
  }

  // Visits every string (bare texts have none).
  template <class F>
  void ForEach(F&& f) const {
    for (size_t s = 0; s < SegmentCount(); ++s) {
      const Segment& seg = segments_[s];
      if (!seg.slots) continue;
      for (size_t i = 0; i < seg.size; ++i) {
        if (seg.slots[i] && !(seg.slots[i] & kBareBit)) f(StringOf(seg.slots[i]));
      }
    }
  }
  // Puts f(s) in the place of every string s; f must return a string of the
  // same text (so the same hash and place).
  template <class F>
  void ReplaceEach(F&& f) {
    for (size_t s = 0; s < SegmentCount(); ++s) {
      Segment& seg = segments_[s];
      if (!seg.slots) continue;
      for (size_t i = 0; i < seg.size; ++i) {
        if (seg.slots[i] && !(seg.slots[i] & kBareBit)) seg.slots[i] = Pack(f(StringOf(seg.slots[i])));
      }
    }
  }
  // Bare texts in the set, and the chunks of storage they take, for the
  // tests.
  size_t BareCount() const;
  size_t BareChunkCount() const { return bareChunks_.size(); }
  // The longest text kept bare: its length fits the one byte before it.
  static constexpr size_t kBareMax = 255;

 private:
  // Most texts looked for are a few bytes long: those are compared in place
  // rather than through a library call.
  template <typename Word>
  static bool SameWords(const char* a, const char* b, size_t n) {
    Word a0, a1, b0, b1;
    std::memcpy(&a0, a, sizeof a0);
    std::memcpy(&b0, b, sizeof b0);
    std::memcpy(&a1, a + n - sizeof a1, sizeof a1);
    std::memcpy(&b1, b + n - sizeof b1, sizeof b1);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  static bool SameText(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
    if (n >= 8) return SameWords<uint64_t>(a.data(), b.data(), n);
    if (n >= 4) return SameWords<uint32_t>(a.data(), b.data(), n);
    if (n == 0) return true;
    return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
  }

  // A string's address with 16 bits of its hash in the top bits, which
  // user-space addresses leave clear; 0 when empty. Half the size of an
  // address beside a hash: a large pool spans half the cache lines.
  using Slot = uintptr_t;
  static constexpr int kTagShift = 48;
  static constexpr Slot kTagMask = ~Slot{0} << kTagShift;
  // The tag is the top half of the hash times an odd constant (a
  // bijection of 32 bits), so it mixes all of the hash: the strings probed
  // together share their top bits, which pick the slot.
  static constexpr uint32_t kMix = 0x9E3779B9u;
  static constexpr uint32_t kUnmix = MultiplicativeInverse(kMix);
  static_assert(kMix * kUnmix == 1u);
  static uint32_t Mixed(uint64_t hash) { return static_cast<uint32_t>(hash) * kMix; }
  static Slot Tag(uint64_t hash) { return static_cast<Slot>(Mixed(hash) >> 16) << kTagShift; }
  static StringObject* StringOf(Slot slot) { return reinterpret_cast<StringObject*>(slot & ~kTagMask); }
  // A string sits at a multiple of 8, so a slot with the low bit set is a
  // bare text's: the tag, the other half of the mixed hash (so a growth
  // places it without reading or hashing the text), and where the text is,
  // as the number of its chunk and its even offset there.
  static constexpr Slot kBareBit = 1;
  static constexpr int kBareLowShift = 32;
  static constexpr int kChunkShift = 16;
  static constexpr size_t kMaxBareChunks = size_t{1} << 16;
  std::string_view BareText(Slot slot) const {
    const auto* at = reinterpret_cast<const unsigned char*>(bareChunks_[(slot >> kChunkShift) & 0xffff]) +
                     (slot & 0xfffe);
    return {reinterpret_cast<const char*>(at + 1), at[0]};
  }
  static uint64_t HashOf(Slot slot) {
    if (!(slot & kBareBit)) return StringOf(slot)->hash();
    const auto mixed = static_cast<uint32_t>(((slot >> kTagShift) << 16) | ((slot >> kBareLowShift) & 0xffff));
    return mixed * kUnmix;
  }
  static constexpr size_t kFilterBits = 4096;
  // The hash's low bits: spread well by its last mix, and apart from the
  // top bits that pick a segment.
  static uint64_t FilterBit(uint64_t hash) { return hash & (kFilterBits - 1); }
  static Slot Pack(StringObject* str);
  static Slot Pack(StringObject* str, uint64_t hash);

  // size slots, at most 3/4 full; no block until the first string lands
  // in it.
  struct Segment {
    Slot* slots = nullptr;
    size_t size = 0;
    size_t used = 0;
  };
  // A segment grows to this many slots (2 MiB, one huge page: lookups
  // land anywhere in it, so it is asked for in a huge page to spare the
  // TLB) before the set splits into twice the segments instead; the top
  // depth_ bits of the 32-bit hash pick a segment, the bits below them a
  // slot, and they stay apart up to kMaxDepth (past it, segments grow on).
  static constexpr size_t kSegmentSlots = size_t{1} << 18;
  static constexpr unsigned kMaxDepth = 14;

  size_t SegmentCount() const { return size_t{1} << depth_; }
  size_t SegmentOf(uint64_t hash) const {
    return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(hash)) << depth_) >> 32);
  }
  // The first slot a string of this hash tries: the hash bits below the
  // segment's scaled to the segment's length (any length, not only a power
  // of two).
  size_t HomeOf(const Segment& seg, uint64_t hash) const {
    const uint64_t below = static_cast<uint32_t>(static_cast<uint32_t>(hash) << depth_);
    return static_cast<size_t>((below * seg.size) >> 32);
  }
  void Place(Segment& seg, Slot slot, uint64_t hash) const;
  // A growth reads the string of every slot it moves (a bare text's slot
  // holds all it needs), in slot order, so each is scattered over memory:
  // it asks for the one this many slots ahead while it moves the current
  // one, so the misses overlap.
  static constexpr size_t kMovedAhead = 16;
  static void PrefetchText(Slot slot);
  // In an owning set, the slot of a string only the set holds, short and
  // ASCII, becomes its bare text and the string is let go; any other slot
  // stays as it is. Called on each slot a growth moves, which reads the
  // string there anyway.
  Slot Settle(Slot slot);
  // Room for a bare text of n bytes (with its length byte) at an even
  // offset of a chunk; sets ref to the chunk's number and the offset as a
  // slot holds them. nullptr once the chunks a slot can name are used up.
  unsigned char* BareRoom(size_t n, Slot& ref);
  void FreeBareTexts();
  // The strings NoteDead was told of, the oldest at deadNext_ once all
  // deadKept_ are used, each marked noted (so it is here once). The list
  // is forgotten before anything the set does may let go of a string (a
  // growth, Free, a move), so every string in it is alive and pooled and
  // its count can be read before its slot is looked for. A string
  // forgotten alive keeps its mark: it waits for growths alone.
  std::unique_ptr<StringObject*[]> dead_;
  size_t deadKept_ = kDeadKept;
  size_t deadNext_ = 0;
  // The slot of str, a string of the set, made bare if only the set holds
  // it and its text was not asked for again.
  void SettleIfOnlyHeld(StringObject* str);
  void ForgetDead() {
    if (dead_) std::fill(dead_.get(), dead_.get() + deadKept_, nullptr);
    deadNext_ = 0;
  }
  // Gives seg room for one more string.
  void Grow(Segment& seg);
  // Moves seg's strings to a block of want slots (which holds them all).
  void Resize(Segment& seg, size_t want);
  // Twice the segments, each old one's strings spread over its two heirs.
  void Split();
  static Slot* NewSlots(size_t slots);
  // Frees seg's slots (none is fine) and leaves it without.
  static void FreeSlots(Segment& seg);
  void Free();

  // 1 << depth_ segments; single_ while there is one.
  Segment single_;
  Segment* segments_ = &single_;
  unsigned depth_ = 0;
  size_t used_ = 0;
  bool filtered_ = false;
  bool owning_ = false;
  // The storage of bare texts, in chunks; bare_ points at the free room of
  // the newest.
  std::vector<char*> bareChunks_;
  unsigned char* bare_ = nullptr;
  size_t bareLeft_ = 0;
  // Room a restored text left, by its size in even bytes, each room
  // holding the reference (chunk and offset, as a slot has them) to the
  // next of its size: a text that dies, is made again and dies again
  // reuses its old room rather than taking new room each time. Rooms of
  // fewer than 4 bytes, too small to hold a reference, are not reused.
  static constexpr uint32_t kNoRoom = ~uint32_t{0};
  static constexpr size_t kRoomSizes = (kBareMax + 2) / 2 + 1;
  uint32_t freeRooms_[kRoomSizes];
  void ForgetFreeRooms() { std::fill(std::begin(freeRooms_), std::end(freeRooms_), kNoRoom); }
  unsigned char* RoomAt(uint32_t ref) const {
    return reinterpret_cast<unsigned char*>(bareChunks_[ref >> kChunkShift]) + (ref & 0xfffe);
  }
  uint64_t filter_[kFilterBits / 64] = {};
};

}  // namespace lua
