// A set of string objects keyed by their exact bytes: open addressing over
// the hash each string already carries, so a lookup that misses compares
// hashes only and never touches the strings themselves.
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
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.str) return nullptr;
      if (s.hash == hash && s.str->view() == text) return s.str;
    }
  }
  // Adds a string whose text is not in the set yet, under `hash` (its own
  // hash unless the set is keyed by another text of the string's).
  void Insert(StringObject* str, uint64_t hash);
  void Insert(StringObject* str) { Insert(str, str->hash()); }
  void Reserve(size_t n);
  void Clear() {
    Free();
    used_ = 0;
  }

  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].str) f(slots_[i].str);
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    StringObject* str = nullptr;
  };
  void Place(StringObject* str, uint64_t hash);
  void Free();

  // A power of two long, at most 3/4 full. Lookups land anywhere in it, so
  // a large one is asked for in huge pages to spare the TLB.
  Slot* slots_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

}  // namespace lua
