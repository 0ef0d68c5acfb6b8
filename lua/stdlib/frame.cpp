#include "lua/stdlib/frame.h"

#include <cmath>
#include <set>

#include "base/text.h"

namespace lua::frame {
namespace {

bool Accepts(uint16_t accepts, const Value& v) {
  switch (v.kind()) {
    case Kind::Nil: return accepts & kNil;
    case Kind::Integer: return accepts & kInteger;
    case Kind::Number: return accepts & kFloat;
    case Kind::String: return accepts & kString;
    case Kind::Boolean: return accepts & kBoolean;
    case Kind::Table: return accepts & kTable;
    case Kind::Function: return accepts & kFunction;
    default: return false;
  }
}

// An integral float inside [-2^63, 2^63) as the integer it names.
void IntegerView(Value& v) {
  if (!v.IsNumber()) return;
  const double x = v.AsNumber();
  if (std::trunc(x) == x && x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
    v = Value::Integer(static_cast<int64_t>(x));
  }
}

base::Status CheckOne(Execution& ex, const Param& p, Value& v, size_t place) {
  // An optional parameter given a value costs its own check and the inner one.
  const uint64_t units = (p.optional && !v.IsNil()) ? 2 : 1;
  if (auto st = ex.Charge(units); !st) return st;
  if (p.integer) IntegerView(v);
  if (v.IsNil() && (p.optional || p.variadic)) return {};
  if (!Accepts(p.accepts, v)) {
    return std::unexpected(ex.Failure(kind::InvalidArgument, fmt::format("argument {} violates host contract", place)));
  }
  return {};
}

}  // namespace

base::Result<ValueVec> CheckArguments(Execution& ex, std::span<const Param> params, std::span<const Value> args) {
  size_t required = 0;
  while (required < params.size() && !params[required].optional && !params[required].variadic) ++required;
  if (args.size() < required) return Fail(ex, kind::InvalidArgument, "missing required host argument");
  const bool variadic = !params.empty() && params.back().variadic;
  const size_t fixed = variadic ? params.size() - 1 : params.size();
  ValueVec out;
  out.reserve(std::max(fixed, args.size()));
  for (size_t i = 0; i < fixed; ++i) out.push_back(i < args.size() ? args[i] : Value());
  if (variadic) {
    for (size_t i = fixed; i < args.size(); ++i) out.push_back(args[i]);
  }
  if (out.size() > 100'000) return Fail(ex, kind::InvalidArgument, "native contract traversal exceeded");
  for (size_t i = 0; i < out.size(); ++i) {
    const Param& p = i < fixed ? params[i] : params.back();
    if (auto st = CheckOne(ex, p, out[i], i + 1); !st) return std::unexpected(st.error());
  }
  return out;
}

Binding Native(std::string name, std::vector<Param> params, NativeFunction body) {
  Binding b;
  b.name = std::move(name);
  b.native = [params = std::move(params), body = std::move(body)](Execution& ex,
                                                                   std::span<const Value> args) -> base::Result<ValueVec> {
    auto checked = CheckArguments(ex, params, args);
    if (!checked) return std::unexpected(checked.error());
    return body(ex, *checked);
  };
  return b;
}

Binding ConstantGlobal(std::string name, std::function<base::Result<Value>(Execution&)> make) {
  Binding b;
  b.name = std::move(name);
  b.global = std::move(make);
  return b;
}

base::Error Lift(Execution& ex, const base::Error& err) {
  if (const lib::LibraryFailure* f = lib::AsLibraryFailure(err)) return ex.Failure(f->kind, f->message);
  return err;
}

base::Status ExecutionMeter::Charge(int64_t units) { return ex_.Charge(units < 0 ? 0 : static_cast<uint64_t>(units)); }
base::Status ExecutionMeter::ReserveScratch(int64_t bytes) { return ex_.ReserveScratch(bytes); }

base::Result<ValueVec> TextResult(Execution& ex, std::string_view text) {
  auto s = ex.String(text);
  if (!s) return std::unexpected(s.error());
  return One(std::move(*s));
}

void Append(std::vector<Binding>& to, std::vector<Binding> from) {
  for (Binding& b : from) to.push_back(std::move(b));
}

}  // namespace lua::frame

namespace lua {

base::Result<std::shared_ptr<const Environment>> LibraryEnvironment(std::span<const Binding> bindings) {
  auto env = std::make_shared<Environment>();
  std::set<std::string, std::less<>> seen;
  for (const Binding& b : bindings) {
    if (b.err) return base::Fail(base::Error::Wrap("binding " + base::Quote(b.name), *b.err));
    if (!seen.insert(b.name).second) return base::Fail("duplicate binding " + base::Quote(b.name));
    if (!b.native && !b.global) return base::Fail("invalid binding " + base::Quote(b.name));
    if (b.global) {
      env->globals[b.name] = b;
    } else {
      env->bindings[b.name] = b;
    }
    if (auto dot = b.name.find('.'); dot != std::string::npos) {
      env->namespaces[b.name.substr(0, dot)].push_back(b.name.substr(dot + 1));
    }
  }
  return std::shared_ptr<const Environment>(std::move(env));
}

}  // namespace lua
