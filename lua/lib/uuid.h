// UUIDs in their 8-4-4-4-12 text form: recognition, the canonical (lower
// case) form, the version digit, and the bytes-to-text step of the
// generators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lua::lib {

inline constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

// The canonical form when text is a UUID: 36 grapheme clusters, "-" at 8,
// 13, 18 and 23, elsewhere one hex digit each (ASCII or fullwidth), lower-
// cased; nullopt otherwise. At most 37 clusters are examined.
std::optional<std::string> CanonicalUUID(std::string_view text);

// The version digit's value (0 for a fullwidth character), nullopt when
// text is not a UUID.
std::optional<int64_t> UUIDVersion(std::string_view text);

// A version 4 or 7 UUID from two entropy words (big-endian into bytes 0-7
// and 8-15); for version 7, millis fills bytes 0-5.
std::string UUIDFromWords(uint64_t first, uint64_t second, int version, int64_t millis = 0);

}  // namespace lua::lib
