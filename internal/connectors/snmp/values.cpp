/*
 * Turns decoded SNMP values into host values for events and scripts. Both entry points share
 * Convert and differ only in the callback that receives unsigned values above the int64 maximum:
 * one returns a float, the other records an overflow.
 */
#include "internal/connectors/snmp/values.h"

#include <limits>

#include "base/text.h"

namespace snmp {

namespace {

// Bytes are read as unsigned, since a signed char would put every UTF-8 byte from 0x80 up below
// 0x20. DEL (0x7f) is let through.
bool ReadsAsText(const std::string& b) {
  for (unsigned char c : b) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return base::IsValidUTF8(b);
}

// The value with unsigned ones past int64 handed to tooBig.
template <class TooBig>
lua::HostValue Convert(const Value& v, TooBig tooBig) {
  return std::visit(
      [&](const auto& x) -> lua::HostValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
        else if constexpr (std::is_same_v<T, int64_t>) return x;
        else if constexpr (std::is_same_v<T, Unsigned>) {
          // Compared as unsigned before the cast; 9223372036854775807 still converts to an
          // integer.
          if (x.value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return tooBig(x.value);
          return static_cast<int64_t>(x.value);
        } else if constexpr (std::is_same_v<T, double>) return x;
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, OctetString>) return OctetText(x.bytes);
        else return nullptr;  // exceptions never reach here as values
      },
      v);
}

}  // namespace

std::string OctetText(const std::string& bytes) {
  if (ReadsAsText(bytes)) return bytes;
  static const char digits[] = "0123456789abcdef";
  std::string out = "0x";
  out.reserve(2 + 2 * bytes.size());
  for (unsigned char c : bytes) {
    // High half first: 0x1b gives "1", then "b".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

lua::HostValue EventValue(const Value& v) {
  return Convert(v, [](uint64_t u) { return lua::HostValue(static_cast<double>(u)); });
}

base::Result<lua::HostValue> ScriptValue(const Value& v) {
  bool overflow = false;
  auto out = Convert(v, [&](uint64_t) {
    // The callback must return a value, so the flag carries the refusal and the null is thrown
    // away.
    overflow = true;
    return lua::HostValue();
  });
  if (overflow) return base::Fail("integer overflow");
  return out;
}

}  // namespace snmp
