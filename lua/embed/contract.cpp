#include "lua/embed/contract.h"

#include <cmath>
#include <memory>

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

bool IsKind(const Descriptor* d, std::string_view k) { return d && d->kind == k; }

// What a descriptor accepts, with its kind word resolved once when the
// function is bound: a call then compares a tag instead of strings.
enum class Test : uint8_t {
  kAny, kNil, kBoolean, kInteger, kNumber, kString, kFunction, kTable, kNamed, kLiteral, kOptional, kUnion,
  kReject,  // no descriptor, or a kind no value has
};

struct Shape {
  Test test = Test::kReject;
  const Descriptor* d = nullptr;  // named and literal read it at the check
  std::vector<Shape> members;     // optional: the inner shape; union: one per member
};

// Levels at or below the depth limit are never looked at: the check fails
// before it reaches them.
Shape Resolve(const Descriptor* d, int depth = 0) {
  Shape s;
  s.d = d;
  if (!d || depth >= kMaxDepth) return s;
  const std::string& k = d->kind;
  if (k == "any" || k == "parameter") {
    s.test = Test::kAny;
  } else if (k == "nil") {
    s.test = Test::kNil;
  } else if (k == "boolean") {
    s.test = Test::kBoolean;
  } else if (k == "integer") {
    s.test = Test::kInteger;
  } else if (k == "number") {
    s.test = Test::kNumber;
  } else if (k == "string") {
    s.test = Test::kString;
  } else if (k == "function") {
    s.test = Test::kFunction;
  } else if (k == "array" || k == "map" || k == "record" || k == "mixed") {
    s.test = Test::kTable;
  } else if (k == "named") {
    s.test = Test::kNamed;
  } else if (k == "literal") {
    s.test = Test::kLiteral;
  } else if (k == "optional") {
    s.test = Test::kOptional;
    s.members.push_back(Resolve(d->of.get(), depth + 1));
  } else if (k == "union") {
    s.test = Test::kUnion;
    for (const auto& m : d->members) s.members.push_back(Resolve(m.get(), depth + 1));
  }
  return s;
}

// The value kinds a shape of a plain test accepts, or false for a shape
// that must be walked (a name, a literal, an optional, a union).
bool KindsOf(const Shape& s, uint16_t& kinds) {
  auto bit = [](Kind k) { return static_cast<uint16_t>(1u << static_cast<unsigned>(k)); };
  switch (s.test) {
    case Test::kAny: kinds = 0xffff; return true;
    case Test::kNil: kinds = bit(Kind::Nil); return true;
    case Test::kBoolean: kinds = bit(Kind::Boolean); return true;
    case Test::kInteger: kinds = bit(Kind::Integer); return true;
    case Test::kNumber: kinds = bit(Kind::Integer) | bit(Kind::Number); return true;
    case Test::kString: kinds = bit(Kind::String); return true;
    case Test::kFunction: kinds = bit(Kind::Function); return true;
    case Test::kTable: kinds = bit(Kind::Table); return true;
    case Test::kReject: kinds = 0; return true;
    default: return false;
  }
}

// Walks shapes over values: every shape visited costs one unit, and one
// walk visits at most kMaxChecks shapes, kMaxDepth levels deep.
class Guard {
 public:
  explicit Guard(Execution& ex) : ex_(ex) {}

  // Inline: a host call checks each of its arguments here.
  __attribute__((always_inline)) base::Result<bool> Accepts(const Shape& s, int depth, const Value& v) {
    if (++count_ > kMaxChecks || depth >= kMaxDepth) return TooMany();
    if (auto st = ex_.Charge(1); !st) return std::unexpected(st.error());
    switch (s.test) {
      case Test::kAny: return true;
      case Test::kNil: return v.IsNil();
      case Test::kBoolean: return v.IsBoolean();
      case Test::kInteger: return v.IsInteger();
      case Test::kNumber: return v.IsNumeric();
      case Test::kString: return v.IsString();
      case Test::kFunction: return v.IsFunction();
      case Test::kTable: return v.IsTable();
      case Test::kReject: return false;
      default: return Nested(s, depth, v);
    }
  }

  // n values each accepted by a shape of kAny: what n checks would charge,
  // in one charge when that passes no check of the budget.
  base::Status AcceptAll(size_t n) {
    if (n == 0) return {};
    if (count_ + static_cast<int64_t>(n) > kMaxChecks || ex_.UncheckedUnits() < n) {
      static const Shape any{Test::kAny, nullptr, {}};
      for (size_t i = 0; i < n; ++i) {
        if (auto r = Accepts(any, 0, Value()); !r) return std::unexpected(r.error());
      }
      return {};
    }
    count_ += static_cast<int64_t>(n);
    return ex_.Charge(n);
  }

 private:
  static std::unexpected<base::Error> TooMany() {
    return std::unexpected(Unplaced(kind::InvalidArgument, "native contract traversal exceeded"));
  }

  base::Result<bool> Nested(const Shape& s, int depth, const Value& v) {
    switch (s.test) {
      case Test::kNamed: return v.IsTable() && (!s.d->nominal || v.AsTable()->nominal == s.d->name);
      case Test::kLiteral: {
        Value lit;
        if (!ScalarValue(s.d->literal, lit) || lit.kind() != v.kind()) return false;
        return ex_.Equal(lit, v);
      }
      case Test::kOptional:
        if (v.IsNil()) return true;
        return Accepts(s.members[0], depth + 1, v);
      case Test::kUnion:
        for (const Shape& m : s.members) {
          auto r = Accepts(m, depth + 1, v);
          if (!r || *r) return r;
        }
        return false;
      default: return false;
    }
  }

  Execution& ex_;
  int64_t count_ = 0;
};

// An integral float in the 64-bit range, for parameters declared integer.
void CoerceInteger(Value& v) {
  if (!v.IsNumber()) return;
  double x = v.AsNumber();
  if (std::isfinite(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0 && std::trunc(x) == x) {
    v = Value::Integer(static_cast<int64_t>(x));
  }
}

// The parameter list resolved: leading required ones, then optional ones,
// and a variadic last one that checks every further argument.
struct Parameters {
  struct One {
    Shape shape;
    bool integer = false;  // declared integer (under any optionals): integral floats convert
    // A plain shape's test as a set of value kinds, under at most one
    // optional (which passes nil at its own unit and costs one unit more
    // for any other value); see CheckPlain.
    uint16_t kinds = 0;
    bool optional = false;
  };
  std::vector<One> list;
  size_t required = 0;
  bool variadic = false;
  bool anyInteger = false;  // some parameter declared integer
  bool plain = true;        // every parameter's shape is plain
  // The most values CheckPlain takes, far below the walk's kMaxChecks.
  static constexpr size_t kPlainMax = 32;

  explicit Parameters(std::span<const DescriptorPtr> parameters) {
    while (required < parameters.size() && !IsKind(parameters[required].get(), "optional") &&
           !IsKind(parameters[required].get(), "variadic")) {
      ++required;
    }
    variadic = !parameters.empty() && IsKind(parameters.back().get(), "variadic");
    for (const DescriptorPtr& p : parameters) {
      const Descriptor* d = p.get();
      if (IsKind(d, "variadic")) d = d->of.get();
      const Descriptor* inner = d;
      while (IsKind(inner, "optional")) inner = inner->of.get();
      One one{Resolve(d), IsKind(inner, "integer")};
      const Shape* test = &one.shape;
      if (test->test == Test::kOptional) {
        one.optional = true;
        test = &test->members[0];
      }
      plain = plain && KindsOf(*test, one.kinds);
      anyInteger = anyInteger || one.integer;
      list.push_back(std::move(one));
    }
  }

  // The values the body receives, converted, into out: Count(args) nil
  // values. Copying and converting them first and checking them after is
  // the same as doing both value by value: neither charges nor fails.
  void Fill(std::span<const Value> args, Value* out) const {
    const size_t n = Count(args);
    for (size_t j = 0; j < n; ++j) {
      // out[j] is a fresh nil: there is nothing to let go of first.
      if (j < args.size()) out[j].AssignOverScalar(args[j]);
      if (list[std::min(j, list.size() - 1)].integer) CoerceInteger(out[j]);
    }
  }
  // Whether the body can receive args as they are: one value for each
  // parameter, none to convert (see Check).
  bool TakesAsGiven(std::span<const Value> args) const {
    if (Count(args) != args.size()) return false;
    if (!anyInteger) return true;
    for (size_t j = 0; j < args.size(); ++j) {
      if (list[std::min(j, list.size() - 1)].integer && args[j].IsNumber()) return false;
    }
    return true;
  }
  // The checks and charges of the values the body receives, in order.
  __attribute__((always_inline)) base::Status CheckGiven(Execution& ex, std::span<const Value> values) const {
    base::Status st;
    if (CheckPlain(ex, values, st)) return st;
    return CheckEach(ex, values.size(), [&](size_t j, const One&) -> const Value& { return values[j]; });
  }

  // CheckEach over plain parameters when the units of every check are at
  // hand without reaching a check of the budget: each value's test as a
  // kind set, and the units of the checks made, up to a failing one, in one
  // charge. Then the charges, the answer and its error are those of the
  // walk. False, having done nothing, when that does not hold.
  __attribute__((always_inline)) bool CheckPlain(Execution& ex, std::span<const Value> values,
                                                 base::Status& st) const {
    const size_t n = values.size();
    if (!plain || n > kPlainMax || ex.UncheckedUnits() < 2 * n) return false;
    uint64_t units = 0;
    for (size_t j = 0; j < n; ++j) {
      const One& p = list[std::min(j, list.size() - 1)];
      const Value& v = values[j];
      units += 1;
      if (p.optional && v.IsNil()) continue;
      units += p.optional ? 1 : 0;
      if (!((p.kinds >> static_cast<unsigned>(v.kind())) & 1u)) {
        st = ex.Charge(units);
        if (st) st = std::unexpected(Violation(j));
        return true;
      }
    }
    st = ex.Charge(units);
    return true;
  }
  static base::Error Violation(size_t j) {
    return Unplaced(kind::InvalidArgument, fmt::format("argument {} violates host contract", j + 1));
  }

  // Accepts value(j, parameter) for the first n parameters, in order.
  // Inline, like the one check: both of a call's roads run it.
  template <class ValueOf>
  __attribute__((always_inline)) base::Status CheckEach(Execution& ex, size_t n, ValueOf&& value) const {
    Guard guard(ex);
    for (size_t j = 0; j < n; ++j) {
      const One& p = list[std::min(j, list.size() - 1)];
      auto ok = guard.Accepts(p.shape, 0, value(j, p));
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return std::unexpected(Violation(j));
    }
    return {};
  }

  // How many values the body receives; fails when required ones are missing.
  size_t Count(std::span<const Value> args) const {
    return variadic ? std::max(list.size() - 1, args.size()) : list.size();
  }
  base::Status Present(std::span<const Value> args) const {
    if (args.size() < required) return std::unexpected(Unplaced(kind::InvalidArgument, "missing required host argument"));
    return {};
  }
};

// The result descriptor resolved: one shape per member of a tuple (or the
// one result), a variadic member checking every result from its place on.
struct Results {
  struct One {
    Shape shape;
    bool variadic = false;
  };
  std::vector<One> members;
  bool variadicLast = false;
  bool anyResults = false;  // any number of values of any kind

  explicit Results(const DescriptorPtr& result) {
    std::vector<const Descriptor*> ds;
    if (IsKind(result.get(), "tuple")) {
      for (const auto& m : result->members) ds.push_back(m.get());
    } else {
      ds.push_back(result.get());
    }
    variadicLast = !ds.empty() && IsKind(ds.back(), "variadic");
    for (const Descriptor* d : ds) {
      if (IsKind(d, "variadic")) {
        members.push_back(One{Resolve(d->of.get()), true});
      } else {
        members.push_back(One{Resolve(d), false});
      }
    }
    anyResults = members.size() == 1 && members[0].variadic && members[0].shape.test == Test::kAny;
  }

  // Check, with any values (a library function's results) charged inline
  // when AcceptAll would take them in one charge.
  __attribute__((always_inline)) base::Status CheckInline(Execution& ex, std::span<const Value> results) const {
    const size_t n = results.size();
    if (anyResults && n <= static_cast<size_t>(kMaxChecks) && ex.UncheckedUnits() >= n) {
      return n ? ex.Charge(n) : base::Status{};
    }
    return Check(ex, results);
  }

  base::Status Check(Execution& ex, std::span<const Value> results) const {
    if (results.size() > members.size() && !variadicLast) {
      return std::unexpected(Unplaced(kind::InvalidReturn, "too many host results"));
    }
    Guard guard(ex);
    if (anyResults) return guard.AcceptAll(results.size());
    auto check = [&](const Shape& s, const Value& v) -> base::Status {
      auto ok = guard.Accepts(s, 0, v);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return std::unexpected(Unplaced(kind::InvalidReturn, "host result violates contract"));
      return {};
    };
    for (size_t i = 0; i < members.size(); ++i) {
      const One& m = members[i];
      if (m.variadic) {
        for (size_t j = i; j < results.size(); ++j) {
          if (auto st = check(m.shape, results[j]); !st) return st;
        }
        return {};
      }
      if (auto st = check(m.shape, i < results.size() ? results[i] : Value()); !st) return st;
    }
    return {};
  }
};

// The values a body receives: up to kInline of them on the stack, more on
// the heap.
class ArgumentList {
 public:
  static constexpr size_t kInline = 8;
  explicit ArgumentList(size_t n) : n_(n) {
    if (n <= kInline) {
      data_ = std::uninitialized_value_construct_n(reinterpret_cast<Value*>(inline_), n) - n;
    } else {
      heap_.resize(n);
      data_ = heap_.data();
    }
  }
  ~ArgumentList() {
    if (n_ <= kInline) std::destroy_n(data_, n_);
  }
  ArgumentList(const ArgumentList&) = delete;
  ArgumentList& operator=(const ArgumentList&) = delete;

  Value* data() { return data_; }
  std::span<const Value> span() const { return {data_, n_}; }

 private:
  size_t n_;
  Value* data_;
  alignas(Value) unsigned char inline_[kInline * sizeof(Value)];
  ValueVec heap_;
};

}  // namespace

base::Result<ValueVec> NativeArguments(Execution& ex, std::span<const DescriptorPtr> parameters,
                                       std::span<const Value> args) {
  const Parameters p(parameters);
  if (auto st = p.Present(args); !st) return std::unexpected(st.error());
  ValueVec list(p.Count(args));
  p.Fill(args, list.data());
  if (auto st = p.CheckGiven(ex, list); !st) return std::unexpected(st.error());
  return list;
}

base::Status NativeResults(Execution& ex, const DescriptorPtr& result, std::span<const Value> results) {
  return Results(result).Check(ex, results);
}

Binding RawFunction(std::string name, std::vector<DescriptorPtr> parameters, DescriptorPtr result,
                    NativeFunction native) {
  Binding b;
  b.name = std::move(name);
  b.parameters = parameters;
  b.result = result;
  // One shared contract keeps copies of the binding (one per environment
  // and per resolution) down to a reference count. The descriptors it
  // holds keep the resolved shapes' pointers valid.
  struct Contract {
    std::vector<DescriptorPtr> descriptors;
    DescriptorPtr result;
    Parameters parameters;
    Results results;
    NativeFunction fn;
  };
  auto contract = std::make_shared<const Contract>(
      Contract{parameters, result, Parameters(parameters), Results(result), std::move(native)});
  b.native = [contract](Execution& ex, std::span<const Value> args) -> base::Result<ValueVec> {
    const Parameters& p = contract->parameters;
    if (auto st = p.Present(args); !st) return std::unexpected(st.error());
    auto run = [&](std::span<const Value> values) -> base::Result<ValueVec> {
      auto r = contract->fn(ex, values);
      if (!r) return r;
      if (auto st = contract->results.CheckInline(ex, *r); !st) return std::unexpected(st.error());
      return r;
    };
    if (p.TakesAsGiven(args)) {
      // The caller's values serve as they are: the body gets the same
      // values a copy would hold, and the caller holds them for the call.
      if (auto st = p.CheckGiven(ex, args); !st) return std::unexpected(st.error());
      return run(args);
    }
    ArgumentList list(p.Count(args));
    p.Fill(args, list.data());
    if (auto st = p.CheckGiven(ex, list.span()); !st) return std::unexpected(st.error());
    return run(list.span());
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
