/*
 * Splits source text into positioned tokens and checks names against the same lexical rules. Scan
 * refuses oversized or invalid UTF-8 input first, because Scanner trusts lead bytes when it steps
 * through the text. Scanner then moves a single cursor forward, choosing a reader by the next
 * character, and stops at the first error. Words, reserved or not, become "name" tokens, strings
 * and numbers become "literal" tokens holding their value, and a symbol's kind is its own
 * spelling. PlainName and QualifiedName need no scanner and can be called on their own.
 */
#include "lua/frontend/lexical.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include "base/text.h"

namespace lua {
namespace {

// Explicit ASCII ranges rather than the <cctype> functions, so the answer does not depend on the
// locale and negative char values are harmless.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c); }

// The caller must have checked IsHex; any other character would give a meaningless number.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Bytes of the UTF-8 sequence led by c; the source is validated up front, so
// the lead byte alone decides.
size_t SequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  return 2;
}

// strtod in the "C" locale whatever the process locale is, so "1.5" never
// depends on the host's decimal separator.
double ParseFloat(const std::string& text, bool& ok) {
  // Created once, on the first call, and kept for the life of the process.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, c_locale);
  // The whole text must be consumed, but range errors are not tested, so 1e999 yields infinity.
  ok = end == text.c_str() + text.size() && !text.empty();
  return value;
}

// Symbol takes the first match, so a longer symbol must come before its own prefix: "..." ahead of
// "..".
constexpr std::string_view kMultiSymbols[] = {"...", "//", "..", "==", "~=", "<=", ">=", "::", "->"};
constexpr std::string_view kSingleSymbols = "=(),;-+*/%^#<>.{}[]:?|";

// Between steps offset_ stands at the start of a character or at the end of the source, and line_
// and column_ describe that same place. Advance keeps the three in step, so readers should move
// only through it.
class Scanner {
 public:
  explicit Scanner(std::string_view source) : src_(source) {}

  Compiled<std::vector<Token>> Run() {
    while (true) {
      if (AtEnd()) {
        // The closing eof token is added before the limit is tested, so it does not count toward
        // kMaxTokens.
        Add("eof", Here());
        return std::move(tokens_);
      }
      if (tokens_.size() >= kMaxTokens) return Fail("token limit exceeded", Here());
      const char c = Peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
        Advance();
        continue;
      }
      // Must come before Symbol, which would otherwise read the two dashes as two minus tokens.
      if (c == '-' && PeekAt(1) == '-') {
        if (auto s = Comment(); !s) return std::unexpected(s.error());
        continue;
      }
      if (c == '[') {
        const Position at = Here();
        std::string content;
        auto found = LongText(content);
        if (!found) return std::unexpected(found.error());
        // When no long bracket opens here nothing was consumed, and the "[" goes on to Symbol.
        if (*found) {
          Add("literal", at).value.v = std::move(content);
          continue;
        }
      }
      Compiled<void> step;
      if (IsDigit(c) || (c == '.' && IsDigit(PeekAt(1)))) {
        step = Numeral();
      } else if (IsLetter(c)) {
        step = Name();
      } else if (c == '\'' || c == '"') {
        step = Quoted();
      } else {
        step = Symbol();
      }
      if (!step) return std::unexpected(step.error());
    }
  }

 private:
  bool AtEnd() const { return offset_ >= src_.size(); }
  char Peek() const { return PeekAt(0); }
  char PeekAt(size_t ahead) const {
    // Past the end this answers NUL, which is no digit, letter or symbol, so the reading loops
    // stop by themselves. A real NUL byte in the source looks the same, which is why the end
    // itself is tested with AtEnd.
    return offset_ + ahead < src_.size() ? src_[offset_ + ahead] : '\0';
  }
  // The offset counts bytes, while the column counts characters and starts at 1.
  Position Here() const { return Position{static_cast<int64_t>(offset_), line_, column_}; }

  // Steps over one character; "\r\n" is one step and one line break.
  void Advance() {
    if (AtEnd()) return;
    const char c = src_[offset_];
    offset_ += SequenceLength(static_cast<unsigned char>(c));
    if (c == '\r' && Peek() == '\n') ++offset_;
    if (c == '\n' || c == '\r') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
  }

  Token& Add(std::string kind, Position pos) {
    tokens_.push_back(Token{std::move(kind), {}, {}, pos});
    // The reference is valid only until the next token is added, so callers fill in the value at
    // once.
    return tokens_.back();
  }

  static std::unexpected<CompileError> Fail(std::string message, Position pos) {
    return std::unexpected(CompileError(std::move(message), pos));
  }

  Compiled<void> Comment() {
    Advance();
    Advance();
    if (Peek() == '[') {
      std::string ignored;
      // A long bracket right after the dashes makes a block comment; otherwise the text is skipped
      // up to the line break.
      auto found = LongText(ignored);
      if (!found) return std::unexpected(found.error());
      if (*found) return {};
    }
    while (!AtEnd() && Peek() != '\n' && Peek() != '\r') Advance();
    return {};
  }

  // At a "[": reads a long bracket into content and answers true, or
  // consumes nothing and answers false when no opener stands here.
  Compiled<bool> LongText(std::string& content) {
    const Position opener = Here();
    size_t i = offset_ + 1;
    while (i < src_.size() && src_[i] == '=') ++i;
    if (i >= src_.size() || src_[i] != '[') return false;
    // The number of equals signs: "[==[" gives level 2 and the closer "]==]", so "]]" inside the
    // text does not end it.
    const size_t level = i - offset_ - 1;
    std::string closer = "]" + std::string(level, '=') + "]";
    for (size_t k = 0; k < level + 2; ++k) Advance();
    // A line break directly after the opener is not part of the content.
    if (Peek() == '\n' || Peek() == '\r') Advance();
    const size_t start = offset_;
    while (true) {
      if (AtEnd()) return Fail("unterminated long string or comment", opener);
      if (src_.compare(offset_, closer.size(), closer) == 0) {
        // Copied byte for byte: escapes are not interpreted and line breaks keep their form.
        content.assign(src_.substr(start, offset_ - start));
        for (size_t k = 0; k < closer.size(); ++k) Advance();
        return true;
      }
      Advance();
    }
  }

  Compiled<void> Numeral() {
    const Position start = Here();
    if (Peek() == '0' && (PeekAt(1) == 'x' || PeekAt(1) == 'X')) {
      Advance();
      Advance();
      int64_t value = 0;
      bool any = false, overflow = false;
      while (IsHex(Peek())) {
        const int digit = HexValue(Peek());
        // Tested before multiplying, since signed overflow is undefined. 0x7fffffffffffffff just
        // fits, and 0x8000000000000000 is refused instead of wrapping to a negative number.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 16) overflow = true;
        if (!overflow) value = value * 16 + digit;
        any = true;
        Advance();
      }
      if (!any || overflow) return Fail("invalid hexadecimal integer", start);
      Add("literal", start).value.v = value;
      return {};
    }
    const size_t first = offset_;
    bool is_float = false;
    while (IsDigit(Peek())) Advance();
    // A dot followed by another dot belongs to the next token, so 1..2 scans as 1, ".." and 2.
    if (Peek() == '.' && PeekAt(1) != '.') {
      is_float = true;
      Advance();
      while (IsDigit(Peek())) Advance();
    }
    if (Peek() == 'e' || Peek() == 'E') {
      is_float = true;
      Advance();
      if (Peek() == '+' || Peek() == '-') Advance();
      if (!IsDigit(Peek())) return Fail("malformed numeric exponent", start);
      while (IsDigit(Peek())) Advance();
    }
    if (IsLetter(Peek())) return Fail("malformed number followed by identifier", start);
    const std::string text(src_.substr(first, offset_ - first));
    if (is_float) {
      bool ok = false;
      const double value = ParseFloat(text, ok);
      if (!ok) return Fail("invalid number literal", start);
      Add("literal", start).value.v = value;
      return {};
    }
    int64_t value = 0;
    for (char c : text) {
      const int digit = c - '0';
      // The same check in base 10, with no fallback to a float. 9223372036854775807 is the largest
      // literal; since the minus sign is a separate token, -9223372036854775808 is refused too.
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
        return Fail("integer literal overflow", start);
      }
      value = value * 10 + digit;
    }
    Add("literal", start).value.v = value;
    return {};
  }

  Compiled<void> Name() {
    const Position start = Here();
    const size_t first = offset_;
    while (IsNameChar(Peek())) Advance();
    Add("name", start).text.assign(src_.substr(first, offset_ - first));
    return {};
  }

  Compiled<void> Quoted() {
    const Position open = Here();
    const char quote = Peek();
    Advance();
    std::string value;
    while (true) {
      if (AtEnd()) return Fail("unterminated string", open);
      const char c = Peek();
      if (c == quote) {
        Advance();
        break;
      }
      if (c == '\n' || c == '\r') return Fail("newline in quoted string", Here());
      if (c != '\\') {
        // Copies the full UTF-8 sequence, the same number of bytes that Advance then steps over.
        value.append(src_.substr(offset_, SequenceLength(static_cast<unsigned char>(c))));
        Advance();
        continue;
      }
      Advance();
      if (AtEnd()) return Fail("unterminated string", open);
      const char e = Peek();
      if (IsDigit(e)) {
        int code = 0;
        // Takes at most three digits, so \0655 is "A" followed by the digit 5. The loop has
        // already moved past them, hence the continue below.
        for (int n = 0; n < 3 && IsDigit(Peek()); ++n) {
          code = code * 10 + (Peek() - '0');
          Advance();
        }
        // A single byte above 127 would not be valid UTF-8 by itself.
        if (code > 127) return Fail("numeric escape must be ASCII", open);
        value.push_back(static_cast<char>(code));
        continue;
      }
      char out;
      switch (e) {
        // A backslash before a line break puts one '\n' in the string, and the Advance below
        // swallows "\r\n" whole.
        case '\n': case '\r': out = '\n'; break;
        case '\\': case '"': case '\'': out = e; break;
        case 'a': out = '\a'; break;
        case 'b': out = '\b'; break;
        case 'f': out = '\f'; break;
        case 'n': out = '\n'; break;
        case 'r': out = '\r'; break;
        case 't': out = '\t'; break;
        case 'v': out = '\v'; break;
        default: return Fail("unsupported string escape", open);
      }
      value.push_back(out);
      Advance();
    }
    Add("literal", open).value.v = std::move(value);
    return {};
  }

  Compiled<void> Symbol() {
    const Position start = Here();
    for (std::string_view symbol : kMultiSymbols) {
      if (src_.compare(offset_, symbol.size(), symbol) == 0) {
        for (size_t k = 0; k < symbol.size(); ++k) Advance();
        Add(std::string(symbol), start);
        return {};
      }
    }
    if (kSingleSymbols.find(Peek()) != std::string_view::npos) {
      Add(std::string(1, Peek()), start);
      Advance();
      return {};
    }
    return Fail("unsupported token", start);
  }

  std::string_view src_;
  size_t offset_ = 0;
  int64_t line_ = 1;
  int64_t column_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

Compiled<std::vector<Token>> Scan(std::string_view source) {
  // The size is tested first, so oversized input is refused without being decoded.
  if (source.size() > kMaxSourceBytes || !base::IsValidUTF8(source)) {
    return std::unexpected(CompileError("source must be valid UTF-8 and at most 65536 bytes", Position{}));
  }
  return Scanner(source).Run();
}

bool PlainName(std::string_view text) {
  if (text.empty() || !IsLetter(text[0])) return false;
  for (char c : text) {
    if (!IsNameChar(c)) return false;
  }
  // Compared word by word: every binding name passes through here while an
  // environment is built, so no probe string is allocated.
  static constexpr std::string_view kReserved[] = {
      "and",  "break", "do",  "else", "elseif", "end",    "false", "for",  "function", "goto", "if",
      "in",   "local", "nil", "not",  "or",     "repeat", "return", "then", "true",     "until", "while"};
  // The longest reserved word, "function", has 8 letters, so longer names skip the comparison.
  if (text.size() > 8) return true;
  for (std::string_view word : kReserved) {
    if (word == text) return false;
  }
  return true;
}

// Accepts 1 to 64 plain names joined by dots. Empty parts fail in PlainName, so "", "a." and
// "a..b" are refused, as is "a.end" for its reserved word.
bool QualifiedName(std::string_view text) {
  size_t parts = 0;
  size_t start = 0;
  while (true) {
    if (++parts > 64) return false;
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!PlainName(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace lua
