/*
 * Turns Base64 text into bytes by gathering four 6-bit values into a 24-bit group and emitting
 * three bytes for each full group. A lookup table for the chosen alphabet gives the values. The
 * main loop stops at the first "=" or the end of the text; the padding is then checked, and a last
 * group of two or three values yields one or two bytes.
 */
#include "internal/provision/base64.h"

#include <array>

namespace provision {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int8_t, 256> makeTable(std::string_view alphabet) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  // Entries left at -1 mark characters outside the alphabet. The cast to unsigned char keeps bytes
  // above 127 from becoming negative indexes.
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

std::unexpected<base::Error> illegalAt(size_t offset) {
  return base::Failf("illegal base64 data at input byte {}", offset);
}

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

base::Result<std::string> DecodeBase64(std::string_view text, Base64Alphabet alphabet, bool padded) {
  static const auto standard = makeTable(kStandard);
  static const auto url_safe = makeTable(kURLSafe);
  const auto& table = alphabet == Base64Alphabet::kStandard ? standard : url_safe;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t group = 0;
  int count = 0;  // sextets in the current group
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (isLineBreak(c)) continue;
    if (c == '=') break;
    const int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return illegalAt(i);
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      count = 0;
    }
  }

  if (i < text.size()) {  // at a '='
    // Padding needs at least two sextets before it, since one holds just 6 bits, less than a byte.
    if (!padded || count < 2) return illegalAt(i);
    // Two sextets need "==", three need "=".
    int pads_needed = 4 - count;
    for (; i < text.size() && pads_needed > 0; ++i) {
      if (isLineBreak(text[i])) continue;
      if (text[i] != '=') return illegalAt(i);
      --pads_needed;
    }
    if (pads_needed > 0) return illegalAt(text.size());
    for (; i < text.size(); ++i) {
      if (!isLineBreak(text[i])) return illegalAt(i);
    }
  } else if (count != 0 && (padded || count == 1)) {
    return illegalAt(text.size());
  }

  if (count == 2) {
    // "QQ" is 16 and 16, so group is 1040, and 1040 >> 4 is 65, "A".
    out.push_back(static_cast<char>(group >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<char>(group >> 10));
    // "QUI" gives group 66824: shifting by 10 leaves 65, "A", and by 2 leaves 16706, whose low
    // byte is 66, "B".
    out.push_back(static_cast<char>(group >> 2));
  }
  return out;
}

}  // namespace provision
