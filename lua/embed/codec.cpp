/*
 * Implements the step budget, the dynamic codec and the execution side of global bindings.
 * Traversal::Enter admits each step of a conversion, and WalkDynamic draws on that same budget
 * while it checks or copies an untyped value. CopyDynamic and CheckDynamic are that one walk with
 * and without an output, so they accept the same data. GlobalBinding wraps a getter so that its
 * host value is imported into the execution that reads the global.
 */
#include "lua/embed/codec.h"

#include "lua/embed/value_export.h"

namespace lua {

const base::Error& TraversalLimitError() {
  static const base::Error e("codec traversal limit exceeded");
  return e;
}

base::Status Traversal::Enter() {
  // Cancellation is reported ahead of an exhausted budget. A failed Enter changes neither counter,
  // so the caller lowers depth only after a success; nodes is not given back.
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (depth < kMaxDepth && nodes < kMaxNodes) {
    ++depth;
    ++nodes;
    return {};
  }
  return std::unexpected(TraversalLimitError());
}

Codec<HostValue> Dynamic() {
  Codec<HostValue> c;
  c.desc = types::Any();
  c.read = [](Traversal& t, const HostValue& v) { return CopyDynamic(t, v); };
  c.write = [](Traversal& t, HostValue v) { return CopyDynamic(t, v); };
  return c;
}

namespace {

// The dynamic rules in one walk: with out it also builds the copy, without
// it only checks (what the copy would refuse, it refuses with the same text).
base::Status WalkDynamic(Traversal& t, const HostValue& v, HostValue* out) {
  // Stricter than the 64 steps Enter allows, and enclosing codecs count too. Decoded directly by
  // Dynamic, the outermost value is at depth 1, so 31 nested lists around a number reach 32 and
  // pass, while 32 lists put the number at 33 and fail.
  if (t.depth > 32) return base::Fail("dynamic data exceeds trellan depth");
  auto child = [&](const HostValue& item, HostValue* slot) -> base::Status {
    if (auto st = t.Enter(); !st) return st;
    auto st = WalkDynamic(t, item, slot);
    --t.depth;
    return st;
  };
  switch (v.type()) {
    case HostValue::Type::Null:
    case HostValue::Type::Integer:
    case HostValue::Type::Boolean:
    case HostValue::Type::Float:
      if (out) *out = v;
      return {};
    case HostValue::Type::String:
      if (!base::IsValidUTF8(v.AsString())) return base::Fail("invalid UTF-8");
      if (out) *out = v;
      return {};
    case HostValue::Type::Map: {
      const HostMap& m = v.AsMap();
      // Refuses an oversized map before any entry is visited or copied.
      if (static_cast<int64_t>(m.size()) > t.RemainingNodes()) {
        return base::Fail("dynamic data exceeds traversal budget");
      }
      HostMap copy;
      for (const auto& [key, item] : m) {
        if (!base::IsValidUTF8(key)) return base::Fail("invalid UTF-8 key");
        HostValue slot;
        if (auto st = child(item, out ? &slot : nullptr); !st) return st;
        // Entries come in key order, so the end is the right hint for each insertion.
        if (out) copy.emplace_hint(copy.end(), key, std::move(slot));
      }
      if (out) *out = HostValue(std::move(copy));
      return {};
    }
    case HostValue::Type::List: {
      const HostList& l = v.AsList();
      if (static_cast<int64_t>(l.size()) > t.RemainingNodes()) {
        return base::Fail("dynamic data exceeds traversal budget");
      }
      HostList copy;
      if (out) copy.reserve(l.size());
      for (const HostValue& item : l) {
        HostValue slot;
        if (auto st = child(item, out ? &slot : nullptr); !st) return st;
        if (out) copy.push_back(std::move(slot));
      }
      if (out) *out = HostValue(std::move(copy));
      return {};
    }
    default: return base::Failf("unsupported dynamic data type {}", HostTypeName(v));
  }
}

}  // namespace

base::Result<HostValue> CopyDynamic(Traversal& t, const HostValue& v) {
  HostValue out;
  if (auto st = WalkDynamic(t, v, &out); !st) return std::unexpected(st.error());
  return out;
}

base::Status CheckDynamic(Traversal& t, const HostValue& v) { return WalkDynamic(t, v, nullptr); }

Codec<std::monostate> Nil() {
  Codec<std::monostate> c;
  c.desc = types::Nil();
  c.read = [](Traversal&, const HostValue& v) -> base::Result<std::monostate> {
    if (!v.IsNull()) return base::Fail("expected nil");
    return std::monostate{};
  };
  // Built in place: GCC 12 takes the move of a fresh null for a read of
  // uninitialised storage.
  c.write = [](Traversal&, std::monostate) -> base::Result<HostValue> { return {}; };
  return c;
}

Binding GlobalBinding(std::string name, std::function<base::Result<HostValue>(const base::Context&)> getter,
                      DescriptorPtr desc) {
  Binding b;
  b.name = std::move(name);
  b.result = std::move(desc);
  // Calls the getter on each read of the global with that execution's context, so the getter's
  // error or cancellation surfaces there.
  b.global = [getter = std::move(getter)](Execution& ex) -> base::Result<Value> {
    auto h = getter(ex.context());
    if (!h) return std::unexpected(h.error());
    return ImportValue(ex, *h, 0);
  };
  return b;
}

}  // namespace lua
