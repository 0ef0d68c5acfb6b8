// String payloads: immutable UTF-8 bytes with their hash, an ASCII flag and a
// lazily found canonical (decomposed) twin.
//
// A string is a 16-byte header and its text. The twin, where it is another
// object, sits in a word just before the header, which only strings made
// with that room have; the execution never gives an ASCII string of its
// pool a twin other than itself (see Execution::Intern), so those, the bulk
// of a script's strings, go without it.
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
  // The same, with or without the room a twin other than the string itself
  // needs (see KnownCanonical): a string made without it must never have
  // one.
  static Value Make(std::string_view text, uint64_t hash, bool ascii, bool twinRoom);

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
  // The bytes of the block holding a string of this many bytes of text,
  // without room for a twin: the 16-byte header, the text and its NUL.
  static constexpr size_t BlockBytes(size_t textBytes) {
    return kHeaderBytes + textBytes + 1 > sizeof(StringObject) ? kHeaderBytes + textBytes + 1 : sizeof(StringObject);
  }

  // Whether this object is the execution's pooled copy of its text: set by
  // the execution's string pool while it is.
  bool pooled() const { return (key_ & kPooled) != 0; }
  void SetPooled(bool pooled) { key_ = static_cast<uint8_t>(pooled ? key_ | kPooled : key_ & ~kPooled); }
  // A pooled copy that is its own canonical twin: a key as it stands, the
  // usual state of a string constant's pooled copy, tested by field reads
  // with one compare.
  bool PooledAndCanonical() const { return key_ == (kPooled | static_cast<uint8_t>(Canonical::Self)); }

  // The canonical twin once known (nullptr until then): this object itself
  // when it is canonical, else another one, held as a counted reference in
  // the word just before the header. Only a string made with that room
  // (see Make) can have a twin other than itself; the ASCII strings a pool
  // makes have none, which spares each of them a word.
  StringObject* KnownCanonical() const {
    // One bit each (see Canonical): single-bit tests, whatever the pooled
    // mark beside them.
    if (key_ & static_cast<uint8_t>(Canonical::Self)) return const_cast<StringObject*>(this);
    return (key_ & static_cast<uint8_t>(Canonical::Twin)) ? TwinWord() : nullptr;
  }
  bool HasTwinRoom() const { return twinRoom_; }
  // Whether the pool has been asked for this string's text again since it
  // was made (see StringPool::NoteDead).
  bool asked() const { return asked_; }
  void SetAsked() { asked_ = true; }
  // Whether the pool keeps it among the strings told dead (see
  // StringPool::NoteDead).
  bool noted() const { return noted_; }
  void SetNoted(bool noted) { noted_ = noted; }
  // Marks this string as its own canonical twin.
  void SetCanonicalSelf() { SetCanonical(Canonical::Self); }
  // Records twin (not this string) as the canonical twin, adopting the
  // caller's reference to it; needs HasTwinRoom().
  void SetTwin(StringObject* twin) {
    TwinWord() = twin;
    SetCanonical(Canonical::Twin);
  }
  // Frees a string whose count reached zero, letting go of its twin.
  static void Free(StringObject* s);

 private:
  enum class Canonical : uint8_t { Unknown = 0, Self = 1, Twin = 2 };
  // key_: the canonical state in the low bits, the pooled mark above.
  static constexpr uint8_t kCanonicalMask = 3;
  static constexpr uint8_t kPooled = 4;
  void SetCanonical(Canonical c) {
    key_ = static_cast<uint8_t>((key_ & ~kCanonicalMask) | static_cast<uint8_t>(c));
  }
  static uint64_t HashBlocks(const char* p, size_t blocks, uint64_t seed);
  // Every field at once, so the flags byte is one store.
  StringObject(uint32_t size, uint32_t hash, bool ascii, bool twinRoom)
      : GcObject(ObjType::String),
        twinRoom_(twinRoom),
        ascii_(ascii),
        asked_(false),
        noted_(false),
        key_(0),
        size_(size),
        hash_(hash) {}
  StringObject*& TwinWord() const {
    return *reinterpret_cast<StringObject**>(reinterpret_cast<char*>(const_cast<StringObject*>(this)) - kTwinRoom);
  }

  bool twinRoom_ : 1;
  bool ascii_ : 1;
  bool asked_ : 1;
  bool noted_ : 1;
  // The canonical state and the pooled mark, a byte of their own: every
  // field read under a string key tests it.
  uint8_t key_;
  uint32_t size_;
  uint32_t hash_;
  // The text and its terminating NUL run past the declared bytes.
  char data_[8];

 public:
  static constexpr size_t kHeaderBytes = 16;
  // The word before the header that holds a twin, where there is room.
  static constexpr size_t kTwinRoom = sizeof(StringObject*);
};
static_assert(sizeof(StringObject) == StringObject::kHeaderBytes + 8, "a string's header is 16 bytes");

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
