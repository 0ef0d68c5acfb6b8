/*
 * Implements text operations for the library: case mapping, word splitting, slugs, truncation,
 * wrapping, line and indent handling, ordinals and plurals. Case changes go through MapCase, word
 * splitting looks at code points, and operations that cut or measure visible text work on grapheme
 * clusters, so that a base character is not parted from its combining marks. Functions that return
 * views point into the caller's text, which must outlive them. Where a byte limit is passed in,
 * the length of an assembled result is worked out and checked before it is built.
 */
#include "lua/lib/text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <memory>

#include "base/text.h"
#include "lua/lib/grapheme.h"
#include "lua/unicode/unicode.h"

namespace lua::lib {
namespace {

// Lets unique_ptr release the ICU handle through ICU's own close function when the thread ends.
struct CaseMapClose {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The root-locale case map, opened once per thread.
UCaseMap* RootCaseMap() {
  // The initialiser runs once per thread, so a failed open is remembered as null and not tried
  // again; callers must handle null.
  thread_local std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) {
      if (m != nullptr) ucasemap_close(m);
      m = nullptr;
    }
    return std::unique_ptr<UCaseMap, CaseMapClose>(m);
  }();
  return map.get();
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// ASCII text is mapped byte by byte without ICU. Other text goes through the given ICU function,
// and if the map cannot be opened or the call fails, the input comes back unchanged.
std::string MapCase(std::string_view text, CaseFunction map, bool upper) {
  if (IsASCII(text)) {
    std::string out(text);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  UCaseMap* cm = RootCaseMap();
  if (cm == nullptr) return std::string(text);
  // Case mapping can change the byte length, so the first try gets ample room: 2 input bytes get a
  // buffer of 10.
  std::string out(text.size() * 3 + 4, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = map(cm, out.data(), static_cast<int32_t>(out.size()), text.data(), static_cast<int32_t>(text.size()),
                  &status);
  // On overflow ICU returns the full length needed, so the second call can use a buffer of exactly
  // that size. The status must be reset first, since ICU calls do nothing when handed a failure
  // code. An exact fit leaves no room for a terminator, which ICU reports as a warning, not a
  // failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = map(cm, out.data(), n, text.data(), static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(n));
  return out;
}

bool IsAsciiUpper(int32_t c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiLower(int32_t c) { return c >= 'a' && c <= 'z'; }
bool IsAsciiDigit(int32_t c) { return c >= '0' && c <= '9'; }

// ASCII letters and digits count, and beyond ASCII only alphabetic code points do, so underscores,
// hyphens and spaces all separate words.
bool IsWordCharacter(int32_t c) {
  if (c < 0) return false;
  if (c < 0x80) return IsAsciiUpper(c) || IsAsciiLower(c) || IsAsciiDigit(c);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

base::Status CheckLength(size_t length, int64_t string_bytes, Meter* meter) {
  // A charge of zero adds no units; if the meter reports a failure here, it is returned ahead of
  // the length error.
  if (auto st = Charge(meter, 0); !st) return st;
  if (static_cast<int64_t>(length) > string_bytes) {
    return Fail(failure::StringLimitExceeded, "string byte limit exceeded");
  }
  return {};
}

// The start and length are byte positions in the decoded text, so callers can cut the original
// string with them.
struct CodePoint {
  int32_t value;
  size_t start;
  size_t length;
};

std::vector<CodePoint> CodePoints(std::string_view text) {
  std::vector<CodePoint> out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const int32_t cp = base::DecodeUTF8(text, i, len);
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

}  // namespace

std::string TextUpper(std::string_view text) { return MapCase(text, ucasemap_utf8ToUpper, true); }
std::string TextLower(std::string_view text) { return MapCase(text, ucasemap_utf8ToLower, false); }

// Upper-cases the first code point, not the first cluster, and appends the rest either lowered or
// untouched. The first part may grow, as when a sharp s becomes SS.
std::string TextCapital(std::string_view text, bool lower_rest) {
  if (text.empty()) return {};
  size_t len = 1;
  base::DecodeUTF8(text, 0, len);
  std::string out = TextUpper(text.substr(0, len));
  out += lower_rest ? TextLower(text.substr(len)) : std::string(text.substr(len));
  return out;
}

// Splits at non-word characters and at ASCII case changes. In "parseHTTPResponse2Go" H follows a
// lower-case letter, R follows a capital and precedes a lower-case letter, and G follows a digit,
// giving parse, HTTP, Response2 and Go. Capitals outside ASCII do not start a new word.
std::vector<std::string_view> TextWords(std::string_view text) {
  const std::vector<CodePoint> cps = CodePoints(text);
  std::vector<std::string_view> words;
  size_t start = 0;
  bool open = false;
  for (size_t i = 0; i < cps.size(); ++i) {
    const int32_t c = cps[i].value;
    if (!IsWordCharacter(c)) {
      if (open) words.push_back(text.substr(start, cps[i].start - start));
      open = false;
      continue;
    }
    if (open && IsAsciiUpper(c)) {
      // An open word means that an earlier code point exists, so i - 1 is in range. At the end of
      // the text the -1 stands for no lower-case follower.
      const int32_t before = cps[i - 1].value;
      const int32_t after = i + 1 < cps.size() ? cps[i + 1].value : -1;
      const bool split = IsAsciiLower(before) || IsAsciiDigit(before) || (IsAsciiUpper(before) && IsAsciiLower(after));
      if (split) {
        words.push_back(text.substr(start, cps[i].start - start));
        start = cps[i].start;
      }
      continue;
    }
    if (!open) {
      open = true;
      start = cps[i].start;
    }
  }
  if (open) words.push_back(text.substr(start));
  return words;
}

base::Result<std::string> TextCaseStyle(std::string_view style, std::string_view text, int64_t string_bytes,
                                        Meter* meter) {
  std::string_view separator;
  if (style == "snake") separator = "_";
  if (style == "kebab") separator = "-";
  if (style == "title") separator = " ";
  const bool capital_first = style == "pascal" || style == "title";
  // Camel differs from pascal only in the first word: "hello world" becomes helloWorld or
  // HelloWorld. Both keep the empty separator.
  const bool capital_rest = style == "camel" || capital_first;

  std::vector<std::string> mapped;
  size_t length = 0;
  const std::vector<std::string_view> words = TextWords(text);
  for (size_t i = 0; i < words.size(); ++i) {
    const bool capital = i == 0 ? capital_first : capital_rest;
    mapped.push_back(capital ? TextCapital(words[i], true) : TextLower(words[i]));
    // Counts the separators exactly as the joining loop below writes them, so the checked length
    // is also the final size.
    length += mapped.back().size() + (i > 0 ? separator.size() : 0);
  }
  if (auto st = CheckLength(length, string_bytes, meter); !st) return std::unexpected(st.error());
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < mapped.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(mapped[i]);
  }
  return out;
}

std::string TextSlug(std::string_view text) {
  const std::string lowered = TextLower(text);
  std::string out;
  bool skipped = false;
  for (const CodePoint& cp : CodePoints(lowered)) {
    if (IsAsciiLower(cp.value) || IsAsciiDigit(cp.value)) {
      // A run of other characters becomes one hyphen, written only once a further letter or digit
      // arrives. That drops leading and trailing runs: "Hello, World!" gives hello-world. Letters
      // still outside ASCII after lowering count as part of a run.
      if (skipped && !out.empty()) out.push_back('-');
      out.push_back(static_cast<char>(cp.value));
      skipped = false;
    } else {
      skipped = true;
    }
  }
  return out;
}

base::Result<std::string> TextTruncate(std::string_view text, int64_t n, std::optional<std::string_view> suffix,
                                       int64_t string_bytes, Meter* meter) {
  // Without this a negative n would turn into a huge size_t in the cast below and keep the whole
  // text.
  if (n < 0) n = 0;
  const auto keep = static_cast<size_t>(n);
  // Text that already fits is returned without a suffix. Otherwise the suffix comes on top of the
  // n kept clusters: "abcdef" with n 3 and suffix ".." gives "abc..".
  if (CountGraphemes(text) <= keep) return std::string(text);
  const std::string_view mark = suffix.value_or("\xe2\x80\xa6");
  const std::string_view head = text.substr(0, GraphemePrefix(text, keep));
  if (auto st = CheckLength(head.size() + mark.size(), string_bytes, meter); !st) return std::unexpected(st.error());
  std::string out(head);
  out.append(mark);
  return out;
}

namespace {

// Whole clusters are compared, so a space carrying a combining mark is part of a word. A CR LF
// pair forms one cluster and needs its own entry.
bool IsSpaceCluster(std::string_view cluster) {
  return cluster == " " || cluster == "\t" || cluster == "\n" || cluster == "\r" || cluster == "\r\n";
}

}  // namespace

// Fills lines greedily, counting width in clusters. With width 7, "aa bbb cc" puts aa and bbb on
// one line (2 + 1 + 3 = 6), and cc would make 9, so it moves down. Whitespace runs, line breaks
// included, collapse into one break or space. A word wider than the limit is not split and gets a
// line to itself.
base::Result<std::string> TextWrap(std::string_view text, int64_t width) {
  if (width < 1) return FailArgument("wrap width must be positive");
  std::string out;
  int64_t line = 0;
  size_t start = 0;
  size_t word_start = 0;
  int64_t word_clusters = 0;
  auto flush = [&](size_t word_end) {
    // With no word pending there is nothing to write, which makes repeated, leading and trailing
    // whitespace disappear.
    if (word_clusters == 0) return;
    if (line > 0) {
      if (line + 1 + word_clusters > width) {
        out.push_back('\n');
        line = 0;
      } else {
        out.push_back(' ');
        line += 1;
      }
    }
    out.append(text.substr(word_start, word_end - word_start));
    line += word_clusters;
    word_clusters = 0;
  };
  for (size_t end : GraphemeEnds(text)) {
    const std::string_view cluster = text.substr(start, end - start);
    if (IsSpaceCluster(cluster)) {
      flush(start);
    } else {
      if (word_clusters == 0) word_start = start;
      ++word_clusters;
    }
    start = end;
  }
  flush(text.size());
  return out;
}

// Splits at LF and CR LF, and returns at least one line, even for empty text; "a\n" gives "a" and
// an empty line.
std::vector<std::string_view> TextLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t line_start = 0;
  size_t start = 0;
  for (size_t end : GraphemeEnds(text)) {
    const std::string_view cluster = text.substr(start, end - start);
    if (cluster == "\n" || cluster == "\r\n") {
      lines.push_back(text.substr(line_start, start - line_start));
      line_start = end;
    }
    start = end;
  }
  lines.push_back(text.substr(line_start));
  for (std::string_view& line : lines) {
    // Removes a carriage return left at the end of a line, such as one that closes the text
    // without a line feed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return lines;
}

// Removes the smallest indent found among lines that hold more than spaces and tabs: "  a\n    b"
// becomes "a\n  b". A tab counts as one, like a space. Lines are rejoined with LF, whatever ended
// them before.
std::string TextDedent(std::string_view text) {
  const std::vector<std::string_view> lines = TextLines(text);
  std::vector<size_t> indents;
  std::optional<size_t> common;
  for (std::string_view line : lines) {
    // A space or tab is a cluster of its own unless a combining mark
    // follows it, which makes it text.
    size_t indent = 0;
    size_t start = 0;
    for (size_t end : GraphemeEnds(line)) {
      const std::string_view cluster = line.substr(start, end - start);
      if (cluster != " " && cluster != "\t") break;
      indent = end;
      start = end;
    }
    indents.push_back(indent);
    if (indent < line.size()) common = std::min(common.value_or(indent), indent);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    // A blank line may be shorter than the common indent, so it loses at most what it has. If all
    // lines are blank, nothing is removed.
    out.append(lines[i].substr(std::min(indents[i], common.value_or(0))));
  }
  return out;
}

base::Result<std::string> TextIndent(std::string_view text, std::string_view prefix, int64_t string_bytes,
                                     Meter* meter) {
  const std::vector<std::string_view> lines = TextLines(text);
  // Starts with the line feeds between lines; TextLines returns at least one line, so the
  // subtraction cannot wrap. For "a\n\nb" with prefix "> " the total is 2 + 3 + 0 + 3 = 8, since
  // empty lines get no prefix.
  size_t length = lines.size() - 1;
  for (std::string_view line : lines) {
    length += line.size() + (line.empty() ? 0 : prefix.size());
    if (auto st = CheckLength(length, string_bytes, meter); !st) return std::unexpected(st.error());
  }
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    if (!lines[i].empty()) out.append(prefix);
    out.append(lines[i]);
  }
  return out;
}

std::string TextOrdinal(int64_t n) {
  // Negated as unsigned because the smallest int64_t has no positive counterpart in the signed
  // type.
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string_view suffix = "th";
  const uint64_t last_two = magnitude % 100;
  // Numbers ending in 11, 12 or 13 keep th, so 112 is 112th while 22 is 22nd.
  if (last_two < 11 || last_two > 13) {
    switch (magnitude % 10) {
      case 1: suffix = "st"; break;
      case 2: suffix = "nd"; break;
      case 3: suffix = "rd"; break;
      default: break;
    }
  }
  return std::to_string(n) + std::string(suffix);
}

base::Result<std::string> TextPluralize(std::string_view word, int64_t n, std::optional<std::string_view> plural,
                                        int64_t string_bytes, Meter* meter) {
  // Only exactly 1 is singular; 0 and negative counts take the plural.
  if (n == 1) return std::string(word);
  if (plural) return std::string(*plural);
  // The ending is judged on lowered text but added to the word as written, so BOX becomes BOXes.
  const std::string lowered = TextLower(word);
  const std::string_view lw = lowered;
  std::string_view stem = word;
  std::string_view ending = "s";
  if (lw.ends_with("s") || lw.ends_with("x") || lw.ends_with("z") || lw.ends_with("ch") || lw.ends_with("sh")) {
    ending = "es";
  } else if (lw.ends_with("y")) {
    const std::vector<size_t> ends = GraphemeEnds(lw);
    // The default vowel makes a lone y take a plain s. In "city" the cluster before the y is t,
    // giving cities, while the a in "day" gives days.
    std::string_view before = "a";
    if (ends.size() >= 2) {
      const size_t from = ends.size() >= 3 ? ends[ends.size() - 3] : 0;
      before = lw.substr(from, ends[ends.size() - 2] - from);
    }
    if (before != "a" && before != "e" && before != "i" && before != "o" && before != "u") {
      // Drop the word's own last cluster, not the lowered one's.
      const std::vector<size_t> word_ends = GraphemeEnds(word);
      stem = word.substr(0, word_ends.size() >= 2 ? word_ends[word_ends.size() - 2] : 0);
      ending = "ies";
    }
  }
  if (auto st = CheckLength(stem.size() + ending.size(), string_bytes, meter); !st) {
    return std::unexpected(st.error());
  }
  std::string out(stem);
  out.append(ending);
  return out;
}

}  // namespace lua::lib
