// The declared types of the core library, as the interface document shows
// them: each function's parameters and results, each constant's type. The
// native contract keeps checking what each binding's parameter list says;
// these declarations describe the functions to a checker of scripts.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lua/core/function.h"

namespace lua::frame {

struct Signature {
  std::vector<DescriptorPtr> parameters;
  DescriptorPtr result;
};

// The declared signature of a core-library function or the type of a
// constant (in result, no parameters), by its bound name; nullopt for a
// name the core library does not declare.
std::optional<Signature> DeclaredSignature(std::string_view name);

// Reads one signature text, "name(p: T, q: U?, ...: V) -> R", where R is a
// type, "(A, B)" or "...T"; types are any, nil, boolean, integer, number,
// string, function, table, never, T (the argument's own type), {T}, {K: V},
// A | B and T?. Gives the name and the signature.
base::Result<std::pair<std::string, Signature>> ParseSignature(std::string_view text);

}  // namespace lua::frame
