// A set of string objects keyed by their exact bytes: open addressing over
// the hash each string already carries. Each slot keeps bits of that hash
// beside the address, so a lookup that misses compares slots only and
// never touches the strings themselves.
//
// Holds plain pointers; whoever fills it owns the references.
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
    if (capacity_ == 0) return nullptr;
    size_t mask = capacity_ - 1;
    Slot tag = Tag(hash);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot slot = slots_[i];
      if (!slot) return nullptr;
      if ((slot & kTagMask) == tag && StringOf(slot)->view() == text) return StringOf(slot);
    }
  }
  // Adds a string whose text is not in the set yet, under its own hash.
  void Insert(StringObject* str);
  void Reserve(size_t n);
  void Clear() {
    Free();
    used_ = 0;
  }

  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i]) f(StringOf(slots_[i]));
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
  void Place(Slot slot, uint64_t hash);
  void Free();

  // A power of two long, at most 3/4 full. Lookups land anywhere in it, so
  // a large one is asked for in huge pages to spare the TLB.
  Slot* slots_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

}  // namespace lua
