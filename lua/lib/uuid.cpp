/*
 * Recognizes UUID text, reads its version and formats new UUIDs from supplied words. CanonicalUUID
 * does all the recognition, cluster by cluster, and UUIDVersion works on its result, so the two
 * agree on what a UUID is. UUIDFromWords is separate: it draws no entropy and reads no clock, but
 * sets the version and variant bits over what it is given.
 */
#include "lua/lib/uuid.h"

#include "base/text.h"
#include "lua/lib/encoding.h"
#include "lua/lib/grapheme.h"

namespace lua::lib {
namespace {

constexpr size_t kUUIDClusters = 36;

bool IsHyphenPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// The Hex_Digit characters: ASCII and their fullwidth forms.
bool IsHexDigit(int32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'f') || (cp >= 'A' && cp <= 'F') ||
         (cp >= 0xFF10 && cp <= 0xFF19) || (cp >= 0xFF41 && cp <= 0xFF46) || (cp >= 0xFF21 && cp <= 0xFF26);
}

int32_t SimpleLower(int32_t cp) {
  if (cp >= 'A' && cp <= 'F') return cp + ('a' - 'A');
  if (cp >= 0xFF21 && cp <= 0xFF26) return cp + (0xFF41 - 0xFF21);
  return cp;
}

}  // namespace

std::optional<std::string> CanonicalUUID(std::string_view text) {
  // Asking for one cluster too many tells a longer text from an exact one while keeping the scan
  // short.
  const std::vector<size_t> ends = GraphemeEnds(text, kUUIDClusters + 1);
  if (ends.size() != kUUIDClusters) return std::nullopt;
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    const std::string_view cluster = text.substr(start, ends[i] - start);
    start = ends[i];
    if (IsHyphenPosition(i)) {
      if (cluster != "-") return std::nullopt;
      out.push_back('-');
      continue;
    }
    size_t len = 0;
    const int32_t cp = base::DecodeUTF8(cluster, 0, len);
    // The cluster must be a single code point: "a" with a combining accent is one cluster but
    // decodes to fewer bytes than it holds.
    if (len != cluster.size() || !IsHexDigit(cp)) return std::nullopt;
    base::AppendUTF8(out, SimpleLower(cp));
  }
  return out;
}

std::optional<int64_t> UUIDVersion(std::string_view text) {
  auto canonical = CanonicalUUID(text);
  if (!canonical) return std::nullopt;
  // Position 14 counts characters: earlier fullwidth digits take 3 bytes each.
  size_t at = 0;
  for (int i = 0; i < 14; ++i) {
    size_t len = 0;
    base::DecodeUTF8(*canonical, at, len);
    at += len;
  }
  // A fullwidth digit starts with byte 0xEF, which is in neither range, so it falls through to 0.
  const char c = (*canonical)[at];
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

std::string UUIDFromWords(uint64_t first, uint64_t second, int version, int64_t millis) {
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(first >> (56 - 8 * i));
    bytes[8 + i] = static_cast<unsigned char>(second >> (56 - 8 * i));
  }
  if (version == 7) {
    const auto ms = static_cast<uint64_t>(millis);
    // Keeps the low 48 bits of millis, highest byte first, replacing that part of the first word.
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  }
  // The low four bits survive: 0x66 becomes 0x46 for version 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | (version << 4));
  // Forces the top two bits to 10, so 0xFF becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = LowerHex(std::string_view(reinterpret_cast<const char*>(bytes), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace lua::lib
