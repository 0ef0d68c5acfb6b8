/*
 * Percent-encodes and decodes text, and builds query strings on top of that. EncodeQuery turns
 * scalars into text, sorts the pairs by composed key and sends each key and value through
 * UrlEncode. DecodeQuery splits on the raw "&" and "=" first and decodes afterwards, so an escaped
 * separator stays part of its key or value. Work is charged to the meter on the way, and a failed
 * charge ends the call.
 */
#include "lua/lib/url.h"

#include <algorithm>
#include <bit>

#include "base/text.h"
#include "lua/lib/encoding.h"
#include "lua/unicode/unicode.h"

namespace lua::lib {
namespace {

bool Unreserved(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Gives 0 to 15, or -1 for a character that is no hex digit, which UrlDecode turns into a bad
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::unexpected<base::Error> BadEscape() { return FailArgument("invalid URL escape or UTF-8 text"); }

}  // namespace

base::Result<std::string> UrlEncode(std::string_view text, int64_t string_bytes, Meter* meter) {
  // Measure first, so an oversized result is refused before it is built.
  int64_t size = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Charges at offsets 0, 256, 512 and so on, so empty text costs nothing.
    if (i % 256 == 0) {
      if (auto st = Charge(meter, 1); !st) return std::unexpected(st.error());
    }
    const int64_t add = Unreserved(static_cast<uint8_t>(text[i])) ? 1 : 3;
    if (size + add > string_bytes) return Fail(failure::StringLimitExceeded, "URL result is too large");
    size += add;
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(static_cast<size_t>(size), '\0');
  size_t o = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The first pass has paid for the text; a charge of zero adds no units but still ends the loop
    // when the meter reports a failure.
    if (i % 256 == 0) {
      if (auto st = Charge(meter, 0); !st) return std::unexpected(st.error());
    }
    const auto c = static_cast<uint8_t>(text[i]);
    if (Unreserved(c)) {
      out[o++] = static_cast<char>(c);
    } else {
      out[o++] = '%';
      // The high four bits come first: byte 0xC3 is written as "%C3".
      out[o++] = kDigits[c >> 4];
      out[o++] = kDigits[c & 15];
    }
  }
  return out;
}

base::Result<std::string> UrlDecode(std::string_view text, bool query_mode, int64_t string_bytes, Meter* meter) {
  // Paid up front: empty text costs 1 unit and 128 bytes cost 3.
  if (auto st = Charge(meter, static_cast<int64_t>(text.size()) / 64 + 1); !st) return std::unexpected(st.error());
  std::string out;
  // Decoding can only keep or shrink the length, so this capacity is enough.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 reaches the size
      // 3.
      if (i + 2 >= text.size()) return BadEscape();
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return BadEscape();
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Together with the loop's own step this passes the whole escape, so decoded bytes are not
      // read again: "%2525" becomes "%25".
      i += 2;
    } else if (c == '+' && query_mode) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked on the whole result, because one character may be spread over several escapes:
  // "%C3%A9" is valid only as a pair.
  if (!base::IsValidUTF8(out)) return BadEscape();
  if (auto st = LibraryOutputSize(static_cast<int64_t>(out.size()), string_bytes, meter); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

namespace {

// Keeps the sort text apart from the key, so a decomposed key sorts by its composed form but is
// written with its own bytes.
struct Pair {
  std::string key;
  std::string value;
  std::string order;  // the composed key, for sorting only
};

}  // namespace

base::Result<std::string> EncodeQuery(std::span<const QueryEntry> entries, int64_t string_bytes, Meter* meter) {
  const auto n = static_cast<int64_t>(entries.size());
  if (auto st = ReserveScratch(meter, n * 64); !st) return std::unexpected(st.error());
  std::vector<Pair> pairs;
  pairs.reserve(entries.size());
  for (const QueryEntry& e : entries) {
    Pair p;
    switch (e.key.kind) {
      case QueryScalar::Kind::kInteger: p.key = std::to_string(e.key.integer); break;
      case QueryScalar::Kind::kString: p.key = e.key.text; break;
      // Float and boolean keys end here too, although both are accepted as values.
      default: return FailArgument("URL query keys must be strings or integers");
    }
    switch (e.value.kind) {
      case QueryScalar::Kind::kInteger: p.value = std::to_string(e.value.integer); break;
      case QueryScalar::Kind::kNumber:
      case QueryScalar::Kind::kString: p.value = e.value.text; break;
      case QueryScalar::Kind::kBoolean: p.value = e.value.boolean ? "true" : "false"; break;
      default: return FailArgument("URL query values must be scalar text, numbers or booleans");
    }
    const auto key_size = static_cast<int64_t>(p.key.size());
    if (auto st = Charge(meter, key_size + 1); !st) return std::unexpected(st.error());
    if (auto st = ReserveScratch(meter, key_size * 8); !st) return std::unexpected(st.error());
    p.order = CanonicalComposedText(p.key);
    pairs.push_back(std::move(p));
  }
  if (n > 0) {
    // For 8 pairs the bit width is 4, so the sort costs 8 x 5 = 40 units.
    const int64_t bits = std::bit_width(static_cast<uint64_t>(n));
    if (auto st = Charge(meter, n * (bits + 1)); !st) return std::unexpected(st.error());
  }
  // Keys compare as text, so "10" comes before "9". Stability keeps the integer 1 and the string
  // "1" in entry order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.order < b.order; });

  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    auto key = UrlEncode(pairs[i].key, string_bytes, meter);
    if (!key) return std::unexpected(key.error());
    auto value = UrlEncode(pairs[i].value, string_bytes, meter);
    if (!value) return std::unexpected(value.error());
    // Each piece has passed the limit on its own; this checks the joined text, with one byte for
    // "=" and one for "&" from the second pair on.
    const size_t added = (i > 0 ? 1 : 0) + key->size() + 1 + value->size();
    if (static_cast<int64_t>(out.size() + added) > string_bytes) {
      return Fail(failure::StringLimitExceeded, "query result is too large");
    }
    if (i > 0) out.push_back('&');
    out.append(*key).append("=").append(*value);
  }
  return out;
}

base::Result<std::vector<std::pair<std::string, std::string>>> DecodeQuery(std::string_view query,
                                                                           int64_t string_bytes, Meter* meter) {
  std::vector<std::pair<std::string, std::string>> pieces;
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. A trailing "&" leads to one empty
  // piece, which is skipped.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    const std::string_view raw_key = piece.substr(0, eq);
    // Without "=" the value is empty; the case needs its own branch because npos + 1 wraps to 0
    // and would take the whole piece.
    const std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto key = UrlDecode(raw_key, true, string_bytes, meter);
    if (!key) return std::unexpected(key.error());
    auto value = UrlDecode(raw_value, true, string_bytes, meter);
    if (!value) return std::unexpected(value.error());
    pieces.emplace_back(std::move(*key), std::move(*value));
  }
  return pieces;
}

}  // namespace lua::lib
