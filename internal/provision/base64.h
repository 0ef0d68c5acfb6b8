// Strict Base64 decoding in the standard and URL-safe alphabets.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace provision {

enum class Base64Alphabet { kStandard, kURLSafe };

// Decodes text, skipping CR and LF. With padded, the input must come in
// whole groups of four with "=" padding; without, "=" is refused. Any other
// character outside the alphabet fails with its byte offset.
base::Result<std::string> DecodeBase64(std::string_view text, Base64Alphabet alphabet, bool padded);

}  // namespace provision
