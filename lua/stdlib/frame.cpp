/*
 * Builds the bindings that library files register and files them into an environment. Native turns
 * a parameter list into contract descriptors and wraps the body, while ConstantGlobal stores a
 * producer instead of a function. While a body runs, Lift and ExecutionMeter connect the library
 * cores to the current execution, and the result helpers wrap its answer. LibraryEnvironment takes
 * the finished lists last and stops at the first binding it cannot accept.
 */
#include "lua/stdlib/frame.h"

#include <set>

#include "base/text.h"
#include "lua/embed/contract.h"
#include "lua/embed/descriptor.h"
#include "lua/stdlib/signatures.h"

namespace lua::frame {
namespace {

DescriptorPtr Plain(const Param& p) {
  // The whole mask is compared, not its bits, so kNumber has its own case, while a mix such as
  // kNil | kString falls through to Any and is not narrowed.
  switch (p.accepts) {
    case kInteger: return types::Integer();
    case kNumber: return types::Number();
    case kString: return types::String();
    case kBoolean: return types::Boolean();
    case kTable: return types::Map(types::Any(), types::Any());
    case kFunction: return types::Function({}, types::Any());
    default: return types::Any();
  }
}

DescriptorPtr Describe(const Param& p) {
  DescriptorPtr d = Plain(p);
  // Variadic wins over optional: a parameter with both flags is described as variadic alone.
  if (p.variadic) return types::Variadic(d);
  if (p.optional) return types::Optional(d);
  return d;
}

}  // namespace

Binding Native(std::string name, std::vector<Param> params, NativeFunction body) {
  std::vector<DescriptorPtr> parameters;
  parameters.reserve(params.size());
  for (const Param& p : params) parameters.push_back(Describe(p));
  // The contract checks the parameter shapes and leaves the results to each
  // body; the binding shows the declared signature, when there is one.
  static const DescriptorPtr anyResults = types::Tuple({types::Variadic(types::Any())});
  // Looked up before the next line moves the name away.
  auto declared = DeclaredSignature(name);
  Binding b = RawFunction(std::move(name), std::move(parameters), anyResults, std::move(body));
  if (declared) {
    b.parameters = std::move(declared->parameters);
    b.result = std::move(declared->result);
  }
  return b;
}

Binding ConstantGlobal(std::string name, std::function<base::Result<Value>(Execution&)> make) {
  Binding b;
  if (auto declared = DeclaredSignature(name)) b.result = declared->result;
  b.name = std::move(name);
  b.global = std::move(make);
  return b;
}

base::Error Lift(Execution& ex, const base::Error& err) {
  if (const lib::LibraryFailure* f = lib::AsLibraryFailure(err)) return ex.Failure(f->kind, f->message);
  return err;
}

// A negative count bills nothing; cast directly, -1 would become 18446744073709551615 units.
base::Status ExecutionMeter::Charge(int64_t units) { return ex_.Charge(units < 0 ? 0 : static_cast<uint64_t>(units)); }
base::Status ExecutionMeter::ReserveScratch(int64_t bytes) { return ex_.ReserveScratch(bytes); }

base::Result<ValueVec> TextResult(Execution& ex, std::string_view text) {
  auto s = ex.String(text);
  if (!s) return std::unexpected(s.error());
  return One(std::move(*s));
}

base::Result<ValueVec> ValidTextResult(Execution& ex, std::string_view text) {
  auto s = ex.JoinedString(text);
  if (!s) return std::unexpected(s.error());
  return One(std::move(*s));
}

std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::Integer:
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Boolean: return "boolean";
    case Kind::Table: return "table";
    case Kind::Function: return "function";
    default: return "nil";
  }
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
    // Checked first because a binding that failed to build may have no name and no body, and its
    // own error says more than the checks below.
    if (b.err) return base::Fail(base::Error::Wrap("binding " + base::Quote(b.name), *b.err));
    // One set covers both maps, so a constant and a function cannot share a name; the assignments
    // below would otherwise overwrite silently.
    if (!seen.insert(b.name).second) return base::Fail("duplicate binding " + base::Quote(b.name));
    if (!b.native && !b.global) return base::Fail("invalid binding " + base::Quote(b.name));
    // A binding with both a producer and a native body is filed only as a global.
    if (b.global) {
      env->globals[b.name] = b;
    } else {
      env->bindings[b.name] = b;
    }
    // Splits at the first dot: "bit32.band" adds "band" to the members of "bit32", in list order,
    // besides its entry under the full name.
    if (auto dot = b.name.find('.'); dot != std::string::npos) {
      env->namespaces[b.name.substr(0, dot)].push_back(b.name.substr(dot + 1));
    }
  }
  return std::shared_ptr<const Environment>(std::move(env));
}

}  // namespace lua
