#include "lua/lib/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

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

}  // namespace

base::Result<FormatSpec> ParseFormatSpec(std::string_view format, size_t& at) {
  FormatSpec spec;
  size_t i = at;
  auto incomplete = [] { return FailArgument("incomplete format directive"); };
  while (i < format.size() && kFlags.find(format[i]) != std::string_view::npos) {
    spec.AddFlag(format[i]);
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

base::Status AppendInteger(std::string& out, const FormatSpec& spec, const FormatValue& v) {
  auto n = Integral(v);
  if (!n) return std::unexpected(n.error());
  const char conv = spec.conversion == 'i' ? 'd' : spec.conversion;
  const bool negative = conv == 'd' && *n < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(*n) : static_cast<uint64_t>(*n);

  // Written backwards from the end: 22 octal digits at most.
  char buffer[24];
  char* const end = buffer + sizeof buffer;
  char* first = end;
  if (spec.precision == 0 && magnitude == 0) {
    // An explicit zero precision prints no digits for zero.
  } else {
    const unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
    const char* digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
      *--first = digits[magnitude % base];
      magnitude /= base;
    } while (magnitude != 0);
  }
  const std::string_view digits(first, static_cast<size_t>(end - first));

  std::string_view sign;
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
    zero_fill = static_cast<size_t>(spec.width) - sign.size();
  }
  const size_t zeros = digits.size() < zero_fill ? zero_fill - digits.size() : 0;

  // The alternate form's prefix goes before the zero fill; octal's "0"
  // only when the digits do not already start with one.
  std::string_view prefix;
  if (spec.Has('#')) {
    if (conv == 'x') prefix = "0x";
    if (conv == 'X') prefix = "0X";
    if (conv == 'o' && zeros == 0 && (digits.empty() || digits[0] != '0')) prefix = "0";
  }
  const size_t size = sign.size() + prefix.size() + zeros + digits.size();
  const size_t pad = static_cast<size_t>(spec.width) > size ? static_cast<size_t>(spec.width) - size : 0;
  const bool left_align = spec.Has('-');
  if (!left_align) out.append(pad, ' ');
  out.append(sign);
  out.append(prefix);
  out.append(zeros, '0');
  out.append(digits);
  if (left_align) out.append(pad, ' ');
  return {};
}

base::Result<std::string> FormatChar(const FormatSpec& spec, const FormatValue& v) {
  auto n = Integral(v);
  if (!n) return std::unexpected(n.error());
  if (*n < 0 || *n > 127) return FailArgument("format char is not ASCII");
  std::string text(1, static_cast<char>(*n));
  Pad(text, static_cast<size_t>(spec.width), spec.Has('-'));
  return text;
}

base::Status AppendFloat(std::string& out, const FormatSpec& spec, const FormatValue& v) {
  double x;
  if (v.kind == FormatValue::Kind::kInteger) {
    x = static_cast<double>(v.integer);
  } else if (v.kind == FormatValue::Kind::kNumber) {
    x = v.number;
  } else {
    return FailArgument("format expects number");
  }
  const bool upper = spec.conversion == 'E' || spec.conversion == 'G';
  if (!std::isfinite(x)) {
    std::string text;
    if (std::signbit(x)) {
      text = "-";
    } else if (spec.Has('+')) {
      text = "+";
    } else if (spec.Has(' ')) {
      text = " ";
    }
    text += std::isnan(x) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    Pad(text, static_cast<size_t>(spec.width), spec.Has('-'));
    out.append(text);
    return {};
  }
  // Flags, width and precision are bounded, so the directive and its text
  // fit small buffers (the widest is "%.99f" of 1e308: about 410 bytes).
  if (spec.conversion == 'f' && spec.flag_count == 0) {
    // Fixed notation without flags: to_chars prints the same digits as
    // printf (both exact, ties to even) without printf's arbitrary-precision
    // road or a format string to parse.
    char buffer[512];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed,
                                 spec.precision < 0 ? 6 : spec.precision);
    const size_t n = static_cast<size_t>(r.ptr - buffer);
    if (static_cast<size_t>(spec.width) > n) out.append(static_cast<size_t>(spec.width) - n, ' ');
    out.append(buffer, n);
    return {};
  }
  // "%" flags [width] "." precision conversion; the flags are at most the
  // five distinct ones and both numbers at most two digits.
  char directive[16];
  size_t d = 0;
  directive[d++] = '%';
  for (size_t f = 0; f < spec.flag_count; ++f) directive[d++] = spec.flags[f];
  auto put_number = [&](int number) {
    if (number >= 10) directive[d++] = static_cast<char>('0' + number / 10);
    directive[d++] = static_cast<char>('0' + number % 10);
  };
  if (spec.width > 0) put_number(spec.width);
  directive[d++] = '.';
  put_number(spec.precision < 0 ? 6 : spec.precision);
  directive[d++] = spec.conversion;
  directive[d] = '\0';
  char buffer[512];
  const int n = std::snprintf(buffer, sizeof buffer, directive, x);
  out.append(buffer, static_cast<size_t>(n));
  return {};
}

void AppendText(std::string& out, const FormatSpec& spec, std::string_view text) {
  if (spec.precision >= 0) text = text.substr(0, GraphemePrefix(text, static_cast<size_t>(spec.precision)));
  size_t pad = 0;
  if (spec.width > 0) {
    const size_t clusters = CountGraphemes(text);
    if (clusters < static_cast<size_t>(spec.width)) pad = static_cast<size_t>(spec.width) - clusters;
  }
  const bool left_align = spec.Has('-');
  if (!left_align) out.append(pad, ' ');
  out.append(text);
  if (left_align) out.append(pad, ' ');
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
  // Most results are the format's length plus short fields: one allocation
  // instead of a few doublings.
  out.reserve(format.size() + 32);
  size_t next_arg = 0;
  // The units are counted while the meter's headroom covers them; they are
  // paid before anything that may run a script or charge on its own.
  UnitCounter units(meter, true);
  auto size_check = [&](size_t added) -> base::Status {
    if (auto st = units.Check(); !st) return st;
    if (static_cast<int64_t>(out.size() + added) > string_bytes) return StringTooLong();
    return {};
  };
  // The same check of a field already appended.
  auto size_check_appended = [&]() -> base::Status {
    if (auto st = units.Check(); !st) return st;
    if (static_cast<int64_t>(out.size()) > string_bytes) return StringTooLong();
    return {};
  };
  size_t i = 0;
  while (i < format.size()) {
    if (auto st = units.One(); !st) return std::unexpected(st.error());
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

    // The field goes straight onto the output; its size is checked after,
    // as if before the append: a failure drops the whole output anyway.
    base::Status field;
    switch (spec->conversion) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        field = AppendInteger(out, *spec, arg);
        break;
      case 'c': {
        auto text = FormatChar(*spec, arg);
        if (!text) return std::unexpected(text.error());
        out.append(*text);
        break;
      }
      case 'e': case 'E': case 'f': case 'g': case 'G':
        field = AppendFloat(out, *spec, arg);
        break;
      case 'q':
        if (arg.kind != FormatValue::Kind::kString) return FailArgument("quoted format expects text");
        units.Settle();
        if (auto st = AppendQuoted(out, arg.text, string_bytes, meter); !st) return std::unexpected(st.error());
        continue;
      case 's':
        if (arg.kind == FormatValue::Kind::kString) {
          AppendText(out, *spec, arg.text);
        } else if (!text_of) {
          return FailArgument("value cannot be formatted as text");
        } else {
          units.Settle();
          auto found = text_of(index);
          if (!found) return std::unexpected(found.error());
          AppendText(out, *spec, *found);
        }
        break;
      default:
        return FailArgument("unsupported format directive");
    }
    if (!field) return std::unexpected(field.error());
    if (auto st = size_check_appended(); !st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace lua::lib
