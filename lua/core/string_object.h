// String payloads: immutable UTF-8 bytes with their hash, an ASCII flag and a
// lazily found canonical (decomposed) twin.
//
// The canonical twin is unique per text within an execution, so two strings
// are canonically equal exactly when their twins are the same object; table
// keys and equality of strings compare those pointers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "lua/core/value.h"

namespace lua {

class StringObject : public GcObject {
 public:
  // A new string with one reference held by the caller's Value (see Make).
  static Value Make(std::string_view text);
  // The same with the text's HashBytes already known.
  static Value Make(std::string_view text, uint64_t hash);
  // The same with the text's ASCII test already answered.
  static Value Make(std::string_view text, uint64_t hash, bool ascii);

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  // Bytewise order against another text: negative, zero or positive.
  // Forced inline: the loop's own optimize options keep string_view's
  // compare out of line there.
  LUA_INLINE int Compare(const StringObject& other) const {
    const uint32_t n = size_ < other.size_ ? size_ : other.size_;
    if (const int c = __builtin_memcmp(data_, other.data_, n); c != 0) return c;
    return size_ < other.size_ ? -1 : (size_ > other.size_ ? 1 : 0);
  }
  uint64_t hash() const { return hash_; }
  bool ascii() const { return ascii_; }

  // A 32-bit hash of the bytes (widened): strings are limited far below
  // the point where a wider one would spread a pool better.
  static uint64_t HashBytes(std::string_view s);
  static bool IsAscii(std::string_view s);
  // HashBytes of texts this long goes block by block (see HashBlocks).
  static constexpr size_t kLanesFrom = 64;
  static constexpr size_t kLaneBlock = 32;
  // The bytes of the block holding a string of this many bytes of text.
  // At least the declared object; malloc rounded it to 48 bytes where the
  // block allocator gives the 32 or 40 a short text needs.
  static constexpr size_t BlockBytes(size_t textBytes) {
    return kHeaderBytes + textBytes + 1 > kMinBlock ? kHeaderBytes + textBytes + 1 : kMinBlock;
  }

  // The two flags sit in the header's spare bytes, so a short string's
  // whole object is 24 bytes plus its text.
  // Set by the execution's string pool while this object is its pooled copy.
  bool pooled = false;

 private:
  bool ascii_ = true;
  uint32_t size_ = 0;
  uint32_t hash_ = 0;

 public:
  // The canonical twin once known; this object itself when it is canonical
  // (not counted as a reference then), else a counted reference.
  StringObject* canonical = nullptr;

 private:
  friend void FreeObject(GcObject*);
  static uint64_t HashBlocks(const char* p, size_t blocks, uint64_t seed);
  StringObject() : GcObject(ObjType::String) {}
  // The text and its terminating NUL run past the declared bytes.
  char data_[8];
  static constexpr size_t kHeaderBytes = 24;
  static constexpr size_t kMinBlock = 32;
};
static_assert(sizeof(StringObject) == StringObject::BlockBytes(0), "a string's header is 24 bytes");

inline uint64_t StringObject::HashBytes(std::string_view s) {
  // Words at a time; the last 1..7 bytes are read as (possibly overlapping)
  // pieces instead of one by one, since most script strings are short.
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = 0xcbf29ce484222325ull ^ n;
  auto mix = [&h](uint64_t w) {
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 31;
  };
  if (n >= kLanesFrom) {
    size_t blocks = n / kLaneBlock;
    mix(HashBlocks(p, blocks, h));
    p += blocks * kLaneBlock;
    n -= blocks * kLaneBlock;
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    mix(w);
  }
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    mix((static_cast<uint64_t>(hi) << 32) | lo);
  } else if (n > 0) {
    auto byte = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
    mix(byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16) | (uint64_t{1} << 24));
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

inline std::string_view Value::Text() const {
  return kind() == Kind::String ? AsString()->view() : std::string_view();
}

}  // namespace lua
