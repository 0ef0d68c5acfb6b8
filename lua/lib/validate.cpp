/*
 * Holds the validator's helpers that need no template: the character count and the wording of a
 * failed bound.
 */
#include "lua/lib/validate.h"

#include "lua/unicode/unicode.h"

namespace lua::lib {

size_t ValidateCharacterCount(std::string_view text) { return CountCodePoints(text); }

namespace validate_detail {

std::string Bound(std::string_view relation, double limit) {
  return "must be " + std::string(relation) + " " + InterchangeNumberText(limit);
}

}  // namespace validate_detail
}  // namespace lua::lib
