// Text forms shared by every message of the system.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The double-quoted form of s with escapes (the "%q" of messages): printable
// characters stay, '"' and '\' are escaped, \a \b \f \n \r \t \v by name,
// other control characters and invalid UTF-8 bytes as \xNN, other
// non-printable characters as \uXXXX or \UXXXXXXXX.
std::string Quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets len to
// the bytes used; an invalid or truncated sequence gives -1 with len 1.
int32_t DecodeUTF8(std::string_view s, size_t i, size_t& len);

// Appends the UTF-8 form of code point cp.
void AppendUTF8(std::string& out, int32_t cp);

// True when s is well-formed UTF-8 (no surrogates, nothing past U+10FFFF).
bool IsValidUTF8(std::string_view s);

// How AppendJSONString writes "<", ">" and "&": as they are, or escaped
// (\u003c, \u003e, \u0026) so the text is safe inside HTML.
enum class JSONStringForm { kPlain, kHTMLSafe };

// Appends s as a JSON string (quotes included). Invalid UTF-8 becomes U+FFFD;
// U+2028 and U+2029 are escaped so the text is also a valid JavaScript string.
void AppendJSONString(std::string& out, std::string_view s, JSONStringForm form = JSONStringForm::kPlain);

}  // namespace base
