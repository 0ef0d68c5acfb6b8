// The string module's text functions on UTF-8: byte ranges, repetition,
// canonical literal search (split, replace, startswith, endswith, contains),
// padding by grapheme clusters, reversal by characters and line splitting.
// The pattern functions are in pattern.h, string.format in format.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lua/lib/failure.h"

namespace lua::lib {

// The deadline check, then stringLimitExceeded "string byte limit exceeded"
// unless 0 <= n <= string_bytes.
base::Status StringSize(int64_t n, int64_t string_bytes, Meter* meter);

// One literal search of a target in a subject, in canonical decomposed form,
// matching only on grapheme cluster boundaries of the subject.
class LiteralMatcher {
 public:
  // Charges len(s) + len(t) + 1 and reserves the index's scratch memory.
  static base::Result<LiteralMatcher> Build(std::string_view subject, std::string_view target, Meter* meter);

  // Byte offsets in the subject of the first match at or after pos, or
  // (-1, -1).
  std::pair<int64_t, int64_t> Find(int64_t pos) const;
  // The canonical suffix test of string.endswith.
  bool EndsWith(std::string_view suffix) const;

 private:
  std::string normalized_;
  std::string target_;
  std::vector<int64_t> offsets_;
  std::vector<int64_t> positions_;
};

base::Result<std::string> StringUpper(std::string_view s, Meter* meter = nullptr);
base::Result<std::string> StringLower(std::string_view s, Meter* meter = nullptr);
// Bytes i..j (1-based, negative from the end); a range cutting a character
// fails with "string.sub splits a character".
base::Result<std::string_view> StringSub(std::string_view s, int64_t i, std::optional<int64_t> j);
base::Result<std::string> StringRep(std::string_view s, int64_t n, std::optional<std::string_view> sep,
                                    int64_t string_bytes, Meter* meter = nullptr);
// The bytes of string.byte; more than multi_values fails.
base::Result<std::vector<int64_t>> StringBytes(std::string_view s, std::optional<int64_t> i,
                                               std::optional<int64_t> j, int64_t multi_values);
base::Result<std::string> StringChar(std::span<const int64_t> bytes, int64_t string_bytes, Meter* meter = nullptr);
base::Result<std::vector<std::string_view>> StringSplit(std::string_view s, std::string_view sep,
                                                        int64_t table_entries, Meter* meter = nullptr);
base::Result<bool> StringStartsWith(std::string_view s, std::string_view prefix, Meter* meter = nullptr);
base::Result<bool> StringEndsWith(std::string_view s, std::string_view suffix, Meter* meter = nullptr);
base::Result<bool> StringContains(std::string_view s, std::string_view text, Meter* meter = nullptr);
base::Result<std::string> StringReplace(std::string_view s, std::string_view old_text, std::string_view new_text,
                                        std::optional<int64_t> n, int64_t string_bytes, Meter* meter = nullptr);
// padleft (left) and padright: fill (one cluster, default " ") up to width
// clusters.
base::Result<std::string> StringPad(std::string_view s, int64_t width, std::optional<std::string_view> fill,
                                    bool left, int64_t string_bytes);
base::Result<std::string> StringReverse(std::string_view s, Meter* meter = nullptr);
base::Result<std::vector<std::string_view>> StringLines(std::string_view s, int64_t table_entries);

// One element of string.join: its text, or nullopt for an element that is
// neither a number nor a string (which fails when the join reaches it).
using JoinItem = std::optional<std::string>;
base::Result<std::string> StringJoin(std::string_view sep, std::span<const JoinItem> items, int64_t string_bytes,
                                     Meter* meter = nullptr);

}  // namespace lua::lib
