#include "lua/lib/format.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "lua/lib/grapheme.h"

namespace lua::lib {
namespace {

constexpr std::string_view kFlags = "-0+ #";

std::unexpected<base::Error> StringTooLong() {
  return Fail(failure::StringLimitExceeded, "string byte limit exceeded");
}

void Pad(std::string& text, size_t width, bool left_align) {
  if (text.size() >= width) return;
  if (left_align) {
    text.append(width - text.size(), ' ');
  } else {
    text.insert(0, width - text.size(), ' ');
  }
}

// The exact integer of an integral value in range, for the integer
// conversions.
base::Result<int64_t> Integral(const FormatValue& v) {
  if (v.kind == FormatValue::Kind::kInteger) return v.integer;
  // -2^63 <= x < 2^63 holds exactly in doubles.
  if (v.kind == FormatValue::Kind::kNumber && std::isfinite(v.number) && v.number == std::trunc(v.number) &&
      v.number >= -9223372036854775808.0 && v.number < 9223372036854775808.0) {
    return static_cast<int64_t>(v.number);
  }
  return FailArgument("format expects integral number");
}

std::string Digits(uint64_t u, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[u % base]);
    u /= base;
  } while (u != 0);
  return out;
}

}  // namespace

base::Result<FormatSpec> ParseFormatSpec(std::string_view format, size_t& at) {
  FormatSpec spec;
  size_t i = at;
  auto incomplete = [] { return FailArgument("incomplete format directive"); };
  while (i < format.size() && kFlags.find(format[i]) != std::string_view::npos) {
    if (!spec.Has(format[i])) spec.flags.push_back(format[i]);
    ++i;
  }
  auto read_field = [&](int& field) -> base::Status {
    field = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      field = field * 10 + (format[i] - '0');
      if (field > kFormatFieldMax) return FailArgument("format field exceeds 99");
      ++i;
    }
    return {};
  };
  if (auto st = read_field(spec.width); !st) return std::unexpected(st.error());
  if (i < format.size() && format[i] == '.') {
    ++i;
    if (auto st = read_field(spec.precision); !st) return std::unexpected(st.error());
  }
  if (i >= format.size()) return incomplete();
  spec.conversion = format[i];
  at = i + 1;
  return spec;
}

base::Result<std::string> FormatInteger(const FormatSpec& spec, const FormatValue& v) {
  auto n = Integral(v);
  if (!n) return std::unexpected(n.error());
  const char conv = spec.conversion == 'i' ? 'd' : spec.conversion;
  const bool negative = conv == 'd' && *n < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(*n) : static_cast<uint64_t>(*n);

  std::string digits;
  if (spec.precision == 0 && magnitude == 0) {
    // An explicit zero precision prints no digits for zero.
  } else {
    const unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
    digits = Digits(magnitude, base, conv == 'X');
  }

  std::string sign;
  if (negative) {
    sign = "-";
  } else if (spec.Has('+')) {
    sign = "+";
  } else if (spec.Has(' ')) {
    sign = " ";
  }

  size_t zero_fill = 0;
  if (spec.precision >= 0) {
    zero_fill = static_cast<size_t>(spec.precision);
  } else if (spec.Has('0') && !spec.Has('-') && spec.width > 0) {
    zero_fill = static_cast<size_t>(spec.width) - (sign.empty() ? 0 : 1);
  }
  if (digits.size() < zero_fill) digits.insert(0, zero_fill - digits.size(), '0');

  if (spec.Has('#')) {
    if (conv == 'x') digits = "0x" + digits;
    if (conv == 'X') digits = "0X" + digits;
    if (conv == 'o' && (digits.empty() || digits[0] != '0')) digits = "0" + digits;
  }
  std::string text = sign + digits;
  Pad(text, static_cast<size_t>(spec.width), spec.Has('-'));
  return text;
}

base::Result<std::string> FormatChar(const FormatSpec& spec, const FormatValue& v) {
  auto n = Integral(v);
  if (!n) return std::unexpected(n.error());
  if (*n < 0 || *n > 127) return FailArgument("format char is not ASCII");
  std::string text(1, static_cast<char>(*n));
  Pad(text, static_cast<size_t>(spec.width), spec.Has('-'));
  return text;
}

base::Result<std::string> FormatFloat(const FormatSpec& spec, const FormatValue& v) {
  double x;
  if (v.kind == FormatValue::Kind::kInteger) {
    x = static_cast<double>(v.integer);
  } else if (v.kind == FormatValue::Kind::kNumber) {
    x = v.number;
  } else {
    return FailArgument("format expects number");
  }
  const bool upper = spec.conversion == 'E' || spec.conversion == 'G';
  std::string text;
  if (!std::isfinite(x)) {
    if (std::signbit(x)) {
      text = "-";
    } else if (spec.Has('+')) {
      text = "+";
    } else if (spec.Has(' ')) {
      text = " ";
    }
    text += std::isnan(x) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    Pad(text, static_cast<size_t>(spec.width), spec.Has('-'));
    return text;
  }
  // Flags, width and precision are bounded, so the directive and its text
  // fit small buffers (the widest is "%.99f" of 1e308: about 410 bytes).
  const std::string directive = fmt::format("%{}{}.{}{}", spec.flags, spec.width > 0 ? std::to_string(spec.width) : "",
                                            spec.precision < 0 ? 6 : spec.precision, spec.conversion);
  char buffer[512];
  const int n = std::snprintf(buffer, sizeof buffer, directive.c_str(), x);
  return std::string(buffer, static_cast<size_t>(n));
}

std::string FormatText(const FormatSpec& spec, std::string_view text) {
  if (spec.precision >= 0) text = text.substr(0, GraphemePrefix(text, static_cast<size_t>(spec.precision)));
  std::string out(text);
  if (spec.width > 0) {
    const size_t clusters = CountGraphemes(text);
    if (clusters < static_cast<size_t>(spec.width)) {
      const size_t pad = static_cast<size_t>(spec.width) - clusters;
      if (spec.Has('-')) {
        out.append(pad, ' ');
      } else {
        out.insert(0, pad, ' ');
      }
    }
  }
  return out;
}

namespace {

// "%q": the string in double quotes, each replacement checked against the
// limit before it is appended (the closing quote counted in).
base::Status AppendQuoted(std::string& out, std::string_view s, int64_t string_bytes, Meter* meter) {
  std::string quoted = "\"";
  for (char c : s) {
    std::string_view piece;
    switch (c) {
      case '\0': piece = "\\000"; break;
      case '\n': piece = "\\\n"; break;
      case '\r': piece = "\\r"; break;
      case '"': piece = "\\\""; break;
      case '\\': piece = "\\\\"; break;
      default: piece = std::string_view(&c, 1); break;
    }
    if (meter != nullptr) {
      if (auto st = meter->Charge(0); !st) return st;
    }
    if (static_cast<int64_t>(out.size() + quoted.size() + piece.size() + 1) > string_bytes) return StringTooLong();
    quoted.append(piece);
  }
  quoted.push_back('"');
  out.append(quoted);
  return {};
}

}  // namespace

base::Result<std::string> StringFormat(std::string_view format, std::span<const FormatValue> args,
                                       const FormatTextOf& text_of, int64_t string_bytes, Meter* meter) {
  std::string out;
  size_t next_arg = 0;
  auto size_check = [&](size_t added) -> base::Status {
    if (meter != nullptr) {
      if (auto st = meter->Charge(0); !st) return st;
    }
    if (static_cast<int64_t>(out.size() + added) > string_bytes) return StringTooLong();
    return {};
  };
  size_t i = 0;
  while (i < format.size()) {
    if (meter != nullptr) {
      if (auto st = meter->Charge(1); !st) return std::unexpected(st.error());
    }
    if (format[i] != '%') {
      if (auto st = size_check(1); !st) return std::unexpected(st.error());
      out.push_back(format[i++]);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out.push_back('%');
      i += 2;
      continue;
    }
    ++i;
    auto spec = ParseFormatSpec(format, i);
    if (!spec) return std::unexpected(spec.error());
    const size_t index = next_arg++;
    const FormatValue arg = index < args.size() ? args[index] : FormatValue::Nil();

    base::Result<std::string> text = std::string();
    switch (spec->conversion) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        text = FormatInteger(*spec, arg);
        break;
      case 'c':
        text = FormatChar(*spec, arg);
        break;
      case 'e': case 'E': case 'f': case 'g': case 'G':
        text = FormatFloat(*spec, arg);
        break;
      case 'q':
        if (arg.kind != FormatValue::Kind::kString) return FailArgument("quoted format expects text");
        if (auto st = AppendQuoted(out, arg.text, string_bytes, meter); !st) return std::unexpected(st.error());
        continue;
      case 's':
        if (arg.kind == FormatValue::Kind::kString) {
          text = FormatText(*spec, arg.text);
        } else if (!text_of) {
          return FailArgument("value cannot be formatted as text");
        } else {
          auto found = text_of(index);
          if (!found) return std::unexpected(found.error());
          text = FormatText(*spec, *found);
        }
        break;
      default:
        return FailArgument("unsupported format directive");
    }
    if (!text) return std::unexpected(text.error());
    if (auto st = size_check(text->size()); !st) return std::unexpected(st.error());
    out.append(*text);
  }
  return out;
}

}  // namespace lua::lib
