// The text module: case styles, capitalization, slugs, truncation,
// wrapping, dedent and indent, English ordinals and plurals. Unlike the
// byte-oriented string functions these work on Unicode: full default case
// mappings, widths in grapheme clusters, words by the Alphabetic property.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lua/lib/failure.h"

namespace lua::lib {

// Every text function first charges the byte length of its first argument
// plus one (text.ordinal, whose argument is an integer, charges 1).
inline int64_t TextCallCharge(size_t first_argument_bytes) { return static_cast<int64_t>(first_argument_bytes) + 1; }

// Unicode's default full case mappings (no language rules; "ß" upper-cases
// to "SS", final sigma lowers to "ς").
std::string TextUpper(std::string_view text);
std::string TextLower(std::string_view text);
// The first code point upper-cased; the rest lowered when lower_rest, else kept.
std::string TextCapital(std::string_view text, bool lower_rest);

// Words of an identifier or phrase: runs of ASCII letters and digits and
// Alphabetic code points, split before an ASCII capital that follows a
// lower-case letter or digit, or that ends a run of capitals before a
// lower-case letter.
std::vector<std::string_view> TextWords(std::string_view text);

// "camel", "pascal", "snake", "kebab" or "title".
base::Result<std::string> TextCaseStyle(std::string_view style, std::string_view text, int64_t string_bytes,
                                        Meter* meter = nullptr);
std::string TextSlug(std::string_view text);
// The first n clusters and the suffix ("…" when nullopt) when text is longer.
base::Result<std::string> TextTruncate(std::string_view text, int64_t n, std::optional<std::string_view> suffix,
                                       int64_t string_bytes, Meter* meter = nullptr);
// Words re-flowed greedily into lines of at most width clusters.
base::Result<std::string> TextWrap(std::string_view text, int64_t width);
// Lines split at LF or CR LF, a trailing CR of each line dropped.
std::vector<std::string_view> TextLines(std::string_view text);
std::string TextDedent(std::string_view text);
base::Result<std::string> TextIndent(std::string_view text, std::string_view prefix, int64_t string_bytes,
                                     Meter* meter = nullptr);
std::string TextOrdinal(int64_t n);
base::Result<std::string> TextPluralize(std::string_view word, int64_t n, std::optional<std::string_view> plural,
                                        int64_t string_bytes, Meter* meter = nullptr);

}  // namespace lua::lib
