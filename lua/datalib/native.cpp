/*
 * Wraps a native function so that its arguments are counted, charged for and checked before its
 * body runs. A binding is declared with shapes directly or with descriptors, which are first
 * reduced to shapes and then take the same path. A call copies its arguments into a fresh list,
 * where integral floats become integers, so the body sees the converted values. The other helpers
 * turn core results, errors and table reads into what a binding returns.
 */
#include "lua/datalib/native.h"

#include <cmath>
#include <optional>

#include "base/text.h"

#include "fmt/format.h"

namespace lua::datalib {
namespace {

// May rewrite v, so the caller passes its own copy: for kInteger, 3.0 becomes the integer 3, while
// 2.5 stays as it is and is rejected.
bool Accepts(Shape shape, Value& v) {
  switch (shape) {
    case Shape::kAny: return true;
    case Shape::kString: return v.IsString();
    case Shape::kBoolean: return v.IsBoolean();
    case Shape::kTable: return v.IsTable();
    case Shape::kInteger:
      if (v.IsNumber()) {
        const double x = v.AsNumber();
        // The upper bound is strict because 2^63 is a double but not an int64_t, and casting it
        // would be undefined; -2^63 fits. NaN fails the trunc comparison, infinities the range.
        if (std::trunc(x) == x && x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
          v = Value::Integer(static_cast<int64_t>(x));
        }
      }
      return v.IsInteger();
  }
  return false;
}

// The check of a declared parameter; nullopt for a kind no data library
// function takes.
std::optional<Param> ParamOf(const Descriptor& d) {
  if (d.kind == "optional") {
    if (!d.of) return std::nullopt;
    auto inner = ParamOf(*d.of);
    // A Param has a single optional flag, so an optional inside an optional counts as unsupported.
    if (!inner || inner->optional) return std::nullopt;
    return Optional(inner->shape);
  }
  if (d.kind == "any") return Required(Shape::kAny);
  if (d.kind == "string") return Required(Shape::kString);
  if (d.kind == "boolean") return Required(Shape::kBoolean);
  if (d.kind == "integer") return Required(Shape::kInteger);
  if (d.kind == "map" || d.kind == "array" || d.kind == "record" || d.kind == "named") return Required(Shape::kTable);
  return std::nullopt;
}

}  // namespace

Binding Native(std::string name, std::vector<DescriptorPtr> parameters, DescriptorPtr result, NativeFunction body) {
  std::vector<Param> params;
  for (const DescriptorPtr& d : parameters) {
    auto p = d ? ParamOf(*d) : std::nullopt;
    if (!p) {
      Binding faulty;
      faulty.name = std::move(name);
      faulty.err = std::make_shared<const base::Error>("unsupported parameter type " + base::Quote(d ? d->Canonical() : ""));
      return faulty;
    }
    params.push_back(*p);
  }
  // The shape overload sets only the name and the callable, so the declared types are added
  // afterwards.
  Binding b = Native(std::move(name), std::move(params), std::move(body));
  b.parameters = std::move(parameters);
  b.result = std::move(result);
  return b;
}

Binding Native(std::string name, std::vector<Param> params, NativeFunction body) {
  Binding b;
  b.name = std::move(name);
  b.native = [params = std::move(params), body = std::move(body)](Execution& ex,
                                                                   std::span<const Value> args) -> base::Result<ValueVec> {
    // Counts only the parameters before the first optional one. For string, optional integer,
    // table it gives 1; a missing table is then caught below, as nil fails its shape.
    size_t required = 0;
    while (required < params.size() && !params[required].optional) ++required;
    if (args.size() < required) return Fail(ex, kind::InvalidArgument, "missing required host argument");
    ValueVec checked;
    checked.reserve(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      Value v = i < args.size() ? args[i] : Value();
      // Paid before the check, so a call rejected at its second argument has paid two units.
      if (auto st = ex.Charge(1); !st) return std::unexpected(st.error());
      if (!(v.IsNil() && params[i].optional) && !Accepts(params[i].shape, v)) {
        return Fail(ex, kind::InvalidArgument, fmt::format("argument {} violates host contract", i + 1));
      }
      checked.push_back(std::move(v));
    }
    return body(ex, checked);
  };
  return b;
}

std::vector<Binding> Faulty(std::string message) {
  Binding b;
  b.err = std::make_shared<const base::Error>(std::move(message));
  std::vector<Binding> out;
  out.push_back(std::move(b));
  return out;
}

base::Result<ValueVec> TextResult(Execution& ex, const base::Result<std::string>& text) {
  if (!text) return Raise(ex, text.error());
  auto s = ex.String(*text);
  if (!s) return std::unexpected(s.error());
  return One(std::move(*s));
}

base::Result<Value> Field(Execution& ex, const Value& t, std::string_view name) {
  if (!t.IsTable()) return Value();
  auto key = ex.String(name);
  if (!key) return key;
  return ex.Index(t, *key);
}

base::Result<Value> TaggedTable(Execution& ex, std::string_view tag) {
  auto t = ex.NewTable();
  if (!t) return t;
  t->AsTable()->nominal = std::string(tag);
  return t;
}

}  // namespace lua::datalib
