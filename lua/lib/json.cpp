#include "lua/lib/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.h"
#include "lua/unicode/unicode.h"

namespace lua::lib {

std::string InterchangeNumberText(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buffer[400];
  const double magnitude = std::fabs(x);
  const bool plain = x == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, x,
                               plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer, r.ptr);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

namespace {

class Reader {
 public:
  Reader(std::string_view text, JsonSink& sink, Meter* meter) : text_(text), sink_(sink), meter_(meter) {}

  base::Status Document() {
    if (auto st = Value(0); !st) return st;
    SkipSpace();
    if (pos_ < text_.size()) return FailHere();
    return {};
  }

 private:
  std::unexpected<base::Error> FailAt(size_t pos) const {
    return FailArgument("invalid JSON at byte " + std::to_string(pos + 1));
  }
  std::unexpected<base::Error> FailHere() const { return FailAt(pos_); }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  base::Status Value(int64_t depth) {
    if (depth >= kJsonMaxDepth) return FailHere();
    if (auto st = Charge(meter_, 1); !st) return st;
    SkipSpace();
    if (pos_ >= text_.size()) return FailHere();
    const char c = text_[pos_];
    if (c == '"') {
      auto s = Quoted();
      if (!s) return std::unexpected(s.error());
      return sink_.String(*s);
    }
    if (c == '[' || c == '{') return Container(depth, c == '{');
    if (Literal("true")) return sink_.Boolean(true);
    if (Literal("false")) return sink_.Boolean(false);
    if (Literal("null")) return sink_.Null();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    return FailHere();
  }

  base::Status Container(int64_t depth, bool object) {
    ++pos_;
    if (auto st = object ? sink_.BeginObject() : sink_.BeginArray(); !st) return st;
    const char close = object ? '}' : ']';
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == close) {
      ++pos_;
      return sink_.End();
    }
    for (;;) {
      SkipSpace();
      if (object) {
        auto name = Quoted();
        if (!name) return std::unexpected(name.error());
        if (auto st = sink_.Key(*name); !st) return st;
        SkipSpace();
        if (pos_ >= text_.size() || text_[pos_] != ':') return FailHere();
        ++pos_;
      }
      if (auto st = Value(depth + 1); !st) return st;
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
        return sink_.End();
      }
      if (pos_ >= text_.size() || text_[pos_] != ',') return FailHere();
      ++pos_;
    }
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hexadecimal digits at pos_; on failure the position of the first.
  base::Result<int32_t> Hex4() {
    if (text_.size() - pos_ < 4) return FailHere();
    int32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int h = Hex(text_[pos_ + i]);
      if (h < 0) return FailHere();
      v = v * 16 + h;
    }
    pos_ += 4;
    return v;
  }

  base::Result<std::string> Quoted() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return FailHere();
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      if (auto st = Charge(meter_, 1); !st) return std::unexpected(st.error());
      const size_t at = pos_;
      size_t len = 1;
      const int32_t cp = base::DecodeUTF8(text_, pos_, len);
      pos_ += len;
      if (cp == '"') return out;
      if (cp >= 0 && cp < 0x20) return FailAt(at);
      if (cp != '\\') {
        out.append(text_.substr(at, len));
        continue;
      }
      if (pos_ >= text_.size()) return FailHere();
      const char e = text_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto unit = Hex4();
          if (!unit) return std::unexpected(unit.error());
          int32_t code = *unit;
          if (code >= 0xDC00 && code <= 0xDFFF) return FailAt(pos_ - 4);
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return FailHere();
            pos_ += 2;
            auto low = Hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return FailAt(pos_ - 4);
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          base::AppendUTF8(out, code);
          break;
        }
        default: return FailAt(pos_ - 1);
      }
    }
    return FailHere();
  }

  base::Status Number() {
    const size_t start = pos_;
    auto digits = [&] {
      size_t n = 0;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        ++pos_;
        ++n;
      }
      return n;
    };
    if (text_[pos_] == '-') ++pos_;
    size_t count = digits();
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      count += digits();
    }
    size_t exponent_digits = 1;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      exponent_digits = digits();
    }
    const std::string_view number = text_.substr(start, pos_ - start);
    if (!is_float) {
      int64_t v = 0;
      const auto r = std::from_chars(number.data(), number.data() + number.size(), v);
      if (r.ec == std::errc() && r.ptr == number.data() + number.size()) return sink_.Integer(v);
    }
    if (count == 0 || exponent_digits == 0) return FailHere();
    // strtod rounds to nearest even, gives a signed zero on underflow and
    // infinity on overflow; the text is plain ASCII, so the locale's decimal
    // point matters only if someone changed LC_NUMERIC, which this program
    // does not.
    const std::string copy(number);
    const double d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return FailHere();
    return sink_.Number(d);
  }

  std::string_view text_;
  JsonSink& sink_;
  Meter* meter_;
  size_t pos_ = 0;
};

}  // namespace

base::Status JsonDecode(std::string_view text, JsonSink& sink, Meter* meter) {
  Reader reader(text, sink, meter);
  return reader.Document();
}

JsonWriter::JsonWriter(int64_t indent, int64_t string_bytes, Meter* meter)
    : indent_(std::clamp<int64_t>(indent, 0, 10)), string_bytes_(string_bytes), meter_(meter) {}

base::Status JsonWriter::Append(std::string_view piece) {
  if (static_cast<int64_t>(out_.size() + piece.size()) > string_bytes_) {
    return Fail(failure::StringLimitExceeded, "JSON result is too large");
  }
  out_.append(piece);
  return {};
}

base::Status JsonWriter::Newline(int64_t level) {
  if (indent_ == 0) return {};
  std::string piece = "\n";
  piece.append(static_cast<size_t>(level * indent_), ' ');
  return Append(piece);
}

base::Status JsonWriter::Value() { return Charge(meter_, 1); }
base::Status JsonWriter::Null() { return Append("null"); }
base::Status JsonWriter::Boolean(bool b) { return Append(b ? "true" : "false"); }
base::Status JsonWriter::Integer(int64_t i) { return Append(std::to_string(i)); }

base::Status JsonWriter::Number(double d) {
  if (!std::isfinite(d)) return FailArgument("JSON cannot encode non-finite numbers");
  return Append(InterchangeNumberText(d));
}

base::Status JsonWriter::String(std::string_view s) {
  if (auto st = Append("\""); !st) return st;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    if (auto st = Charge(meter_, 1); !st) return st;
    size_t len = 1;
    const int32_t cp = base::DecodeUTF8(s, i, len);
    std::string_view piece = s.substr(i, len);
    char escape[7] = {'\\', 'u', '0', '0', 0, 0, 0};
    switch (cp) {
      case '"': piece = "\\\""; break;
      case '\\': piece = "\\\\"; break;
      case '\b': piece = "\\b"; break;
      case '\t': piece = "\\t"; break;
      case '\n': piece = "\\n"; break;
      case '\f': piece = "\\f"; break;
      case '\r': piece = "\\r"; break;
      default:
        if (cp >= 0 && cp < 0x20) {
          escape[4] = kHex[cp >> 4];
          escape[5] = kHex[cp & 15];
          piece = std::string_view(escape, 6);
        }
        break;
    }
    if (auto st = Append(piece); !st) return st;
    i += len;
  }
  return Append("\"");
}

base::Status JsonWriter::Open(bool object) { return Append(object ? "{" : "["); }

base::Status JsonWriter::Entry(size_t index, int64_t depth, std::optional<std::string_view> key) {
  if (index > 0) {
    if (auto st = Append(","); !st) return st;
  }
  if (auto st = Newline(depth + 1); !st) return st;
  if (key) {
    if (auto st = String(*key); !st) return st;
    return Append(indent_ == 0 ? ":" : ": ");
  }
  return {};
}

base::Status JsonWriter::Close(bool object, bool empty, int64_t depth) {
  if (!empty) {
    if (auto st = Newline(depth); !st) return st;
  }
  return Append(object ? "}" : "]");
}

base::Result<std::string> JsonFloatKey(double d) {
  if (!std::isfinite(d)) return FailArgument("JSON cannot encode non-finite numbers");
  return InterchangeNumberText(d);
}

base::Result<std::vector<size_t>> JsonSortedKeyOrder(std::span<const std::string> key_texts, Meter* meter) {
  const auto n = static_cast<int64_t>(key_texts.size());
  if (auto st = ReserveScratch(meter, n * 64); !st) return std::unexpected(st.error());
  std::vector<std::string> order_texts;
  order_texts.reserve(key_texts.size());
  for (const std::string& key : key_texts) {
    const auto size = static_cast<int64_t>(key.size());
    if (auto st = Charge(meter, size + 1); !st) return std::unexpected(st.error());
    if (auto st = ReserveScratch(meter, size * 8); !st) return std::unexpected(st.error());
    order_texts.push_back(CanonicalComposedText(key));
  }
  if (n > 0) {
    const int64_t rounds = 1 + static_cast<int64_t>(std::bit_width(static_cast<uint64_t>(n - 1)));
    if (auto st = Charge(meter, n * rounds); !st) return std::unexpected(st.error());
  }
  std::vector<size_t> order(key_texts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return order_texts[a] < order_texts[b]; });
  return order;
}

}  // namespace lua::lib
