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

// Normalizes text into scratch; falls back to the text itself when ICU
// refuses it (only ill-formed UTF-8 does), so nothing is lost.
std::string_view Normalize(const icu::Normalizer2* normalizer, std::string_view text,
                           std::string& scratch) {
  if (IsASCII(text)) return text;
  if (normalizer == nullptr || !base::IsValidUTF8(text)) return text;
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

// The canonical decomposition, with the marks after each starter put in
// canonical order by a stable sort on their combining class. ICU's own
// normalizer inserts each mark into place, which takes time quadratic in
// the length of a run of marks; here a run of n marks costs n log n.
std::string_view Decompose(std::string_view text, std::string& scratch) {
  if (IsASCII(text)) return text;
  const icu::Normalizer2* nfd = Decomposer();
  if (nfd == nullptr || !base::IsValidUTF8(text)) return text;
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
    UChar32 c = 0;
    U8_NEXT_UNSAFE(bytes, i, c);
    if (nfd->isInert(c) || !nfd->getDecomposition(c, mapping)) {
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

}  // namespace

bool IsASCII(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string_view CanonicalText(std::string_view text, std::string& scratch) { return Decompose(text, scratch); }

std::string CanonicalText(std::string_view text) {
  std::string scratch;
  return std::string(CanonicalText(text, scratch));
}

std::string_view CanonicalComposedText(std::string_view text, std::string& scratch) {
  // Composed from the decomposed form, whose marks are already in order:
  // ICU then only appends, however long a run of marks is.
  std::string decomposed;
  std::string_view in = Decompose(text, decomposed);
  return Normalize(Composer(), in, scratch);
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
