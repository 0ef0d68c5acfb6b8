/*
 * Copies host data of many shapes into lua::HostValue trees while counting what it visits.
 * NormalizeValue starts a Normalizer at depth 0; Value counts the item and picks a Convert
 * overload by its type, and the container overloads go back through Element for what they hold.
 * The count is shared by the whole tree, and the first error ends the walk, so no partly built
 * value is returned. GlobalsBindings does this once per global and wraps each result as a binding.
 */
#include "internal/scripting/normalize.h"

#include <charconv>
#include <limits>

#include "base/text.h"
#include "lua/embed/codec.h"

namespace scripting {
namespace {

constexpr int kMaxDepth = 32;
constexpr int64_t kMaxNodes = 100'000;

base::Error TraversalLimit() { return base::Error("Lua input traversal limit exceeded"); }

class Normalizer {
 public:
  base::Result<lua::HostValue> Value(const HostInput& in, int depth) {
    if (auto st = Enter(depth); !st) return std::unexpected(st.error());
    return std::visit([&](const auto& v) { return Convert(v, depth); }, in.variant());
  }

 private:
  // Counts before it compares, so the 100,000th value still passes and the next one fails; in the
  // same way depth 32 passes and 33 fails.
  base::Status Enter(int depth) {
    ++count_;
    if (depth > kMaxDepth || count_ > kMaxNodes) return std::unexpected(TraversalLimit());
    return {};
  }
  // Refuses a container before any of its elements is visited.
  base::Status Fits(size_t n) const {
    // Enter has already accepted the container, so the difference is not negative. A root list of
    // 100,000 has count_ at 1 and 99,999 left, and is refused. Nested values are not foreseen
    // here, which is why each element still goes through Enter.
    if (static_cast<int64_t>(n) > kMaxNodes - count_) return std::unexpected(TraversalLimit());
    return {};
  }

  base::Result<lua::HostValue> Convert(std::monostate, int) { return lua::HostValue(); }
  base::Result<lua::HostValue> Convert(bool v, int) { return lua::HostValue(v); }
  base::Result<lua::HostValue> Convert(const std::string& v, int) { return lua::HostValue(v); }
  base::Result<lua::HostValue> Convert(double v, int) { return lua::HostValue(v); }
  base::Result<lua::HostValue> Convert(float v, int) { return lua::HostValue(static_cast<double>(v)); }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  base::Result<lua::HostValue> Convert(I v, int) {
    // Narrower unsigned types fit in int64_t whatever their value, so the check is compiled just
    // for the 64-bit ones.
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t)) {
      if (v > static_cast<I>(std::numeric_limits<int64_t>::max())) return base::Fail("integer overflow");
    }
    return lua::HostValue(static_cast<int64_t>(v));
  }

  base::Result<lua::HostValue> Convert(const JSONNumber& n, int) {
    const char* first = n.text.data();
    const char* last = first + n.text.size();
    int64_t i = 0;
    // Both attempts must use up the whole text. "42" becomes an integer; "4.2" stops at the point
    // and is read again as a double; "4x" fails both times. Twenty digits overflow int64_t and
    // become a rounded double, while "1e400" is out of range for a double too and is an error.
    if (auto [end, ec] = std::from_chars(first, last, i); ec == std::errc() && end == last) return lua::HostValue(i);
    double d = 0;
    if (auto [end, ec] = std::from_chars(first, last, d); ec == std::errc() && end == last && !n.text.empty()) {
      return lua::HostValue(d);
    }
    return base::Fail("invalid JSON number " + base::Quote(n.text));
  }

  // One element of a list or one value of a map, one level down.
  base::Result<lua::HostValue> Element(const HostInput& item, int depth) { return Value(item, depth); }
  // Typed elements are counted here because they skip Value. The HostInput overload above must not
  // call Enter itself, or its items would count twice.
  template <class E>
  base::Result<lua::HostValue> Element(const E& item, int depth) {
    if (auto st = Enter(depth); !st) return std::unexpected(st.error());
    return Convert(item, depth);
  }

  // Every list type: only how one element is read out differs.
  template <class E>
  base::Result<lua::HostValue> Convert(const std::vector<E>& list, int depth) {
    if (auto st = Fits(list.size()); !st) return std::unexpected(st.error());
    lua::HostList out;
    out.reserve(list.size());
    for (const auto& item : list) {
      // vector<bool> hands out proxies: read each as the bool it stands for.
      auto r = Element(static_cast<const E&>(item), depth + 1);
      if (!r) return r;
      out.push_back(std::move(*r));
    }
    return lua::HostValue(std::move(out));
  }

  base::Result<lua::HostValue> Convert(const InputMap& map, int depth) {
    if (auto st = Fits(map.size()); !st) return std::unexpected(st.error());
    lua::HostMap out;
    for (const auto& [key, item] : map) {
      auto r = Element(item, depth + 1);
      if (!r) return r;
      // Keys come in ascending order, so the end is the right hint. Keys are not counted, just the
      // values.
      out.emplace_hint(out.end(), key, std::move(*r));
    }
    return lua::HostValue(std::move(out));
  }
  // Counted once as itself and once more as the map of host values it is
  // copied into; its strings sit one level deeper.
  base::Result<lua::HostValue> Convert(const StringMapInput& map, int depth) {
    if (auto st = Fits(map.size()); !st) return std::unexpected(st.error());
    if (auto st = Enter(depth); !st) return std::unexpected(st.error());
    // The Enter in between used up one more node, so the room is checked again. With 99,999
    // strings at the root the first check passes (99,999 left) and this one fails (99,998 left).
    if (auto st = Fits(map.size()); !st) return std::unexpected(st.error());
    lua::HostMap out;
    for (const auto& [key, item] : map) {
      if (auto st = Enter(depth + 1); !st) return std::unexpected(st.error());
      out.emplace_hint(out.end(), key, lua::HostValue(item));
    }
    return lua::HostValue(std::move(out));
  }

  // Data already in dynamic form walks the same limits.
  base::Result<lua::HostValue> Convert(const lua::HostValue& v, int depth) {
    // Containers are rebuilt element by element rather than copied whole, so that nested values
    // meet the limits and a resource or callback is found at any depth.
    switch (v.type()) {
      case lua::HostValue::Type::List: {
        const lua::HostList& list = v.AsList();
        if (auto st = Fits(list.size()); !st) return std::unexpected(st.error());
        lua::HostList out;
        out.reserve(list.size());
        for (const lua::HostValue& item : list) {
          auto r = Element(item, depth + 1);
          if (!r) return r;
          out.push_back(std::move(*r));
        }
        return lua::HostValue(std::move(out));
      }
      case lua::HostValue::Type::Map: {
        const lua::HostMap& map = v.AsMap();
        if (auto st = Fits(map.size()); !st) return std::unexpected(st.error());
        lua::HostMap out;
        for (const auto& [key, item] : map) {
          auto r = Element(item, depth + 1);
          if (!r) return r;
          out.emplace_hint(out.end(), key, std::move(*r));
        }
        return lua::HostValue(std::move(out));
      }
      case lua::HostValue::Type::Resource:
      case lua::HostValue::Type::Callback:
        return base::Failf("unsupported Lua input type {}", lua::HostTypeName(v));
      default: return v;
    }
  }

  // Grows through the whole walk and is not lowered on leaving a container, so siblings share one
  // budget.
  int64_t count_ = 0;
};

}  // namespace

base::Result<lua::HostValue> NormalizeValue(const HostInput& value) { return Normalizer().Value(value, 0); }

base::Result<std::vector<lua::Binding>> GlobalsBindings(const Globals& globals) {
  std::vector<lua::Binding> out;
  out.reserve(globals.size());
  static const lua::Codec<lua::HostValue> dynamic = lua::Dynamic();
  for (const auto& [name, value] : globals) {
    auto normalized = NormalizeValue(value);
    // The first global that fails, in name order, ends the call, and the bindings made so far are
    // dropped.
    if (!normalized) return std::unexpected(base::Error::Wrap("global " + name, normalized.error()));
    out.push_back(lua::Global(name, dynamic, std::move(*normalized)));
  }
  return out;
}

}  // namespace scripting
