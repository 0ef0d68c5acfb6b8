// The math module: integers stay integers where the result is exact.
#include <cmath>
#include <limits>

#include "lua/lib/math.h"
#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"

namespace lua {
namespace {

using namespace frame;

// Keeps integers and floats apart on the way into the library. Turning integers into doubles here
// would lose digits above 2^53 and hide the kind that functions such as math.fmod depend on.
lib::Number ToCore(const Value& v) {
  return v.IsInteger() ? lib::Number::Integer(v.AsInteger()) : lib::Number::Float(v.AsNumber());
}
Value FromCore(const lib::Number& n) { return n.is_integer ? Value::Integer(n.integer) : Value::Number(n.number); }

// Shared ending for functions whose result may be either kind or an error: the error goes through
// Raise, and the number keeps the kind the library gave it.
base::Result<ValueVec> OneNumber(Execution& ex, const base::Result<lib::Number>& r) {
  if (!r) return Raise(ex, r.error());
  return One(FromCore(*r));
}

// Builds a one-argument function that returns a float, so math.sqrt(4) is 2.0. The same f is used
// by the callback and stored in pureNumber; the two must stay the same function, or a direct call
// would give a different answer from an ordinary one.
Binding Unary(const std::string& name) {
  const lib::UnaryMath f = lib::MathUnaryFunction(name);
  Binding b = Native("math." + name, {NumberArg()}, [f](Execution&, std::span<const Value> a) -> base::Result<ValueVec> {
    return One(Value::Number(f(ToCore(a[0]).AsDouble())));
  });
  b.pureNumber = f;
  return b;
}

}  // namespace

std::vector<Binding> MathLibrary() {
  std::vector<Binding> out;
  out.push_back(ConstantGlobal("math.pi", [](Execution&) -> base::Result<Value> { return Value::Number(M_PI); }));
  out.push_back(ConstantGlobal("math.huge", [](Execution&) -> base::Result<Value> {
    return Value::Number(std::numeric_limits<double>::infinity());
  }));
  out.push_back(ConstantGlobal("math.maxinteger", [](Execution&) -> base::Result<Value> {
    return Value::Integer(std::numeric_limits<int64_t>::max());
  }));
  out.push_back(ConstantGlobal("math.mininteger", [](Execution&) -> base::Result<Value> {
    return Value::Integer(std::numeric_limits<int64_t>::min());
  }));
  for (const char* name : {"floor", "ceil", "trunc"}) {
    // The rounded result must fit an integer. math.floor(-0.5) gives -1, while math.floor(1e300)
    // raises an overflow error through OneNumber.
    out.push_back(Native(std::string("math.") + name, {NumberArg()},
                           [name = std::string(name)](Execution& ex, std::span<const Value> a) {
                             return OneNumber(ex, lib::MathRoundTo(name, ToCore(a[0])));
                           }));
  }
  // Can fail for one integer: the smallest has no positive counterpart in 64 bits, so
  // math.abs(math.mininteger) is an error.
  out.push_back(Native("math.abs", {NumberArg()},
                         [](Execution& ex, std::span<const Value> a) { return OneNumber(ex, lib::MathAbs(ToCore(a[0]))); }));
  for (bool max : {false, true}) {
    out.push_back(Native(max ? "math.max" : "math.min", {NumberArg(), Variadic(NumberArg())},
                           [max](Execution&, std::span<const Value> a) -> base::Result<ValueVec> {
                             // The winner is one of the arguments, returned as it came.
                             size_t best = 0;
                             for (size_t i = 1; i < a.size(); ++i) {
                               const bool runningLess = lib::MathLess(ToCore(a[best]), ToCore(a[i]));
                               // Ties go different ways. Neither of 1 and 1.0 is less, so max
                               // keeps the first and returns 1, while min moves to the later one
                               // and returns 1.0. A NaN compares as not less, so math.min(0/0, 1)
                               // moves on to 1 and math.max(1, 0/0) stays at 1.
                               if (max ? runningLess : !runningLess) best = i;
                             }
                             return One(a[best]);
                           }));
  }
  out.push_back(Native("math.clamp", {NumberArg(), NumberArg(), NumberArg()},
                         [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                           const lib::Number x = ToCore(a[0]), lo = ToCore(a[1]), hi = ToCore(a[2]);
                           // Only the error of MathClamp is used here, for instance when the
                           // bounds are reversed as in math.clamp(5, 10, 0). It has to come before
                           // the comparisons, which would otherwise return one of the bad bounds.
                           if (auto r = lib::MathClamp(x, lo, hi); !r) return Raise(ex, r.error());
                           // The chosen argument is returned as it came, kind kept.
                           if (lib::MathLess(x, lo)) return One(a[1]);
                           // Both comparisons are strict, so a value equal to a bound is returned
                           // as itself and not as the bound.
                           if (lib::MathLess(hi, x)) return One(a[2]);
                           return One(a[0]);
                         }));
  out.push_back(Native("math.sign", {NumberArg()}, [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    auto r = lib::MathSign(ToCore(a[0]));
    if (!r) return Raise(ex, r.error());
    // The sign is an integer even for a float argument: 0.5 gives 1 and -0.0 gives 0. NaN has no
    // sign and has already raised an error above.
    return One(Value::Integer(*r));
  }));
  out.push_back(Native("math.round", {NumberArg(), Optional(IntegerArg())}, [](Execution& ex, std::span<const Value> a) {
    std::optional<int64_t> places;
    // Leaving places out differs from passing 0: math.round(2.5) gives the integer 3, and
    // math.round(2.5, 0) gives the float 3.0. The empty optional carries that difference to the
    // library.
    if (!a[1].IsNil()) places = a[1].AsInteger();
    return OneNumber(ex, lib::MathRound(ToCore(a[0]), places));
  }));
  out.push_back(Native("math.lerp", {NumberArg(), NumberArg(), NumberArg()}, [](Execution&, std::span<const Value> a) {
    return One(Value::Number(lib::MathLerp(ToCore(a[0]), ToCore(a[1]), ToCore(a[2]))));
  }));
  out.push_back(Native("math.approx", {NumberArg(), NumberArg(), NumberArg()}, [](Execution&, std::span<const Value> a) {
    return One(Value::Boolean(lib::MathApprox(ToCore(a[0]), ToCore(a[1]), ToCore(a[2]))));
  }));
  // The parameter is optional so that a call without arguments answers false and is not an
  // argument error.
  out.push_back(Native("math.isinteger", {Optional(AnyArg())}, [](Execution&, std::span<const Value> a) {
    // A float counts when it is whole and fits 64 bits: 3.0 and -2^63 pass, 2^63 does not. A
    // string such as '3' is not converted.
    const bool yes = a[0].IsInteger() || (a[0].IsNumber() && lib::MathIsIntegral(a[0].AsNumber()));
    return One(Value::Boolean(yes));
  }));
  // The kind of the divisor matters: an integer zero raises an error, while 0.0 gives nan.
  out.push_back(Native("math.fmod", {NumberArg(), NumberArg()}, [](Execution& ex, std::span<const Value> a) {
    return OneNumber(ex, lib::MathFmod(ToCore(a[0]), ToCore(a[1])));
  }));
  // Both parts are floats and carry the sign of the argument, so -3.5 splits into -3.0 and -0.5.
  out.push_back(Native("math.modf", {NumberArg()}, [](Execution&, std::span<const Value> a) -> base::Result<ValueVec> {
    auto [whole, fraction] = lib::MathModf(ToCore(a[0]));
    return ValueVec{Value::Number(whole), Value::Number(fraction)};
  }));
  // Splits a number into a float mantissa and an integer power of two: 8 is 0.5 times 2^4, so the
  // results are 0.5 and 4.
  out.push_back(Native("math.frexp", {NumberArg()}, [](Execution&, std::span<const Value> a) -> base::Result<ValueVec> {
    auto [m, e] = lib::MathFrexp(ToCore(a[0]));
    return ValueVec{Value::Number(m), Value::Integer(e)};
  }));
  // The exponent may be a whole float such as 3.0. Extreme exponents run to inf or 0.0 and raise
  // no error.
  out.push_back(Native("math.ldexp", {NumberArg(), IntegerArg()}, [](Execution&, std::span<const Value> a) {
    return One(Value::Number(lib::MathLdexp(ToCore(a[0]), a[1].AsInteger())));
  }));
  // Each name must be one that MathUnaryFunction knows. log and atan are registered separately
  // below because they take an optional second argument.
  for (const char* name : {"sqrt", "exp", "log10", "sin", "cos", "tan", "asin", "acos", "sinh", "cosh", "tanh", "deg",
                           "rad"}) {
    out.push_back(Unary(name));
  }
  out.push_back(Native("math.pow", {NumberArg(), NumberArg()}, [](Execution&, std::span<const Value> a) {
    return One(Value::Number(lib::MathPow(ToCore(a[0]), ToCore(a[1]))));
  }));
  out.push_back(Native("math.atan2", {NumberArg(), NumberArg()}, [](Execution&, std::span<const Value> a) {
    return One(Value::Number(lib::MathAtan2(ToCore(a[0]), ToCore(a[1]))));
  }));
  out.push_back(Native("math.log", {NumberArg(), Optional(NumberArg())}, [](Execution&, std::span<const Value> a) {
    std::optional<lib::Number> base;
    // Without a base the optional stays empty and MathLog settles the case itself; with one,
    // math.log(8, 2) gives 3.0.
    if (!a[1].IsNil()) base = ToCore(a[1]);
    return One(Value::Number(lib::MathLog(ToCore(a[0]), base)));
  }));
  out.push_back(Native("math.atan", {NumberArg(), Optional(NumberArg())}, [](Execution&, std::span<const Value> a) {
    // atan2(y, 1) equals atan(y), so a default of 1.0 lets the one-argument form share the
    // two-argument path.
    const lib::Number x = a[1].IsNil() ? lib::Number::Float(1.0) : ToCore(a[1]);
    return One(Value::Number(lib::MathAtan2(ToCore(a[0]), x)));
  }));
  return out;
}

}  // namespace lua
