/*
 * Splits a table path into keys in one left-to-right scan. The position i is shared by the loop
 * and two lambdas: take moves it one byte and pays for it, name collects up to the next "." or
 * "[". Name keys view the caller's text, so that text must outlive them.
 */
#include "lua/lib/tpath.h"

namespace lua::lib {

base::Result<std::vector<TablePathKey>> TablePathParse(std::string_view path, Meter* meter) {
  auto invalid = [] { return FailArgument("invalid table path"); };
  std::vector<TablePathKey> keys;
  size_t i = 0;
  // Each byte is paid for as the scan reaches it.
  auto take = [&]() -> base::Status {
    ++i;
    return Charge(meter, 1);
  };
  auto name = [&]() -> base::Status {
    const size_t start = i;
    while (i < path.size() && path[i] != '.' && path[i] != '[') {
      if (auto st = take(); !st) return st;
    }
    keys.push_back({false, 0, path.substr(start, i - start)});
    return {};
  };
  if (path.empty()) return invalid();
  while (i < path.size()) {
    const char c = path[i];
    if (c == '.') {
      if (auto st = take(); !st) return std::unexpected(st.error());
      // A name must follow a dot, which refuses "a.", "a..b" and "a.[1]" and keeps empty names out
      // of the keys.
      if (i >= path.size() || path[i] == '.' || path[i] == '[') return invalid();
      if (auto st = name(); !st) return std::unexpected(st.error());
    } else if (c == '[') {
      if (auto st = take(); !st) return std::unexpected(st.error());
      uint64_t value = 0;
      size_t digits = 0;
      while (i < path.size() && path[i] >= '0' && path[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(path[i] - '0');
        if (value > static_cast<uint64_t>(INT64_MAX)) return invalid();
        ++digits;
        if (auto st = take(); !st) return std::unexpected(st.error());
      }
      if (digits == 0 || i >= path.size() || path[i] != ']') return invalid();
      if (auto st = take(); !st) return std::unexpected(st.error());
      keys.push_back({true, static_cast<int64_t>(value), {}});
    } else {
      // A name may also start the path or follow "]", so "a[1]b" gives three keys.
      if (auto st = name(); !st) return std::unexpected(st.error());
    }
  }
  return keys;
}

}  // namespace lua::lib
