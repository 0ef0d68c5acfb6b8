// A set of string objects keyed by their exact bytes: open addressing over
// the hash each string already carries, so a lookup that misses compares
// hashes only and never touches the strings themselves.
//
// Holds plain pointers; whoever fills it owns the references.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lua/core/string_object.h"

namespace lua {

class StringPool {
 public:
  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }

  // The pooled string with exactly these bytes (hash = HashBytes(text)).
  StringObject* Find(std::string_view text, uint64_t hash) const {
    if (slots_.empty()) return nullptr;
    size_t mask = slots_.size() - 1;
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
    slots_.clear();
    used_ = 0;
  }

  template <class F>
  void ForEach(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.str) f(s.str);
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    StringObject* str = nullptr;
  };
  void Place(StringObject* str, uint64_t hash);

  std::vector<Slot> slots_;  // a power of two long, at most 3/4 full
  size_t used_ = 0;
};

}  // namespace lua
