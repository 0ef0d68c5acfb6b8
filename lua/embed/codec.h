// Typed codecs: converters between one host data type and host values,
// with the descriptor scripts see. Builders never fail at once: an unusable
// input gives a codec that carries only `err`, reported through Valid().
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "lua/embed/descriptor.h"
#include "lua/embed/host_value.h"

namespace lua {

// The budget of one conversion pass: 64 open steps, 100,000 steps in all,
// and the pass's context.
struct Traversal {
  static constexpr int64_t kMaxDepth = 64;
  static constexpr int64_t kMaxNodes = 100'000;

  explicit Traversal(const base::Context& c) : ctx(c) {}
  base::Context ctx;
  int64_t depth = 0;
  int64_t nodes = 0;

  // Opens one step. Each success must be matched by one decrement of depth, which Decode and
  // Encode leave to a guard; a failure must not be.
  base::Status Enter();
  // What is left for the whole pass, not for one container. Containers compare their size with it
  // before converting any element.
  int64_t RemainingNodes() const { return kMaxNodes - nodes; }
};

const base::Error& TraversalLimitError();

// A usable codec has desc, read and write; dispose is optional. Call Valid before Decode or
// Encode, because calling an empty std::function throws std::bad_function_call.
template <class T>
struct Codec {
  // Releases a value that was handed over for encoding but will not be encoded.
  std::function<void(T&)> dispose;
  DescriptorPtr desc;
  std::shared_ptr<const base::Error> err;
  std::function<base::Result<T>(Traversal&, const HostValue&)> read;
  std::function<base::Result<HostValue>(Traversal&, T)> write;

  static Codec Failed(base::Error e) {
    Codec c;
    c.err = std::make_shared<const base::Error>(std::move(e));
    return c;
  }

  base::Status Valid() const {
    if (err) return std::unexpected(*err);
    if (!desc || !read || !write) return base::Fail("invalid zero codec");
    return {};
  }

  // The guard gives the depth back on success, on error and when read throws.
  base::Result<T> Decode(Traversal& t, const HostValue& v) const {
    if (auto st = t.Enter(); !st) return std::unexpected(st.error());
    struct Leave {
      Traversal& t;
      ~Leave() { --t.depth; }
    } leave{t};
    return read(t, v);
  }

  // Takes ownership of v. If the step is refused, write does not run, so v is disposed of here;
  // once write is called, the value is its responsibility.
  base::Result<HostValue> Encode(Traversal& t, T v) const {
    if (auto st = t.Enter(); !st) {
      if (dispose) dispose(v);
      return std::unexpected(st.error());
    }
    struct Leave {
      Traversal& t;
      ~Leave() { --t.depth; }
    } leave{t};
    return write(t, std::move(v));
  }
};

// Validates and deep-copies dynamic host data (the Dynamic codec).
base::Result<HostValue> CopyDynamic(Traversal& t, const HostValue& v);
// The same checks without the copy.
base::Status CheckDynamic(Traversal& t, const HostValue& v);

// ---- scalars ----
template <class T>
constexpr std::string_view PrimitiveKind() {
  if constexpr (std::is_same_v<T, int64_t>) return "integer";
  else if constexpr (std::is_same_v<T, double>) return "number";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else return "boolean";
}

// Reads a scalar with no conversion between strings, numbers and booleans. Integers and floats
// convert into each other where the target type allows it, and null is a mismatch for all four
// types.
template <class T>
base::Result<T> DecodePrimitive(const HostValue& v) {
  auto mismatch = [&] {
    return base::Failf("expected {}, received {}", PrimitiveKind<T>(), HostTypeName(v));
  };
  if constexpr (std::is_same_v<T, int64_t>) {
    if (v.IsInteger()) return v.AsInteger();
    if (v.IsFloat()) {
      double x = v.AsFloat();
      // The lower bound is -2^63, which a double holds exactly. The upper bound is exclusive
      // because the largest int64_t is not a double and would round up to 2^63, whose cast is
      // undefined. So 3.0 gives 3, while 2.5 fails the trunc test and NaN fails isfinite.
      if (std::isfinite(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0 && std::trunc(x) == x) {
        return static_cast<int64_t>(x);
      }
    }
    return mismatch();
  } else if constexpr (std::is_same_v<T, double>) {
    if (v.IsFloat()) return v.AsFloat();
    // Integers beyond 2^53 in magnitude may be rounded here.
    if (v.IsInteger()) return static_cast<double>(v.AsInteger());
    return mismatch();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.IsString()) return mismatch();
    if (!base::IsValidUTF8(v.AsString())) return base::Fail("invalid UTF-8");
    return v.AsString();
  } else {
    static_assert(std::is_same_v<T, bool>, "Scalar exists for int64_t, double, std::string and bool");
    if (v.IsBoolean()) return v.AsBoolean();
    return mismatch();
  }
}

template <class T>
Codec<T> Scalar() {
  Codec<T> c;
  c.desc = types::Kind(std::string(PrimitiveKind<T>()));
  c.read = [](Traversal&, const HostValue& v) { return DecodePrimitive<T>(v); };
  c.write = [](Traversal&, T value) -> base::Result<HostValue> {
    // Writing goes through the reading rules, so a host string that is not UTF-8 is refused on its
    // way out as well.
    auto r = DecodePrimitive<T>(HostValue(value));
    if (!r) return std::unexpected(r.error());
    return HostValue(std::move(*r));
  };
  return c;
}

Codec<HostValue> Dynamic();

// The result codec of host functions that return nothing.
Codec<std::monostate> Nil();

// ---- composites ----
template <class T>
Codec<std::optional<T>> Optional(Codec<T> inner) {
  using Out = Codec<std::optional<T>>;
  if (auto st = inner.Valid(); !st) return Out::Failed(st.error());
  // The wrapper adds one level to the descriptor, so an inner depth of 63 is the largest accepted.
  if (inner.desc->depth >= 64) return Out::Failed(base::Error("codec schema depth exceeded"));
  Out c;
  c.desc = types::Optional(inner.desc);
  c.read = [inner](Traversal& t, const HostValue& v) -> base::Result<std::optional<T>> {
    // Null ends here without entering inner. A present value takes two steps of the budget, one
    // for the optional and one for inner.
    if (v.IsNull()) return std::optional<T>();
    auto r = inner.Decode(t, v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  };
  c.write = [inner](Traversal& t, std::optional<T> v) -> base::Result<HostValue> {
    if (!v) return HostValue();
    return inner.Encode(t, std::move(*v));
  };
  if (inner.dispose) {
    c.dispose = [d = inner.dispose](std::optional<T>& v) {
      if (v) d(*v);
    };
  }
  return c;
}

template <class T>
Codec<std::map<std::string, T>> StringMap(Codec<T> inner) {
  using Map = std::map<std::string, T>;
  using Out = Codec<Map>;
  if (auto st = inner.Valid(); !st) return Out::Failed(st.error());
  // Optional values are refused: an empty one encodes to null, and a Lua table cannot hold nil as
  // a value.
  if (inner.desc->depth >= 64 || inner.desc->kind == "optional") {
    return Out::Failed(base::Error("map requires bounded nonoptional values"));
  }
  Out c;
  c.desc = types::Map(types::String(), inner.desc);
  auto disposeAll = [inner](Map& m) {
    if (!inner.dispose) return;
    for (auto& [_, v] : m) inner.dispose(v);
  };
  c.dispose = disposeAll;
  c.read = [inner](Traversal& t, const HostValue& v) -> base::Result<Map> {
    static const HostMap kEmpty;
    const HostMap* m = nullptr;
    // An empty table does not show whether it is a map or a list, so an empty list is read as an
    // empty map. Array::read makes the opposite allowance.
    if (v.IsMap()) m = &v.AsMap();
    else if (v.IsList() && v.AsList().empty()) m = &kEmpty;
    else return base::Fail("expected string map");
    if (static_cast<int64_t>(m->size()) > t.RemainingNodes()) return std::unexpected(TraversalLimitError());
    Map out;
    for (const auto& [key, item] : *m) {  // ascending byte order
      if (!base::IsValidUTF8(key)) return base::Fail("invalid UTF-8 map key");
      auto r = inner.Decode(t, item);
      // Each level puts its own key in front of the inner error, which builds a path such as
      // ["a"]: expected string, received int64.
      if (!r) return std::unexpected(base::Error::Wrap("[" + base::Quote(key) + "]", r.error()));
      out.emplace(key, std::move(*r));
    }
    return out;
  };
  c.write = [inner, disposeAll](Traversal& t, Map m) -> base::Result<HostValue> {
    // Nothing has been handed to inner yet, so every value is still owned here and must be
    // disposed of.
    if (static_cast<int64_t>(m.size()) > t.RemainingNodes()) {
      disposeAll(m);
      return std::unexpected(TraversalLimitError());
    }
    HostMap out;
    for (auto it = m.begin(); it != m.end(); ++it) {
      // Disposes of the entries from the given position to the end, which are those not yet passed
      // to inner.Encode.
      auto disposeFrom = [&](auto from) {
        if (inner.dispose) {
          for (; from != m.end(); ++from) inner.dispose(from->second);
        }
      };
      if (!base::IsValidUTF8(it->first)) {
        // The entry with the bad key still holds its value, so disposal starts at it.
        disposeFrom(it);
        return base::Fail("invalid UTF-8 map key");
      }
      auto r = inner.Encode(t, std::move(it->second));
      if (!r) {
        // This entry was moved into Encode, which owns it even on failure. Disposal starts at the
        // next one, or the value would be released twice.
        disposeFrom(std::next(it));
        return std::unexpected(base::Error::Wrap("[" + base::Quote(it->first) + "]", r.error()));
      }
      out.emplace(it->first, std::move(*r));
    }
    return HostValue(std::move(out));
  };
  return c;
}

template <class T>
Codec<std::vector<T>> Array(Codec<T> inner) {
  using List = std::vector<T>;
  using Out = Codec<List>;
  if (auto st = inner.Valid(); !st) return Out::Failed(st.error());
  if (inner.desc->depth >= 64 || inner.desc->kind == "optional") {
    return Out::Failed(base::Error("array requires bounded non-optional elements"));
  }
  Out c;
  c.desc = types::Array(inner.desc);
  // The element rules match StringMap: those before from have been handed to inner.Encode, the
  // rest are still owned here.
  auto disposeFrom = [inner](List& l, size_t from) {
    if (!inner.dispose) return;
    for (size_t i = from; i < l.size(); ++i) inner.dispose(l[i]);
  };
  c.dispose = [disposeFrom](List& l) { disposeFrom(l, 0); };
  c.read = [inner](Traversal& t, const HostValue& v) -> base::Result<List> {
    static const HostList kEmpty;
    const HostList* l = nullptr;
    if (v.IsList()) l = &v.AsList();
    else if (v.IsMap() && v.AsMap().empty()) l = &kEmpty;
    else return base::Fail("expected dense array");
    if (static_cast<int64_t>(l->size()) > t.RemainingNodes()) return std::unexpected(TraversalLimitError());
    List out;
    out.reserve(l->size());
    for (size_t i = 0; i < l->size(); ++i) {
      auto r = inner.Decode(t, (*l)[i]);
      // Positions in errors are one-based, as in Lua: a failure at i = 2 reads [3].
      if (!r) return std::unexpected(base::Error::Wrap(fmt::format("[{}]", i + 1), r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  };
  c.write = [inner, disposeFrom](Traversal& t, List l) -> base::Result<HostValue> {
    if (static_cast<int64_t>(l.size()) > t.RemainingNodes()) {
      disposeFrom(l, 0);
      return std::unexpected(TraversalLimitError());
    }
    HostList out;
    out.reserve(l.size());
    for (size_t i = 0; i < l.size(); ++i) {
      auto r = inner.Encode(t, std::move(l[i]));
      if (!r) {
        // Element i already belongs to the failed Encode, so disposal begins after it.
        disposeFrom(l, i + 1);
        return std::unexpected(base::Error::Wrap(fmt::format("[{}]", i + 1), r.error()));
      }
      out.push_back(std::move(*r));
    }
    return HostValue(std::move(out));
  };
  return c;
}

// A constant global: the value is encoded once; every execution that reads
// it gets its own fresh copy (decoded and encoded again).
Binding GlobalBinding(std::string name, std::function<base::Result<HostValue>(const base::Context&)> getter,
                      DescriptorPtr desc);

template <class T>
Binding Global(std::string name, Codec<T> codec, T value) {
  Binding b;
  b.name = std::move(name);
  b.result = codec.desc;
  // Failures are kept in b.err instead of being returned, and such a binding has no getter.
  if (auto st = codec.Valid(); !st) {
    b.err = std::make_shared<const base::Error>(st.error());
    return b;
  }
  // No execution exists yet, so this encoding runs under the background context.
  Traversal t(base::Context::Background());
  auto encoded = codec.Encode(t, std::move(value));
  if (!encoded) {
    b.err = std::make_shared<const base::Error>(encoded.error());
    return b;
  }
  // Decoding and encoding each get a full budget of their own but share the reader's context, so
  // cancelling that execution stops either one.
  auto getter = [codec, stored = std::move(*encoded)](const base::Context& ctx) -> base::Result<HostValue> {
    Traversal in(ctx);
    auto v = codec.Decode(in, stored);
    if (!v) return std::unexpected(v.error());
    Traversal out(ctx);
    return codec.Encode(out, std::move(*v));
  };
  return GlobalBinding(b.name, std::move(getter), b.result);
}

}  // namespace lua
