/*
 * Writes a list of endpoints as JSON text and checks whether a string can serve as a host-style
 * DNS label. The two functions share no state.
 */
#include "internal/discovery/endpoint.h"

#include <fmt/format.h>

#include "base/log.h"

namespace discovery {

std::string EndpointsJSON(const std::vector<Endpoint>& endpoints) {
  std::string out = "[";
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const Endpoint& e = endpoints[i];
    if (i > 0) out += ',';
    out += "{\"ip\":";
    base::AppendJSONString(out, e.IP);
    out += ",\"interface\":";
    base::AppendJSONString(out, e.Interface);
    out += ",\"family\":";
    base::AppendJSONString(out, e.Family);
    out += ",\"scope\":";
    base::AppendJSONString(out, e.Scope);
    out += ",\"url\":";
    base::AppendJSONString(out, e.URL);
    // The doubled brace is fmt's escape for the one that closes the object.
    out += fmt::format(",\"port\":{}}}", e.Port);
  }
  out += ']';
  return out;
}

bool IsDNSLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // Comes after the empty check because front() and back() need at least one character. "-a" and
  // "a-" fail here, while "a-b" passes.
  if (!alnum(label.front()) || !alnum(label.back())) return false;
  for (char c : label) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace discovery
