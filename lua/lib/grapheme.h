// Extended grapheme clusters, the unit of visible extent: text widths,
// padding and truncation count clusters, not bytes or code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lua::lib {

// The number of extended grapheme clusters of UTF-8 text.
size_t CountGraphemes(std::string_view text);

// The byte length of the first n clusters of text (all of it when it has
// fewer).
size_t GraphemePrefix(std::string_view text, size_t n);

// The byte offset just after each cluster of text, in order; at most limit
// clusters are walked, however long the text.
std::vector<size_t> GraphemeEnds(std::string_view text, size_t limit = SIZE_MAX);

// The text without its leading (left) and trailing (right) whitespace
// clusters: a single space, tab, LF or CR, or CR LF. A space followed by a
// combining mark is one cluster and is kept.
std::string_view StringTrim(std::string_view text, bool left = true, bool right = true);

}  // namespace lua::lib
