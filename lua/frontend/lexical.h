// The scanner: source text to tokens, and the identifier rules shared by the
// whole engine.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lua/frontend/program.h"

namespace lua {

inline constexpr size_t kMaxSourceBytes = 65536;
inline constexpr size_t kMaxTokens = 16384;

// Every stage of the front end fails with a CompileError; Compile turns it
// into a base::Error at the end.
template <class T>
using Compiled = std::expected<T, CompileError>;

struct Token {
  // "name", "literal", "eof" or the symbol's own text.
  std::string kind;
  // The identifier of a "name" token (keywords included).
  std::string text;
  // The value of a "literal" token: integer, number or string.
  Constant value;
  Position pos;
};

// The whole token list of source, ending with the one "eof" token.
Compiled<std::vector<Token>> Scan(std::string_view source);

// One ASCII identifier that is none of the 22 reserved words.
bool PlainName(std::string_view text);

// 1 to 64 plain names joined by ".".
bool QualifiedName(std::string_view text);

}  // namespace lua
