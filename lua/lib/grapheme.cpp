#include "lua/lib/grapheme.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "lua/unicode/unicode.h"

#include <cstdint>

namespace lua::lib {
namespace {

// Opening a break iterator loads and compiles its rules, far dearer than a
// walk over a short text, so each thread keeps one.
UBreakIterator* CharacterBreaks() {
  struct Holder {
    UBreakIterator* bi = nullptr;
    Holder() {
      UErrorCode status = U_ZERO_ERROR;
      bi = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
      if (U_FAILURE(status)) {
        if (bi != nullptr) ubrk_close(bi);
        bi = nullptr;
      }
    }
    ~Holder() {
      if (bi != nullptr) ubrk_close(bi);
    }
  };
  thread_local Holder holder;
  return holder.bi;
}

// Walks the cluster boundaries of text, stopping after `limit` clusters;
// returns the clusters seen and sets end to the byte offset reached. When
// ends is given, each cluster's end offset is appended to it.
size_t WalkClusters(std::string_view text, size_t limit, size_t& end, std::vector<size_t>* ends = nullptr) {
  end = 0;
  if (text.empty() || limit == 0) return 0;
  if (IsASCII(text)) {
    // Every ASCII byte is a cluster of its own except CR LF, which is one.
    size_t clusters = 0;
    size_t i = 0;
    while (i < text.size() && clusters < limit) {
      i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      ++clusters;
      if (ends != nullptr) ends->push_back(i);
    }
    end = i;
    return clusters;
  }
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* bi = CharacterBreaks();
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (bi != nullptr && U_SUCCESS(status)) ubrk_setUText(bi, ut, &status);
  if (bi == nullptr || U_FAILURE(status)) {
    if (ut != nullptr) utext_close(ut);
    // Without break data every code point counts as a cluster.
    size_t clusters = 0;
    size_t i = 0;
    while (i < text.size() && clusters < limit) {
      ++i;
      while (i < text.size() && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) ++i;
      ++clusters;
      if (ends != nullptr) ends->push_back(i);
    }
    end = i;
    return clusters;
  }
  size_t clusters = 0;
  ubrk_first(bi);
  for (int32_t b = ubrk_next(bi); b != UBRK_DONE && clusters < limit; b = ubrk_next(bi)) {
    ++clusters;
    end = static_cast<size_t>(b);
    if (ends != nullptr) ends->push_back(end);
  }
  // Detach the text before it goes, so the cached iterator holds nothing.
  static const UChar kNoText[1] = {0};
  UErrorCode detach = U_ZERO_ERROR;
  ubrk_setText(bi, kNoText, 0, &detach);
  utext_close(ut);
  return clusters;
}

}  // namespace

std::vector<size_t> GraphemeEnds(std::string_view text, size_t limit) {
  std::vector<size_t> ends;
  size_t end = 0;
  WalkClusters(text, limit, end, &ends);
  return ends;
}

std::string_view StringTrim(std::string_view text, bool left, bool right) {
  auto is_space = [](std::string_view c) { return c == " " || c == "\t" || c == "\n" || c == "\r" || c == "\r\n"; };
  const std::vector<size_t> ends = GraphemeEnds(text);
  size_t first = 0;  // index of the first cluster kept
  size_t last = ends.size();  // one past the last cluster kept
  auto cluster = [&](size_t i) {
    const size_t start = i == 0 ? 0 : ends[i - 1];
    return text.substr(start, ends[i] - start);
  };
  if (left) {
    while (first < last && is_space(cluster(first))) ++first;
  }
  if (right) {
    while (last > first && is_space(cluster(last - 1))) --last;
  }
  if (first == last) return text.substr(0, 0);
  const size_t from = first == 0 ? 0 : ends[first - 1];
  return text.substr(from, ends[last - 1] - from);
}

size_t CountGraphemes(std::string_view text) {
  size_t end = 0;
  return WalkClusters(text, SIZE_MAX, end);
}

size_t GraphemePrefix(std::string_view text, size_t n) {
  size_t end = 0;
  WalkClusters(text, n, end);
  return end;
}

}  // namespace lua::lib
