/*
 * Implements byte-range, search, padding and line functions on UTF-8 text. Script positions are
 * 1-based bytes, while the search code uses 0-based offsets. Split, replace and the three tests
 * first build a LiteralMatcher, which normalizes the subject once; split and replace then call
 * Find repeatedly, passing the end of the last match. Most functions that build a string charge
 * the meter or check the size limit before appending. Results made of string_views point into the
 * caller's subject, which has to outlive them.
 */
#include "lua/lib/strings.h"

#include <algorithm>

#include "base/text.h"
#include "lua/lib/grapheme.h"
#include "lua/lib/text.h"
#include "lua/unicode/unicode.h"

namespace lua::lib {

// The zero charge comes first, so a failure from the meter is reported ahead of a size failure.
base::Status StringSize(int64_t n, int64_t string_bytes, Meter* meter) {
  if (auto st = Charge(meter, 0); !st) return st;
  if (n < 0 || n > string_bytes) return Fail(failure::StringLimitExceeded, "string byte limit exceeded");
  return {};
}

// Fills two parallel, ascending lists: entry k holds the k-th cluster boundary as a byte offset in
// the subject and in the normalized text. For U+00E9 followed by "x", offsets_ is {0, 2, 3} and
// positions_ is {0, 3, 4}, because the letter decomposes to three bytes. Find searches with one
// list and answers with the other.
base::Result<LiteralMatcher> LiteralMatcher::Build(std::string_view subject, std::string_view target,
                                                   Meter* meter) {
  const auto s = static_cast<int64_t>(subject.size());
  const auto t = static_cast<int64_t>(target.size());
  if (auto st = Charge(meter, s + t + 1); !st) return std::unexpected(st.error());
  // 24 bytes per subject byte and 4 per target byte, computed without
  // overflow.
  if (s > (INT64_MAX - 32) / 24 || t > (INT64_MAX - 32 - 24 * s) / 4) {
    return Fail(failure::MemoryLimitExceeded, "literal search scratch exceeds limit");
  }
  if (auto st = ReserveScratch(meter, 24 * s + 4 * t + 32); !st) return std::unexpected(st.error());

  LiteralMatcher m;
  m.target_ = CanonicalText(target);
  // The leading 0 is a boundary even in an empty subject, so both lists have at least one entry
  // and EndsWith can subtract 1 from the size.
  m.offsets_.push_back(0);
  m.positions_.push_back(0);
  if (IsASCII(subject)) {
    // ASCII is its own canonical form: only the boundaries are needed.
    m.normalized_.assign(subject);
    // Even in ASCII a boundary does not follow every byte, since CR LF is one cluster: "a\r\nb"
    // has boundaries 0, 1, 3 and 4.
    for (size_t end : GraphemeEnds(subject)) {
      m.offsets_.push_back(static_cast<int64_t>(end));
      m.positions_.push_back(static_cast<int64_t>(end));
    }
    return m;
  }
  size_t start = 0;
  std::string scratch;
  for (size_t end : GraphemeEnds(subject)) {
    // Normalizing cluster by cluster makes the size after each append the position of that
    // cluster's end.
    m.normalized_.append(CanonicalText(subject.substr(start, end - start), scratch));
    m.offsets_.push_back(static_cast<int64_t>(end));
    m.positions_.push_back(static_cast<int64_t>(m.normalized_.size()));
    start = end;
  }
  return m;
}

// Moves pos up to the next cluster boundary, searches the normalized bytes from there, and maps an
// accepted hit back to subject offsets. An empty target matches with zero length at that boundary.
std::pair<int64_t, int64_t> LiteralMatcher::Find(int64_t pos) const {
  const auto k = std::lower_bound(offsets_.begin(), offsets_.end(), pos) - offsets_.begin();
  if (k == static_cast<ptrdiff_t>(offsets_.size())) return {-1, -1};
  auto p = static_cast<size_t>(positions_[k]);
  // Equality is allowed so that an empty target can still match at the very end.
  while (p <= normalized_.size()) {
    const size_t q = normalized_.find(target_, p);
    if (q == std::string::npos) return {-1, -1};
    const auto e = static_cast<int64_t>(q + target_.size());
    const auto a = std::lower_bound(positions_.begin(), positions_.end(), static_cast<int64_t>(q));
    const auto b = std::lower_bound(positions_.begin(), positions_.end(), e);
    // Both ends of a hit must be boundaries. Searching "e" in "e" plus a combining accent hits
    // bytes 0 to 1, but positions_ is {0, 3}, so the end fails and the hit is dropped.
    if (a != positions_.end() && *a == static_cast<int64_t>(q) && b != positions_.end() && *b == e) {
      return {offsets_[a - positions_.begin()], offsets_[b - positions_.begin()]};
    }
    // Advancing by one byte, not by the target's length, also tries candidates that overlap the
    // rejected one.
    p = q + 1;
  }
  return {-1, -1};
}

// Compares the subject's last k clusters with the normalized target, where k is the suffix's
// cluster count. The suffix must be the same text that Build received as target, because only its
// count is taken from the argument.
bool LiteralMatcher::EndsWith(std::string_view suffix) const {
  const size_t k = CountGraphemes(suffix);
  const size_t m = offsets_.size() - 1;
  // Without this test m - k would wrap around, as both are unsigned.
  if (m < k) return false;
  return std::string_view(normalized_).substr(static_cast<size_t>(positions_[m - k])) == target_;
}

base::Result<std::string> StringUpper(std::string_view s, Meter* meter) {
  if (auto st = Charge(meter, static_cast<int64_t>(s.size())); !st) return std::unexpected(st.error());
  return TextUpper(s);
}

base::Result<std::string> StringLower(std::string_view s, Meter* meter) {
  if (auto st = Charge(meter, static_cast<int64_t>(s.size())); !st) return std::unexpected(st.error());
  return TextLower(s);
}

namespace {

// A negative position counts from the end; no clamping here.
int64_t Position(int64_t p, int64_t len) {
  if (p >= 0) return p;
  // With len 5, -1 gives 5 and -5 gives 1. Anything further back gives 0, which lies before the
  // first byte.
  return p < -len - 1 ? 0 : len + p + 1;
}

}  // namespace

base::Result<std::string_view> StringSub(std::string_view s, int64_t i, std::optional<int64_t> j) {
  const auto len = static_cast<int64_t>(s.size());
  // Start is raised to 1 and end lowered to len, so "hello" with 2 and -2 selects bytes 2 to 4,
  // "ell".
  const int64_t start = std::max<int64_t>(Position(i, len), 1);
  const int64_t end = std::min(j ? Position(*j, len) : len, len);
  if (end < start) return std::string_view();
  const std::string_view part = s.substr(static_cast<size_t>(start - 1), static_cast<size_t>(end - start + 1));
  // Only the UTF-8 encoding is checked, so a range may separate a base letter from its combining
  // mark.
  if (!base::IsValidUTF8(part)) return FailArgument("string.sub splits a character");
  return part;
}

base::Result<std::string> StringRep(std::string_view s, int64_t n, std::optional<std::string_view> sep,
                                    int64_t string_bytes, Meter* meter) {
  if (n <= 0) return std::string();
  const auto len = static_cast<int64_t>(s.size());
  const auto sep_len = static_cast<int64_t>(sep ? sep->size() : 0);
  // The result length in 128 bits, so a huge n cannot wrap around.
  const __int128 wide = static_cast<__int128>(n) * len + static_cast<__int128>(n - 1) * sep_len;
  // The comparison is made on the wide value, before narrowing. "ab" five times with "," is 10 + 4
  // = 14 bytes.
  if (wide > string_bytes) return Fail(failure::StringLimitExceeded, "repetition too large");
  const auto c = static_cast<int64_t>(wide);
  if (auto st = StringSize(c, string_bytes, meter); !st) return std::unexpected(st.error());
  // An empty text with no separator has length 0 for every n; returning here avoids looping n
  // times for nothing.
  if (c == 0) return std::string();
  if (auto st = Charge(meter, c); !st) return std::unexpected(st.error());
  std::string out;
  out.reserve(static_cast<size_t>(c));
  for (int64_t k = 0; k < n; ++k) {
    if (k > 0 && sep) out.append(*sep);
    out.append(s);
  }
  return out;
}

base::Result<std::vector<int64_t>> StringBytes(std::string_view s, std::optional<int64_t> i,
                                               std::optional<int64_t> j, int64_t multi_values) {
  const auto len = static_cast<int64_t>(s.size());
  const int64_t first = i ? Position(*i, len) : 1;
  // An absent j repeats first before clamping, so i = 0 alone gives the range 1 to 0 and no bytes,
  // rather than byte 1.
  const int64_t last = j ? Position(*j, len) : first;
  const int64_t start = std::max<int64_t>(first, 1);
  const int64_t end = std::min(last, len);
  std::vector<int64_t> out;
  if (end < start) return out;
  // A multi_values of 0 selects a limit of 250.
  if (end - start + 1 > (multi_values == 0 ? 250 : multi_values)) return FailArgument("too many byte results");
  // The cast to uint8_t keeps bytes above 127 positive where char is signed.
  for (int64_t k = start; k <= end; ++k) out.push_back(static_cast<uint8_t>(s[static_cast<size_t>(k - 1)]));
  return out;
}

base::Result<std::string> StringChar(std::span<const int64_t> bytes, int64_t string_bytes, Meter* meter) {
  if (auto st = StringSize(static_cast<int64_t>(bytes.size()), string_bytes, meter); !st) {
    return std::unexpected(st.error());
  }
  std::string out;
  for (int64_t b : bytes) {
    // As an unsigned value a negative number becomes huge, so one comparison rejects both sides of
    // the range.
    if (static_cast<uint64_t>(b) > 255) return FailArgument("byte outside 0-255");
    out.push_back(static_cast<char>(b));
  }
  // Validity is judged on the whole string, since one character may span several elements: 195 and
  // 169 are valid only together.
  if (!base::IsValidUTF8(out)) return FailArgument("bytes are not valid UTF-8");
  return out;
}

base::Result<std::vector<std::string_view>> StringSplit(std::string_view s, std::string_view sep,
                                                        int64_t table_entries, Meter* meter) {
  // An empty separator would match with zero length at pos, so the loop below would not advance.
  if (sep.empty()) return FailArgument("empty separator");
  auto m = LiteralMatcher::Build(s, sep, meter);
  if (!m) return std::unexpected(m.error());
  std::vector<std::string_view> parts;
  int64_t pos = 0;
  for (;;) {
    if (auto st = Charge(meter, 1); !st) return std::unexpected(st.error());
    const auto [start, end] = m->Find(pos);
    if (start < 0) {
      // What follows the last separator is a part too, even when empty: "a," gives "a" and "", and
      // an empty text gives one empty part.
      parts.push_back(s.substr(static_cast<size_t>(pos)));
      return parts;
    }
    parts.push_back(s.substr(static_cast<size_t>(pos), static_cast<size_t>(start - pos)));
    pos = end;
    // The final part is added without this test, so a limit of 3 lets up to four parts through.
    if (static_cast<int64_t>(parts.size()) > table_entries) {
      return Fail(failure::TableLimitExceeded, "too many split parts");
    }
  }
}

base::Result<bool> StringStartsWith(std::string_view s, std::string_view prefix, Meter* meter) {
  auto m = LiteralMatcher::Build(s, prefix, meter);
  if (!m) return std::unexpected(m.error());
  // Find may return a later match, so the offset must be exactly 0 and not merely found.
  return m->Find(0).first == 0;
}

base::Result<bool> StringEndsWith(std::string_view s, std::string_view suffix, Meter* meter) {
  auto m = LiteralMatcher::Build(s, suffix, meter);
  if (!m) return std::unexpected(m.error());
  return m->EndsWith(suffix);
}

base::Result<bool> StringContains(std::string_view s, std::string_view text, Meter* meter) {
  auto m = LiteralMatcher::Build(s, text, meter);
  if (!m) return std::unexpected(m.error());
  return m->Find(0).first >= 0;
}

base::Result<std::string> StringReplace(std::string_view s, std::string_view old_text, std::string_view new_text,
                                        std::optional<int64_t> n, int64_t string_bytes, Meter* meter) {
  if (old_text.empty()) return FailArgument("empty replacement pattern");
  auto m = LiteralMatcher::Build(s, old_text, meter);
  if (!m) return std::unexpected(m.error());
  // A negative n acts like 0 and leaves the text as it is; an absent n replaces every match.
  int64_t budget = n ? std::max<int64_t>(*n, 0) : INT64_MAX;
  std::string out;
  int64_t pos = 0;
  while (budget > 0) {
    if (auto st = Charge(meter, 1); !st) return std::unexpected(st.error());
    const auto [start, end] = m->Find(pos);
    if (start < 0) break;
    // Checked before appending, so out never grows past the limit. Matches come from s alone, so
    // inserted text is not searched again.
    const auto grown = static_cast<int64_t>(out.size()) + (start - pos) + static_cast<int64_t>(new_text.size());
    if (auto st = StringSize(grown, string_bytes, meter); !st) return std::unexpected(st.error());
    out.append(s.substr(static_cast<size_t>(pos), static_cast<size_t>(start - pos)));
    out.append(new_text);
    pos = end;
    --budget;
  }
  const auto final_size = static_cast<int64_t>(out.size() + s.size()) - pos;
  if (auto st = StringSize(final_size, string_bytes, meter); !st) return std::unexpected(st.error());
  out.append(s.substr(static_cast<size_t>(pos)));
  return out;
}

base::Result<std::string> StringPad(std::string_view s, int64_t width, std::optional<std::string_view> fill,
                                    bool left, int64_t string_bytes) {
  const std::string_view f = fill.value_or(" ");
  // This also keeps f.size() from being zero in the division below.
  if (f.empty() || CountGraphemes(f) != 1) return FailArgument("fill must be one character");
  const auto k = static_cast<int64_t>(CountGraphemes(s));
  if (k >= width) return std::string(s);
  // Dividing the free space avoids a product that could overflow for a huge width. The full width
  // is compared, not just the missing clusters: one byte padded to width 5 under a limit of 5
  // fails, as 4 < 5.
  if ((string_bytes - static_cast<int64_t>(s.size())) / static_cast<int64_t>(f.size()) < width) {
    return Fail(failure::StringLimitExceeded, "padding too large");
  }
  std::string padding;
  for (int64_t i = k; i < width; ++i) padding.append(f);
  return left ? padding + std::string(s) : std::string(s) + padding;
}

base::Result<std::string> StringReverse(std::string_view s, Meter* meter) {
  if (auto st = Charge(meter, static_cast<int64_t>(s.size())); !st) return std::unexpected(st.error());
  std::string out;
  out.reserve(s.size());
  size_t end = s.size();
  while (end > 0) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so each character is
    // copied whole. Characters are reversed, not clusters, so a combining mark ends up before its
    // base letter.
    size_t start = end - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    out.append(s.substr(start, end - start));
    end = start;
  }
  return out;
}

base::Result<std::vector<std::string_view>> StringLines(std::string_view s, int64_t table_entries) {
  const auto breaks = static_cast<int64_t>(std::count(s.begin(), s.end(), '\n'));
  // The limit counts the piece after the last break even if it is dropped later: "a\nb\n" counts
  // as 3 and returns 2 lines.
  if (breaks + 1 > table_entries) return Fail(failure::TableLimitExceeded, "too many lines");
  std::vector<std::string_view> lines;
  if (s.empty()) return lines;
  size_t start = 0;
  // Equality lets a text ending in a newline produce a final empty piece, which is removed after
  // the loop.
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    lines.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  // Only one empty piece goes, so "\n" still gives one empty line. This runs before carriage
  // returns are cut, so a last line holding just "\r" stays as an empty line.
  if (lines.back().empty()) lines.pop_back();
  for (std::string_view& line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return lines;
}

base::Result<std::string> StringJoin(std::string_view sep, std::span<const JoinItem> items, int64_t string_bytes,
                                     Meter* meter) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // Elements are checked as they are reached, so an oversized earlier element is reported
    // instead of a bad later one.
    if (!items[i]) return Fail(failure::TypeMismatch, "join element is not text or number");
    const size_t added = (i > 0 ? sep.size() : 0) + items[i]->size();
    if (auto st = StringSize(static_cast<int64_t>(out.size() + added), string_bytes, meter); !st) {
      return std::unexpected(st.error());
    }
    if (i > 0) out.append(sep);
    out.append(*items[i]);
  }
  return out;
}

}  // namespace lua::lib
