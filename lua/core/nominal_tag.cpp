#include "lua/core/nominal_tag.h"

#include <array>
#include <mutex>
#include <set>

namespace lua {

namespace {

// A node-based set: the texts never move once interned.
std::mutex g_mutex;
std::set<std::string, std::less<>>& Names() {
  static auto* names = new std::set<std::string, std::less<>>();
  return *names;
}

// The names this thread interned last: a decimal or JSON workload tags
// many tables with the same few names.
struct RecentNames {
  std::array<const std::string*, 8> names{};
  size_t next = 0;
};
thread_local RecentNames t_recent;

}  // namespace

const std::string* NominalTag::Intern(std::string_view name) {
  for (const std::string* s : t_recent.names) {
    if (s && *s == name) return s;
  }
  const std::string* found;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& names = Names();
    auto it = names.find(name);
    if (it == names.end()) it = names.emplace(name).first;
    found = &*it;
  }
  t_recent.names[t_recent.next] = found;
  t_recent.next = (t_recent.next + 1) % t_recent.names.size();
  return found;
}

const std::string& NominalTag::Empty() {
  static const std::string empty;
  return empty;
}

}  // namespace lua
