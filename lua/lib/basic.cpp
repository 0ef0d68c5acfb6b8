/*
 * Turns text into an integer, a float or nullopt. ToNumber checks the base first, trims ASCII
 * blanks, takes off one sign and picks a path: hexadecimal after 0x, strtod when a decimal text
 * holds a point or an exponent, else digits in the chosen base. The integer paths share
 * ReadInteger, which builds an unsigned magnitude so that the sign can be applied last.
 */
#include "lua/lib/basic.h"

#include <cstdlib>
#include <string>

#include "lua/lib/failure.h"

namespace lua::lib {
namespace {

bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// A standard integer reading in a base: an optional sign of its own, then
// digits only. The magnitude may reach 2^63 so that the caller's own sign can
// make the smallest integer.
struct Reading {
  bool ok = false;
  bool negative = false;
  uint64_t magnitude = 0;
};

Reading ReadInteger(std::string_view s, int base) {
  Reading r;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) r.negative = s[i++] == '-';
  if (i == s.size()) return r;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  for (; i < s.size(); ++i) {
    const int d = DigitValue(s[i]);
    if (d >= base) return r;
    // Tested before multiplying, so the magnitude never passes 2^63. In base 10 with
    // 922337203685477580 read so far, a next digit 8 passes and gives exactly 2^63, while 9 lowers
    // the quotient by one and is refused.
    if (r.magnitude > (kLimit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return r;
    r.magnitude = r.magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  r.ok = true;
  return r;
}

}  // namespace

base::Status ToNumberBase(std::optional<int64_t> base) {
  if (base && (*base < 2 || *base > 36)) return FailArgument("base must be 2-36");
  return {};
}

base::Result<std::optional<Number>> ToNumber(std::string_view text, std::optional<int64_t> base) {
  if (auto st = ToNumberBase(base); !st) return std::unexpected(st.error());
  using Out = std::optional<Number>;
  while (!text.empty() && IsTrimSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimSpace(text.back())) text.remove_suffix(1);
  const std::string_view trimmed = text;
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return Out();

  int radix = base ? static_cast<int>(*base) : 10;
  if (!base) {
    // Comes before the exponent test because e is also a hexadecimal digit: 0x1e is 30, not a
    // float.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      radix = 16;
      text.remove_prefix(2);
    } else if (text.find_first_of(".eE") != std::string_view::npos) {
      // The float path.
      bool digit = false;
      for (char c : text) {
        if (c >= '0' && c <= '9') {
          digit = true;
        } else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
          return Out();
        }
      }
      if (!digit) return Out();
      const std::string copy(trimmed);
      char* end = nullptr;
      const double d = std::strtod(copy.c_str(), &end);
      if (end != copy.c_str() + copy.size()) return Out();
      return Out(Number::Float(d));
    }
  }
  const Reading r = ReadInteger(text, radix);
  // ReadInteger may have taken a second sign. A plus is let through, so -+5 is -5; a minus passes
  // just before zero, so --5 gives nullopt and --0 gives 0.
  if (!r.ok || (r.negative && r.magnitude != 0)) return Out();
  // 2^63 fits only after a minus sign: the smallest integer.
  if (r.magnitude == uint64_t{1} << 63) {
    if (!negative) return Out();
    return Out(Number::Integer(INT64_MIN));
  }
  // At most 2^63 - 1 here, so neither the cast nor the negation can overflow.
  const auto value = static_cast<int64_t>(r.magnitude);
  return Out(Number::Integer(negative ? -value : value));
}

}  // namespace lua::lib
