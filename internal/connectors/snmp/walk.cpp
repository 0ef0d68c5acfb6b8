/*
 * Walks an OID subtree by repeated bulk requests, each starting from the last OID accepted, and
 * gathers the varbinds. The two fetch functions do the network work; this code decides when to go
 * on, stop or fail.
 */
#include "internal/connectors/snmp/walk.h"

#include <charconv>

namespace snmp {

namespace {

// A part that is not a number, or is too large, counts as 0.
std::vector<uint64_t> Components(std::string_view s) {
  std::vector<uint64_t> out;
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty()) {
    const size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    uint64_t n = 0;
    std::from_chars(part.data(), part.data() + part.size(), n);
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

bool IsException(const Value& v) { return std::holds_alternative<Exception>(v); }

}  // namespace

std::string WalkPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix == ".") return ".1.3.6.1";
  if (prefix.front() != '.') return "." + std::string(prefix);
  return std::string(prefix);
}

// Text order would put .1.10 before .1.9; numbers do not. When one OID begins the other, the
// shorter sorts first.
int CompareOIDs(std::string_view a, std::string_view b) {
  const auto x = Components(a), y = Components(b);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

base::Result<std::vector<VarBind>> BulkWalk(std::string_view rawPrefix, const FetchFn& bulk, const FetchFn& get) {
  const std::string prefix = WalkPrefix(rawPrefix);
  // The trailing dot keeps .1.30 out of a walk of .1.3.
  const std::string inside = prefix + ".";
  std::vector<VarBind> out;
  std::string cursor = prefix;
  bool first = true;
  while (true) {
    auto r = bulk(cursor);
    if (!r) return std::unexpected(r.error());
    if (r->VarBinds.empty() || r->ErrorStatus != 0) return out;
    for (auto& vb : r->VarBinds) {
      if (IsException(vb.Val)) return out;
      if (!vb.OID.starts_with(inside)) {
        // Only when the very first varbind is outside; later, leaving the subtree is the normal
        // end.
        if (first) {
          // The prefix names one instance, or nothing the agent has.
          auto one = get(prefix);
          if (!one) return std::unexpected(one.error());
          if (!one->VarBinds.empty() && !IsException(one->VarBinds[0].Val)) out.push_back(std::move(one->VarBinds[0]));
        }
        return out;
      }
      first = false;
      // Strict growth also guarantees that the loop ends: a repeated OID would request the same
      // batch forever.
      if (!out.empty() && CompareOIDs(out.back().OID, vb.OID) >= 0) {
        return base::Failf("OID not increasing: {} >= {}", out.back().OID, vb.OID);
      }
      out.push_back(std::move(vb));
    }
    cursor = out.back().OID;
  }
}

}  // namespace snmp
