// Canonical Unicode text of script strings.
//
// Two strings are the same string for the script language when their
// canonical decomposed forms are byte-for-byte equal, so U+00E9 and U+0065
// U+0301 compare equal and find the same table key. Byte ordering of strings
// stays raw. Every function here is pure and safe to call from any thread.
//
// Inputs are expected to be valid UTF-8 (script strings always are); an
// invalid input is returned unchanged rather than guessed at.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lua {

// True when no byte of text is 0x80 or above.
bool IsASCII(std::string_view text);

// The canonical decomposed form (Normalization Form D) of text. Pure-ASCII
// text is its own canonical form: the first overload then returns text itself
// without touching scratch; otherwise it fills scratch and returns a view of it.
std::string_view CanonicalText(std::string_view text, std::string& scratch);
std::string CanonicalText(std::string_view text);

// The canonical composed form (Normalization Form C) of text, with the same
// no-copy rule for pure-ASCII text.
std::string_view CanonicalComposedText(std::string_view text, std::string& scratch);
std::string CanonicalComposedText(std::string_view text);

// True when a and b are the same string under canonical equivalence.
bool CanonicalEqual(std::string_view a, std::string_view b);

// The number of code points of text; an invalid byte counts as one.
size_t CountCodePoints(std::string_view text);

}  // namespace lua
