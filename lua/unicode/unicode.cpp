#include "lua/unicode/unicode.h"

#include <algorithm>
#include <vector>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "base/text.h"

namespace lua {
namespace {

// Normalizes valid UTF-8 text into scratch; falls back to the text itself
// when ICU refuses it, so nothing is lost.
std::string_view Normalize(const icu::Normalizer2* normalizer, std::string_view text,
                           std::string& scratch) {
  UErrorCode status = U_ZERO_ERROR;
  scratch.clear();
  scratch.reserve(text.size());
  icu::StringByteSink<std::string> sink(&scratch);
  normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return text;
  return scratch;
}

const icu::Normalizer2* Decomposer();

// Runs of marks up to this many code points are left to ICU's normalizer.
constexpr int kLongRunOfMarks = 64;

// Whether valid UTF-8 text holds more than kLongRunOfMarks code points in a
// row with no normalization boundary between them (marks, and characters
// that decompose into marks only).
bool HasLongRunOfMarks(const icu::Normalizer2* nfd, std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int run = 0;
  for (int32_t i = 0; i < length;) {
    if (bytes[i] < 0xCC) {  // below U+0300 every character is a starter
      run = 0;
      i += bytes[i] < 0x80 ? 1 : 2;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT_UNSAFE(bytes, i, c);
    if (nfd->hasBoundaryBefore(c)) {
      run = 0;
    } else if (++run > kLongRunOfMarks) {
      return true;
    }
  }
  return false;
}

// The canonical decomposition of valid UTF-8 text, with the marks after
// each starter put in canonical order by a stable sort on their combining
// class. ICU's own normalizer inserts each mark into place, which takes time
// quadratic in the length of a run of marks; here a run of n marks costs
// n log n. ICU stays faster on ordinary text, so only text with a long run
// of marks comes here.
std::string_view SortedDecomposition(const icu::Normalizer2* nfd, std::string_view text, std::string& scratch) {
  scratch.clear();
  scratch.reserve(text.size() + text.size() / 4);
  struct Mark {
    UChar32 c;
    uint8_t cc;
  };
  std::vector<Mark> run;
  auto append = [&](UChar32 c) {
    char bytes[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(bytes, n, c);
    scratch.append(bytes, static_cast<size_t>(n));
  };
  auto flush = [&] {
    if (run.size() > 1) std::stable_sort(run.begin(), run.end(), [](const Mark& a, const Mark& b) { return a.cc < b.cc; });
    for (const Mark& m : run) append(m.c);
    run.clear();
  };
  auto emit = [&](UChar32 c) {
    const uint8_t cc = nfd->getCombiningClass(c);
    if (cc == 0) {
      flush();
      append(c);
    } else {
      run.push_back({c, cc});
    }
  };
  icu::UnicodeString mapping;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {
      flush();
      scratch.push_back(static_cast<char>(bytes[i++]));
      continue;
    }
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT_UNSAFE(bytes, i, c);
    if (nfd->isInert(c)) {  // a starter that stays as it is: its bytes go out unchanged
      flush();
      scratch.append(text.data() + start, static_cast<size_t>(i - start));
      continue;
    }
    if (!nfd->getDecomposition(c, mapping)) {
      emit(c);
      continue;
    }
    for (int32_t j = 0; j < mapping.length();) {
      const UChar32 d = mapping.char32At(j);
      j += U16_LENGTH(d);
      emit(d);
    }
  }
  flush();
  return scratch;
}

const icu::Normalizer2* Decomposer() {
  static const icu::Normalizer2* nfd = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return nfd;
}

const icu::Normalizer2* Composer() {
  static const icu::Normalizer2* nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return nfc;
}

// Invalid UTF-8 (and a missing ICU data set) leave the text as it is;
// pure ASCII is its own form.
bool LeftAsItIs(const icu::Normalizer2* normalizer, std::string_view text) {
  return normalizer == nullptr || IsASCII(text) || !base::IsValidUTF8(text);
}

}  // namespace

bool IsASCII(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string_view CanonicalText(std::string_view text, std::string& scratch) {
  const icu::Normalizer2* nfd = Decomposer();
  if (LeftAsItIs(nfd, text)) return text;
  if (HasLongRunOfMarks(nfd, text)) return SortedDecomposition(nfd, text, scratch);
  return Normalize(nfd, text, scratch);
}

std::string CanonicalText(std::string_view text) {
  std::string scratch;
  return std::string(CanonicalText(text, scratch));
}

std::string_view CanonicalComposedText(std::string_view text, std::string& scratch) {
  const icu::Normalizer2* nfd = Decomposer();
  const icu::Normalizer2* nfc = Composer();
  if (LeftAsItIs(nfd, text) || nfc == nullptr) return text;
  if (HasLongRunOfMarks(nfd, text)) {
    // Composed from the sorted decomposition: with the marks already in
    // order ICU only appends, however long the run.
    std::string decomposed;
    return Normalize(nfc, SortedDecomposition(nfd, text, decomposed), scratch);
  }
  return Normalize(nfc, text, scratch);
}

std::string CanonicalComposedText(std::string_view text) {
  std::string scratch;
  return std::string(CanonicalComposedText(text, scratch));
}

bool CanonicalEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (IsASCII(a) && IsASCII(b)) return false;
  std::string sa, sb;
  return CanonicalText(a, sa) == CanonicalText(b, sb);
}

size_t CountCodePoints(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    base::DecodeUTF8(text, i, len);
    i += len;
    ++count;
  }
  return count;
}

}  // namespace lua
