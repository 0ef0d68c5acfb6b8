#include "lua/embed/codec.h"

#include "lua/embed/value_export.h"

namespace lua {

const base::Error& TraversalLimitError() {
  static const base::Error e("codec traversal limit exceeded");
  return e;
}

base::Status Traversal::Enter() {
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

base::Result<HostValue> CopyDynamic(Traversal& t, const HostValue& v) {
  if (t.depth > 32) return base::Fail("dynamic data exceeds trellan depth");
  static const Codec<HostValue> nested = Dynamic();
  switch (v.type()) {
    case HostValue::Type::Null:
    case HostValue::Type::Integer:
    case HostValue::Type::Boolean:
    case HostValue::Type::Float: return v;
    case HostValue::Type::String:
      if (!base::IsValidUTF8(v.AsString())) return base::Fail("invalid UTF-8");
      return v;
    case HostValue::Type::Map: {
      const HostMap& m = v.AsMap();
      if (static_cast<int64_t>(m.size()) > t.RemainingNodes()) {
        return base::Fail("dynamic data exceeds traversal budget");
      }
      HostMap out;
      for (const auto& [key, item] : m) {
        if (!base::IsValidUTF8(key)) return base::Fail("invalid UTF-8 key");
        auto r = nested.Decode(t, item);
        if (!r) return r;
        out.emplace_hint(out.end(), key, std::move(*r));
      }
      return HostValue(std::move(out));
    }
    case HostValue::Type::List: {
      const HostList& l = v.AsList();
      if (static_cast<int64_t>(l.size()) > t.RemainingNodes()) {
        return base::Fail("dynamic data exceeds traversal budget");
      }
      HostList out;
      out.reserve(l.size());
      for (const HostValue& item : l) {
        auto r = nested.Decode(t, item);
        if (!r) return r;
        out.push_back(std::move(*r));
      }
      return HostValue(std::move(out));
    }
    default: return base::Failf("unsupported dynamic data type {}", HostTypeName(v));
  }
}

Codec<std::monostate> Nil() {
  Codec<std::monostate> c;
  c.desc = types::Nil();
  c.read = [](Traversal&, const HostValue& v) -> base::Result<std::monostate> {
    if (!v.IsNull()) return base::Fail("expected nil");
    return std::monostate{};
  };
  c.write = [](Traversal&, std::monostate) -> base::Result<HostValue> { return HostValue(); };
  return c;
}

Binding GlobalBinding(std::string name, std::function<base::Result<HostValue>(const base::Context&)> getter,
                      DescriptorPtr desc) {
  Binding b;
  b.name = std::move(name);
  b.result = std::move(desc);
  b.global = [getter = std::move(getter)](Execution& ex) -> base::Result<Value> {
    auto h = getter(ex.context());
    if (!h) return std::unexpected(h.error());
    return ImportValue(ex, *h, 0);
  };
  return b;
}

}  // namespace lua
