/*
 * Computes numeric functions over values that are either integers or floats. Integer arguments
 * mostly stay on exact integer paths, while the floating functions convert through AsDouble and
 * let NaN and infinities flow through. Ordering in min, max and clamp rests on MathLess, and
 * floats become integers through MathRounded, which fails when the value does not fit. No state is
 * kept between calls.
 */
#include "lua/lib/math.h"

#include <cmath>

#include "lua/lib/failure.h"

namespace lua::lib {

// Two integers compare exactly, since doubles would merge neighbours above 2^53. A mixed pair
// compares as doubles, and NaN is never less.
bool MathLess(const Number& a, const Number& b) {
  if (a.is_integer && b.is_integer) return a.integer < b.integer;
  return a.AsDouble() < b.AsDouble();
}

// The upper bound is exclusive because 2^63 is a double but one past the largest int64_t, while
// -2^63 fits. This keeps the cast in MathRounded defined.
bool MathIsIntegral(double x) {
  return std::isfinite(x) && x == std::trunc(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0;
}

base::Result<int64_t> MathRounded(double x) {
  if (!MathIsIntegral(x)) return Fail(failure::ArithmeticOverflow, "math result does not fit an integer");
  return static_cast<int64_t>(x);
}

base::Result<Number> MathRoundTo(std::string_view name, const Number& x) {
  if (x.is_integer) return x;
  // A name other than floor or ceil truncates toward zero: -2.5 gives -3, -2 and -2 respectively.
  const double r = name == "floor" ? std::floor(x.number) : name == "ceil" ? std::ceil(x.number) : std::trunc(x.number);
  auto i = MathRounded(r);
  if (!i) return std::unexpected(i.error());
  return Number::Integer(*i);
}

base::Result<Number> MathAbs(const Number& x) {
  if (!x.is_integer) return Number::Float(std::fabs(x.number));
  // The smallest integer has no positive counterpart, so negating it would overflow.
  if (x.integer == INT64_MIN) return Fail(failure::ArithmeticOverflow, "math.abs result does not fit an integer");
  return Number::Integer(x.integer < 0 ? -x.integer : x.integer);
}

// Needs at least one argument. The winner keeps its own kind, and ties differ: max(1, 1.0) keeps
// the first, 1, while min(1, 1.0) takes the later, 1.0. A NaN argument never displaces a running
// maximum but does displace a running minimum.
Number MathMinMax(bool max, std::span<const Number> args) {
  Number running = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    if (max ? MathLess(running, args[i]) : !MathLess(running, args[i])) running = args[i];
  }
  return running;
}

base::Result<Number> MathClamp(const Number& x, const Number& lo, const Number& hi) {
  if (MathLess(hi, lo)) return FailArgument("math.clamp bounds are reversed");
  // A bound is returned as given, so 5 clamped to 1.0 and 3.0 is the float 3.0. A NaN x fails both
  // tests and comes back unchanged.
  if (MathLess(x, lo)) return lo;
  if (MathLess(hi, x)) return hi;
  return x;
}

base::Result<int64_t> MathSign(const Number& x) {
  const double d = x.AsDouble();
  // Without this test NaN would fail both comparisons below and pass for 0.
  if (std::isnan(d)) return FailArgument("math.sign of NaN is undefined");
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

base::Result<Number> MathRound(const Number& x, std::optional<int64_t> places) {
  // Given places, even 0, a float stays a float: 2.5 gives 3.0. Without places it becomes the
  // integer 3. Halves round away from zero.
  if (places) {
    if (*places < 0 || *places > 12) return FailArgument("math.round places must be in 0-12");
    if (x.is_integer) return x;
    // The binary product decides: 1.005 * 100 is 100.49999999999999.
    const double f = std::pow(10.0, static_cast<double>(*places));
    return Number::Float(std::round(x.number * f) / f);
  }
  if (x.is_integer) return x;
  auto i = MathRounded(std::round(x.number));
  if (!i) return std::unexpected(i.error());
  return Number::Integer(*i);
}

double MathLerp(const Number& a, const Number& b, const Number& t) {
  return a.AsDouble() + (b.AsDouble() - a.AsDouble()) * t.AsDouble();
}

bool MathApprox(const Number& a, const Number& b, const Number& tolerance) {
  return std::fabs(a.AsDouble() - b.AsDouble()) <= tolerance.AsDouble();
}

base::Result<Number> MathFmod(const Number& a, const Number& b) {
  if (a.is_integer && b.is_integer) {
    if (b.integer == 0) return FailArgument("math.fmod divisor is zero");
    // The remainder is 0 for every dividend, and INT64_MIN % -1 would overflow.
    if (b.integer == -1) return Number::Integer(0);
    return Number::Integer(a.integer % b.integer);
  }
  return Number::Float(std::fmod(a.AsDouble(), b.AsDouble()));
}

std::pair<double, double> MathModf(const Number& x) {
  const double d = x.AsDouble();
  if (std::isnan(d)) return {d, d};
  // Infinity minus itself is NaN, so the fraction is set to zero directly.
  if (std::isinf(d)) return {d, 0.0};
  const double whole = std::trunc(d);
  return {whole, d - whole};
}

std::pair<double, int64_t> MathFrexp(const Number& x) {
  const double d = x.AsDouble();
  // Zero and non-finite values have no normalised fraction, so they return unchanged with exponent
  // 0. Otherwise 8 gives 0.5 and 4.
  if (d == 0 || !std::isfinite(d)) return {d, 0};
  int e = 0;
  const double m = std::frexp(d, &e);
  return {m, e};
}

double MathLdexp(const Number& m, int64_t e) {
  // Clamping keeps the narrowing to int lossless. Finite doubles span about 2^-1074 to 2^1024, so
  // a shift of 2200 already overflows or reaches zero.
  const int64_t clamped = e < -2200 ? -2200 : e > 2200 ? 2200 : e;
  return std::ldexp(m.AsDouble(), static_cast<int>(clamped));
}

UnaryMath MathUnaryFunction(std::string_view name) {
  if (name == "sqrt") return [](double d) { return std::sqrt(d); };
  if (name == "exp") return [](double d) { return std::exp(d); };
  if (name == "log10") return [](double d) { return std::log10(d); };
  if (name == "sin") return [](double d) { return std::sin(d); };
  if (name == "cos") return [](double d) { return std::cos(d); };
  if (name == "tan") return [](double d) { return std::tan(d); };
  if (name == "asin") return [](double d) { return std::asin(d); };
  if (name == "acos") return [](double d) { return std::acos(d); };
  if (name == "sinh") return [](double d) { return std::sinh(d); };
  if (name == "cosh") return [](double d) { return std::cosh(d); };
  if (name == "tanh") return [](double d) { return std::tanh(d); };
  if (name == "deg") return [](double d) { return d * 57.29577951308232; };
  if (name == "rad") return [](double d) { return d * 0.017453292519943295; };
  return nullptr;
}

std::optional<double> MathUnary(std::string_view name, const Number& x) {
  const UnaryMath f = MathUnaryFunction(name);
  if (f == nullptr) return std::nullopt;
  return f(x.AsDouble());
}

double MathPow(const Number& a, const Number& b) { return std::pow(a.AsDouble(), b.AsDouble()); }
double MathAtan2(const Number& y, const Number& x) { return std::atan2(y.AsDouble(), x.AsDouble()); }

double MathLog(const Number& x, std::optional<Number> base) {
  const double d = x.AsDouble();
  if (!base) return std::log(d);
  const double b = base->AsDouble();
  // The dedicated functions avoid the quotient's rounding: log(1000) / log(10) can fall just short
  // of 3.
  if (b == 2) return std::log2(d);
  if (b == 10) return std::log10(d);
  return std::log(d) / std::log(b);
}

}  // namespace lua::lib
