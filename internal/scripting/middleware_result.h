// What a request middleware script decided for one request: let it pass
// (possibly rewritten) or answer it locally.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace scripting {

// "pass" lets the request through, "respond" answers it locally; any other
// text is kept and treated like "pass".
using MiddlewareAction = std::string;

inline constexpr char kActionPass[] = "pass";
inline constexpr char kActionRespond[] = "respond";

using StringMap = std::map<std::string, std::string>;

struct MiddlewareResult {
  MiddlewareAction Action = kActionPass;  // never empty
  int64_t StatusCode = 0;                 // of a local answer; 0 when the script set none
  std::optional<StringMap> Headers;       // of a local answer
  std::string Body;                       // of a local answer
  // Rewrites of the forwarded request; empty texts and absent maps change nothing.
  std::string ContextMethod;
  std::string ContextPath;
  std::string ContextBody;
  std::optional<StringMap> ContextHeaders;
  std::optional<StringMap> ContextQuery;
};

}  // namespace scripting
