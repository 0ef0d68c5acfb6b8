#include "lua/unicode/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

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

std::string_view CanonicalText(std::string_view text, std::string& scratch) {
  return Normalize(Decomposer(), text, scratch);
}

std::string CanonicalText(std::string_view text) {
  std::string scratch;
  return std::string(CanonicalText(text, scratch));
}

std::string_view CanonicalComposedText(std::string_view text, std::string& scratch) {
  return Normalize(Composer(), text, scratch);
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
