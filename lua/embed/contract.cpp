#include "lua/embed/contract.h"

#include <cmath>

#include "lua/embed/value_export.h"

namespace lua {
namespace {

constexpr int64_t kMaxChecks = 100'000;
constexpr int kMaxDepth = 64;

base::Error Unplaced(std::string_view k, std::string message) {
  ScriptError se;
  se.Kind = std::string(k);
  se.Message = std::move(message);
  return se.ToError();
}

class Guard {
 public:
  explicit Guard(Execution& ex) : ex_(ex) {}

  base::Result<bool> Accepts(const Descriptor* d, int depth, const Value& v) {
    if (++count_ > kMaxChecks || depth >= kMaxDepth) {
      return std::unexpected(Unplaced(kind::InvalidArgument, "native contract traversal exceeded"));
    }
    if (auto st = ex_.Charge(1); !st) return std::unexpected(st.error());
    if (!d) return false;
    const std::string& k = d->kind;
    if (k == "any" || k == "parameter") return true;
    if (k == "nil") return v.IsNil();
    if (k == "boolean") return v.IsBoolean();
    if (k == "integer") return v.IsInteger();
    if (k == "number") return v.IsNumeric();
    if (k == "string") return v.IsString();
    if (k == "function") return v.IsFunction();
    if (k == "array" || k == "map" || k == "record" || k == "mixed") return v.IsTable();
    if (k == "named") return v.IsTable() && (!d->nominal || v.AsTable()->nominal == d->name);
    if (k == "literal") {
      Value lit;
      if (!ScalarValue(d->literal, lit) || lit.kind() != v.kind()) return false;
      return ex_.Equal(lit, v);
    }
    if (k == "optional") {
      if (v.IsNil()) return true;
      return Accepts(d->of.get(), depth + 1, v);
    }
    if (k == "union") {
      for (const auto& m : d->members) {
        auto r = Accepts(m.get(), depth + 1, v);
        if (!r || *r) return r;
      }
      return false;
    }
    return false;
  }

 private:
  Execution& ex_;
  int64_t count_ = 0;
};

bool IsKind(const DescriptorPtr& d, std::string_view k) { return d && d->kind == k; }

// An integral float in the 64-bit range, for parameters declared integer.
void CoerceInteger(const Descriptor* d, Value& v) {
  while (d && d->kind == "optional") d = d->of.get();
  if (!d || d->kind != "integer" || !v.IsNumber()) return;
  double x = v.AsNumber();
  if (std::isfinite(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0 && std::trunc(x) == x) {
    v = Value::Integer(static_cast<int64_t>(x));
  }
}

}  // namespace

base::Result<ValueVec> NativeArguments(Execution& ex, std::span<const DescriptorPtr> parameters,
                                       std::span<const Value> args) {
  size_t required = 0;
  while (required < parameters.size() && !IsKind(parameters[required], "optional") &&
         !IsKind(parameters[required], "variadic")) {
    ++required;
  }
  if (args.size() < required) {
    return std::unexpected(Unplaced(kind::InvalidArgument, "missing required host argument"));
  }
  bool variadic = !parameters.empty() && IsKind(parameters.back(), "variadic");
  size_t n = variadic ? std::max(parameters.size() - 1, args.size()) : parameters.size();
  ValueVec list(n);
  for (size_t j = 0; j < n && j < args.size(); ++j) list[j] = args[j];
  Guard guard(ex);
  for (size_t j = 0; j < n; ++j) {
    const Descriptor* d = parameters[std::min(j, parameters.size() - 1)].get();
    if (d && d->kind == "variadic") d = d->of.get();
    CoerceInteger(d, list[j]);
    auto ok = guard.Accepts(d, 0, list[j]);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) {
      return std::unexpected(Unplaced(kind::InvalidArgument, fmt::format("argument {} violates host contract", j + 1)));
    }
  }
  return list;
}

base::Status NativeResults(Execution& ex, const DescriptorPtr& result, std::span<const Value> results) {
  std::vector<const Descriptor*> members;
  if (IsKind(result, "tuple")) {
    for (const auto& m : result->members) members.push_back(m.get());
  } else {
    members.push_back(result.get());
  }
  bool variadic = !members.empty() && members.back() && members.back()->kind == "variadic";
  if (results.size() > members.size() && !variadic) {
    return std::unexpected(Unplaced(kind::InvalidReturn, "too many host results"));
  }
  Guard guard(ex);
  auto check = [&](const Descriptor* d, const Value& v) -> base::Status {
    auto ok = guard.Accepts(d, 0, v);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::unexpected(Unplaced(kind::InvalidReturn, "host result violates contract"));
    return {};
  };
  for (size_t i = 0; i < members.size(); ++i) {
    const Descriptor* m = members[i];
    if (m && m->kind == "variadic") {
      for (size_t j = i; j < results.size(); ++j) {
        if (auto st = check(m->of.get(), results[j]); !st) return st;
      }
      return {};
    }
    if (auto st = check(m, i < results.size() ? results[i] : Value()); !st) return st;
  }
  return {};
}

Binding RawFunction(std::string name, std::vector<DescriptorPtr> parameters, DescriptorPtr result,
                    NativeFunction native) {
  Binding b;
  b.name = std::move(name);
  b.parameters = parameters;
  b.result = result;
  // One shared contract keeps copies of the binding (one per environment
  // and per resolution) down to a reference count.
  struct Contract {
    std::vector<DescriptorPtr> parameters;
    DescriptorPtr result;
    NativeFunction fn;
  };
  auto contract = std::make_shared<const Contract>(Contract{std::move(parameters), std::move(result), std::move(native)});
  b.native = [contract](Execution& ex, std::span<const Value> args) -> base::Result<ValueVec> {
    auto list = NativeArguments(ex, contract->parameters, args);
    if (!list) return std::unexpected(list.error());
    auto r = contract->fn(ex, *list);
    if (!r) return r;
    if (auto st = NativeResults(ex, contract->result, *r); !st) return std::unexpected(st.error());
    return r;
  };
  return b;
}

Binding RawGlobal(std::string name, DescriptorPtr result, HostValue value) {
  Binding b;
  b.name = std::move(name);
  b.result = std::move(result);
  b.global = [value = std::move(value)](Execution& ex) { return ImportValue(ex, value, 0); };
  return b;
}

Binding RawNamedType(std::string name, DescriptorPtr definition) {
  Binding b;
  b.name = std::move(name);
  b.typeDefinition = std::move(definition);
  return b;
}

}  // namespace lua
