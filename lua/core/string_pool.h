// A set of string objects keyed by their exact bytes: open addressing over
// the hash each string already carries. Each slot keeps bits of that hash
// beside the address, so a lookup that misses compares slots only and
// never touches the strings themselves.
//
// A large set is split into segments chosen by the hash's top bits, each
// an open-addressing block of its own that grows alone: growing then holds
// one segment twice at a time rather than the whole set, which for a set
// of a million strings spared several megabytes at its peak.
//
// Holds plain pointers; whoever fills it owns the references. Not
// thread-safe: it belongs to one execution, like the strings in it.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "lua/core/string_object.h"

namespace lua {

class StringPool {
 public:
  StringPool() = default;
  StringPool(StringPool&& other) noexcept { *this = std::move(other); }
  StringPool& operator=(StringPool&& other) noexcept;
  StringPool(const StringPool&) = delete;
  StringPool& operator=(const StringPool&) = delete;
  ~StringPool() { Free(); }

  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }

  // The pooled string with exactly these bytes (hash = HashBytes(text)).
  StringObject* Find(std::string_view text, uint64_t hash) const {
    const Segment& seg = segments_[SegmentOf(hash)];
    if (!seg.slots) return nullptr;
    Slot tag = Tag(hash);
    for (size_t i = hash & seg.mask;; i = (i + 1) & seg.mask) {
      Slot slot = seg.slots[i];
      if (!slot) return nullptr;
      if ((slot & kTagMask) == tag && StringOf(slot)->view() == text) return StringOf(slot);
    }
  }
  // Adds a string whose text is not in the set yet, under its own hash.
  void Insert(StringObject* str);
  // Room for n strings in an empty set (a hint otherwise).
  void Reserve(size_t n);
  void Clear() {
    Free();
    used_ = 0;
  }

  template <class F>
  void ForEach(F&& f) const {
    for (size_t s = 0; s < SegmentCount(); ++s) {
      const Segment& seg = segments_[s];
      if (!seg.slots) continue;
      for (size_t i = 0; i <= seg.mask; ++i) {
        if (seg.slots[i]) f(StringOf(seg.slots[i]));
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
      for (size_t i = 0; i <= seg.mask; ++i) {
        if (seg.slots[i]) seg.slots[i] = Pack(f(StringOf(seg.slots[i])));
      }
    }
  }

 private:
  // A string's address with 16 bits of its hash in the top bits, which
  // user-space addresses leave clear; 0 when empty. Half the size of an
  // address beside a hash: a large pool spans half the cache lines.
  using Slot = uintptr_t;
  static constexpr int kTagShift = 48;
  static constexpr Slot kTagMask = ~Slot{0} << kTagShift;
  // The tag mixes all 32 bits of the hash: the strings probed together
  // share their low bits, which pick the slot.
  static Slot Tag(uint64_t hash) {
    return static_cast<Slot>(((hash & 0xffffffffu) * 0x9E3779B97F4A7C15ull) >> kTagShift) << kTagShift;
  }
  static StringObject* StringOf(Slot slot) { return reinterpret_cast<StringObject*>(slot & ~kTagMask); }
  static Slot Pack(StringObject* str);

  // A power of two long (mask + 1), at most 3/4 full; no block until the
  // first string lands in it.
  struct Segment {
    Slot* slots = nullptr;
    size_t mask = 0;
    size_t used = 0;
  };
  // A segment grows to this many slots (2 MiB, one huge page: lookups
  // land anywhere in it, so it is asked for in a huge page to spare the
  // TLB) before the set splits into twice the segments instead; the low
  // bits pick a slot, the top bits a segment, and they stay apart up to
  // kMaxDepth (past it, segments grow on).
  static constexpr size_t kSegmentSlots = size_t{1} << 18;
  static constexpr unsigned kMaxDepth = 14;

  size_t SegmentCount() const { return size_t{1} << depth_; }
  size_t SegmentOf(uint64_t hash) const {
    return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(hash)) << depth_) >> 32);
  }
  static void Place(Segment& seg, Slot slot, uint64_t hash);
  // Gives seg room for one more string.
  void Grow(Segment& seg);
  // Twice the segments, each old one's strings spread over its two heirs.
  void Split();
  static Slot* NewSlots(size_t slots);
  static void FreeSlots(Slot* block);
  void Free();

  // 1 << depth_ segments; single_ while there is one.
  Segment single_;
  Segment* segments_ = &single_;
  unsigned depth_ = 0;
  size_t used_ = 0;
};

}  // namespace lua
