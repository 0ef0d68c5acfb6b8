/*
 * Turns JSON text into calls on a sink, builds JSON text within a byte limit, and fixes how
 * floating-point numbers are spelled. Decoding is a recursive descent over one cursor that reports
 * values as it reads them, so a sink may have received part of a document when an error ends it.
 * The writer is driven from outside: open a container, call Entry before each member's value, then
 * close it. Its shortcuts for plain text must match the piecewise paths in bytes, charges and
 * failures, so a change to one side needs the same change on the other.
 */
#include "lua/lib/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "lua/unicode/unicode.h"

namespace lua::lib {

// Writes the shortest digits that read back as the same double and returns their count, with no
// terminator; out needs kNumberChars bytes. Magnitudes from 1e-4 up to but not including 1e16 are
// written plainly, others with an exponent: 0.0001 stays "0.0001", while 1e16 becomes "1e+16".
size_t InterchangeNumberChars(double x, char* out) {
  auto word = [out](std::string_view w) {
    std::memcpy(out, w.data(), w.size());
    return w.size();
  };
  if (std::isnan(x)) return word("nan");
  if (std::isinf(x)) return word(x > 0 ? "inf" : "-inf");
  const double magnitude = std::fabs(x);
  // Zero lies below 1e-4 and has to be named, or it would be written with an exponent.
  const bool plain = x == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  // Room for ".0" stays behind the digits.
  const auto r = std::to_chars(out, out + kNumberChars - 2, x,
                               plain ? std::chars_format::fixed : std::chars_format::scientific);
  auto n = static_cast<size_t>(r.ptr - out);
  // Digits alone would read back as an integer, so 3 becomes "3.0". A text with an exponent is
  // already distinct and stays as it is.
  if (std::string_view(out, n).find_first_of(".eE") == std::string_view::npos) {
    out[n++] = '.';
    out[n++] = '0';
  }
  return n;
}

std::string InterchangeNumberText(double x) {
  char buffer[kNumberChars];
  return std::string(buffer, InterchangeNumberChars(x, buffer));
}

namespace {

// Bytes a string copies through unchanged, in both directions: printable
// ASCII other than the quotation mark and the backslash. One character each.
constexpr auto kPlainBytes = [] {
  // Entries start out false, so control bytes and bytes from 0x80 up end a plain run. DEL (0x7f)
  // counts as plain.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();
// char may be signed, and without the cast a byte such as 0xC3 would become a negative index.
inline bool PlainByte(char c) { return kPlainBytes[static_cast<unsigned char>(c)]; }

// The length of the run of plain bytes at the start of s.
size_t PlainRun(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && PlainByte(s[n])) ++n;
  return n;
}

// pos_ is the next unread byte and must not pass the end, because the length checks subtract it
// from the size. A string's view points into the input or into decoded_, which the next escaped
// string overwrites, so it is handed to the sink before reading goes on.
class Reader {
 public:
  Reader(std::string_view text, JsonSink& sink, Meter* meter) : text_(text), sink_(sink), meter_(meter) {}

  base::Status Document() {
    if (auto st = Value(0); !st) return st;
    SkipSpace();
    // Anything but whitespace after the value is refused: "1 2" fails at byte 3, after the sink
    // has already received 1.
    if (pos_ < text_.size()) return FailHere();
    return {};
  }

 private:
  std::unexpected<base::Error> FailAt(size_t pos) const {
    // Positions in messages count from 1.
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
    // The length test keeps memcmp inside the input. Nothing checks what follows the word: "truex"
    // reads as true, and the x is then refused by whoever reads next.
    if (text_.size() - pos_ < word.size() || std::memcmp(text_.data() + pos_, word.data(), word.size()) != 0) {
      return false;
    }
    pos_ += word.size();
    return true;
  }

  // depth is the number of containers around this value; the limit on it also bounds the
  // recursion. A value costs one unit here, and a string pays for its characters on top.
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
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    if (Literal("true")) return sink_.Boolean(true);
    if (Literal("false")) return sink_.Boolean(false);
    if (Literal("null")) return sink_.Null();
    return FailHere();
  }

  base::Status Container(int64_t depth, bool object) {
    ++pos_;
    if (auto st = object ? sink_.BeginObject() : sink_.BeginArray(); !st) return st;
    const char close = object ? '}' : ']';
    SkipSpace();
    // An empty container is settled before the loop. Inside the loop a comma must be followed by
    // another entry, so "[1,]" fails at byte 4.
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

  // The escape after a backslash (pos_ at the byte after it), appended to
  // decoded_; on failure the error.
  base::Status Escape() {
    if (pos_ >= text_.size()) return FailHere();
    const char e = text_[pos_++];
    switch (e) {
      case '"': case '\\': case '/': decoded_.push_back(e); return {};
      case 'b': decoded_.push_back('\b'); return {};
      case 'f': decoded_.push_back('\f'); return {};
      case 'n': decoded_.push_back('\n'); return {};
      case 'r': decoded_.push_back('\r'); return {};
      case 't': decoded_.push_back('\t'); return {};
      case 'u': break;
      // pos_ has already passed the escape letter, so the error steps back to point at it.
      default: return FailAt(pos_ - 1);
    }
    auto unit = Hex4();
    if (!unit) return std::unexpected(unit.error());
    int32_t code = *unit;
    // A low surrogate cannot come first. Hex4 has moved past the digits, so stepping back four
    // reports the first of them.
    if (code >= 0xDC00 && code <= 0xDFFF) return FailAt(pos_ - 4);
    if (code >= 0xD800 && code <= 0xDBFF) {
      // substr accepts a start equal to the size and gives an empty view, so input ending here
      // fails the comparison without a separate check.
      if (text_.substr(pos_, 2) != "\\u") return FailHere();
      pos_ += 2;
      auto low = Hex4();
      if (!low) return std::unexpected(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) return FailAt(pos_ - 4);
      // Joins the ten low bits of both halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    base::AppendUTF8(decoded_, code);
    return {};
  }

  // A quoted string at pos_. Text without escapes is a view of the input;
  // escaped text is decoded into decoded_. Each character (an escape
  // counts as one, the closing quote too) costs a unit; the units are
  // paid together when the string ends or fails.
  base::Result<std::string_view> Quoted() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return FailHere();
    ++pos_;
    const char* const data = text_.data();
    const size_t size = text_.size();
    const size_t start = pos_;
    size_t copied_to = pos_;  // input before this is in decoded_ when escaped
    bool escaped = false;
    int64_t characters = 0;
    // Settles the counted units and then returns the status passed in; an empty status settles a
    // success. If the charge itself fails, that error replaces the syntax error, as it would have
    // come first with units paid singly.
    auto paid = [&](base::Status failure) -> base::Status {
      if (characters > 0) {
        if (auto st = Charge(meter_, characters); !st) return st;
      }
      return failure;
    };
    for (;;) {
      const size_t run = pos_;
      while (pos_ < size && PlainByte(data[pos_])) ++pos_;
      characters += static_cast<int64_t>(pos_ - run);
      if (pos_ >= size) return std::unexpected(paid(FailHere()).error());
      const auto c = static_cast<unsigned char>(data[pos_]);
      ++characters;
      if (c == '"') {
        if (auto st = paid({}); !st) return std::unexpected(st.error());
        std::string_view text;
        if (escaped) {
          // The stretch after the last escape is still just in the input, so it is added before
          // the view is taken.
          decoded_.append(data + copied_to, pos_ - copied_to);
          text = decoded_;
        } else {
          text = text_.substr(start, pos_ - start);
        }
        ++pos_;
        return text;
      }
      if (c < 0x20) return std::unexpected(paid(FailHere()).error());
      if (c >= 0x80) {
        // Copied as it stands, a malformed byte included.
        size_t len = 1;
        (void)base::DecodeUTF8(text_, pos_, len);
        // The whole sequence counts as one character. Nothing is appended here: copied_to stays
        // behind, and the bytes go over with the next stretch if the string has an escape.
        pos_ += len;
        continue;
      }
      // A backslash.
      if (!escaped) {
        escaped = true;
        decoded_.clear();
      }
      decoded_.append(data + copied_to, pos_ - copied_to);
      ++pos_;
      if (auto st = Escape(); !st) return std::unexpected(paid(st).error());
      // For x\ny the x was copied before the escape, the line feed was added by it, and the y
      // waits from here until the closing quote.
      copied_to = pos_;
    }
  }

  // Reads an integer where the text has no point or exponent and the value fits int64_t, otherwise
  // a double: 9223372036854775808 is one too large and reaches the sink as a Number. "-0" becomes
  // the integer 0, while "-0.0" keeps its sign.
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
    // Starts at 1 so that a number without an exponent passes the check below; "1e" sets it to 0
    // and is refused.
    size_t exponent_digits = 1;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      exponent_digits = digits();
    }
    const char* const first = text_.data() + start;
    const char* const last = text_.data() + pos_;
    if (!is_float) {
      int64_t v = 0;
      const auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) return sink_.Integer(v);
    }
    // count covers the digits on both sides of the point, so one side may be empty but not both. A
    // lone "-" also ends here, after the integer attempt has failed.
    if (count == 0 || exponent_digits == 0) return FailHere();
    // from_chars rounds to nearest even like strtod but reports underflow
    // and overflow as out of range; strtod answers those (a signed zero,
    // or infinity, which is refused). The text is plain ASCII, so strtod's
    // locale matters only if someone changed LC_NUMERIC, which this
    // program does not.
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) {
      // strtod needs a terminating zero, which a slice of the input does not have.
      const std::string copy(first, last);
      d = std::strtod(copy.c_str(), nullptr);
    }
    if (std::isinf(d)) return FailHere();
    return sink_.Number(d);
  }

  std::string_view text_;
  JsonSink& sink_;
  Meter* meter_;
  size_t pos_ = 0;
  std::string decoded_;  // the current escaped string, reused
};

}  // namespace

base::Status JsonDecode(std::string_view text, JsonSink& sink, Meter* meter) {
  Reader reader(text, sink, meter);
  return reader.Document();
}

// storage lends its capacity, not its contents, so a caller can reuse a buffer. Indents outside 0
// to 10 are clamped.
JsonWriter::JsonWriter(int64_t indent, int64_t string_bytes, Meter* meter, std::string storage)
    : indent_(std::clamp<int64_t>(indent, 0, 10)), string_bytes_(string_bytes), meter_(meter), out_(std::move(storage)) {
  out_.clear();
}

std::unexpected<base::Error> JsonWriter::TooLarge() {
  return Fail(failure::StringLimitExceeded, "JSON result is too large");
}

base::Status JsonWriter::Newline(int64_t level) {
  if (indent_ == 0) return {};
  // At level 2 with an indent of 4 this is 8 spaces, 9 bytes with the line feed, and all of them
  // are checked before one is written.
  const auto spaces = static_cast<size_t>(level * indent_);
  if (static_cast<int64_t>(out_.size() + 1 + spaces) > string_bytes_) return TooLarge();
  out_.push_back('\n');
  out_.append(spaces, ' ');
  return {};
}

base::Status JsonWriter::Integer(int64_t i) {
  // The longest value, INT64_MIN, takes 20 characters, so the conversion cannot run out of room.
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, i);
  return Append(std::string_view(buffer, static_cast<size_t>(r.ptr - buffer)));
}

base::Status JsonWriter::Number(double d) {
  if (!std::isfinite(d)) return FailArgument("JSON cannot encode non-finite numbers");
  char buffer[kNumberChars];
  return Append(std::string_view(buffer, InterchangeNumberChars(d, buffer)));
}

base::Status JsonWriter::String(std::string_view s) {
  // Plain text that fits whole costs what it would character by character,
  // and no append on the way can fail.
  if (PlainRun(s) == s.size() && Fits(s.size() + 2)) {
    // Quote makes no character charge for an empty string, so this path makes none either.
    if (!s.empty()) {
      if (auto st = Charge(meter_, static_cast<int64_t>(s.size())); !st) return st;
    }
    out_.push_back('"');
    out_.append(s);
    out_.push_back('"');
    return {};
  }
  return Quote(s);
}

// Piece by piece: each character is charged, then appended within the limit.
base::Status JsonWriter::Quote(std::string_view s) {
  // A failure later on leaves this quote and the pieces already written in out_.
  if (auto st = Append("\""); !st) return st;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    // The plain characters of a run that fit are paid with the first one
    // that does not, then the limit fails.
    const size_t end = i + PlainRun(s.substr(i));
    if (end > i) {
      const auto run = static_cast<int64_t>(end - i);
      const int64_t room = string_bytes_ - static_cast<int64_t>(out_.size());
      if (run > room) {
        // With a limit of 10 and 7 bytes written, a run of 5 has room for 3. Four units are paid,
        // because one at a time the fourth would be charged before its append failed.
        if (auto st = Charge(meter_, room + 1); !st) return st;
        return TooLarge();
      }
      if (auto st = Charge(meter_, run); !st) return st;
      out_.append(s.data() + i, end - i);
      i = end;
      if (i == s.size()) break;
    }
    if (auto st = Charge(meter_, 1); !st) return st;
    size_t len = 1;
    const int32_t cp = base::DecodeUTF8(s, i, len);
    // By default a character goes out as its own input bytes, so text beyond ASCII is not escaped.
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
    // Advances by the bytes read, which can differ from the length of the piece written.
    i += len;
  }
  return Append("\"");
}

base::Status JsonWriter::Open(bool object) { return Append(object ? "{" : "["); }

// Writes what comes before a value: comma, line break with indent, and the key with its colon.
// depth is the level of the container, so its entries sit one deeper; a null key means an array
// element.
base::Status JsonWriter::Entry(size_t index, int64_t depth, const std::string_view* key) {
  const size_t comma = index > 0 ? 1 : 0;
  const size_t spaces = indent_ == 0 ? 0 : static_cast<size_t>((depth + 1) * indent_);
  const size_t line = indent_ == 0 ? 0 : 1 + spaces;
  const std::string_view colon = indent_ == 0 ? std::string_view(":") : std::string_view(": ");
  // The common entry, a plain key or none, that fits whole: written at
  // once, its key's characters paid as the pieces would pay them.
  if (!key || PlainRun(*key) == key->size()) {
    // For a second entry with the key ab, indent 2 and depth 0, this is 1 + 3 + 4 + 2 = 10 bytes.
    const size_t size = comma + line + (key ? key->size() + 2 + colon.size() : 0);
    if (Fits(size)) {
      if (key && !key->empty()) {
        if (auto st = Charge(meter_, static_cast<int64_t>(key->size())); !st) return st;
      }
      if (comma) out_.push_back(',');
      if (line) {
        out_.push_back('\n');
        out_.append(spaces, ' ');
      }
      if (key) {
        out_.push_back('"');
        out_.append(*key);
        out_.push_back('"');
        out_.append(colon);
      }
      return {};
    }
  }
  // Reached when the key needs escaping or the whole does not fit. Going piece by piece lets the
  // limit or the meter stop it at the exact piece that fails.
  if (comma) {
    if (auto st = Append(","); !st) return st;
  }
  if (auto st = Newline(depth + 1); !st) return st;
  if (key) {
    if (auto st = Quote(*key); !st) return st;
    return Append(colon);
  }
  return {};
}

base::Status JsonWriter::Close(bool object, bool empty, int64_t depth) {
  // An empty container closes on the same line, as "{}" or "[]". Otherwise the bracket goes on a
  // new line at the container's own level.
  if (!empty) {
    if (auto st = Newline(depth); !st) return st;
  }
  return Append(object ? "}" : "]");
}

// Spells a key like a number value, so 2.0 gives "2.0"; the quotes are not part of the result.
base::Result<std::string> JsonFloatKey(double d) {
  if (!std::isfinite(d)) return FailArgument("JSON cannot encode non-finite numbers");
  return InterchangeNumberText(d);
}

// Returns indices into key_texts rather than the keys: b, a gives 1, 0. Keys are compared by their
// CanonicalComposedText, byte by byte, and those with equal texts keep their input order.
base::Result<std::vector<size_t>> JsonSortedKeyOrder(std::span<const std::string_view> key_texts, Meter* meter) {
  const auto n = static_cast<int64_t>(key_texts.size());
  // Scratch is reserved before the vectors grow, so a refusal comes ahead of the allocation.
  if (auto st = ReserveScratch(meter, n * 64); !st) return std::unexpected(st.error());
  std::vector<std::string> order_texts;
  order_texts.reserve(key_texts.size());
  for (std::string_view key : key_texts) {
    const auto size = static_cast<int64_t>(key.size());
    // The extra unit makes empty keys cost something too.
    if (auto st = Charge(meter, size + 1); !st) return std::unexpected(st.error());
    if (auto st = ReserveScratch(meter, size * 8); !st) return std::unexpected(st.error());
    order_texts.push_back(CanonicalComposedText(key));
  }
  if (n > 0) {
    // Charges for the sort ahead of time, about n log n: five keys give bit_width(4) = 3, so 4
    // rounds and 20 units. The test for n > 0 keeps n - 1 from going negative and wrapping.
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
