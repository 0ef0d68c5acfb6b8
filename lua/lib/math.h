// The math module over the two numeric kinds: integers stay integers where
// the result is exact, and a result that cannot be an integer fails instead
// of wrapping or saturating.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "lua/lib/number.h"

namespace lua::lib {

// a < b: two integers as integers, every other pair as doubles.
bool MathLess(const Number& a, const Number& b);
// The integer of a rounded double in [-2^63, 2^63); else arithmeticOverflow
// "math result does not fit an integer".
base::Result<int64_t> MathRounded(double x);
// True for a double with no fraction inside [-2^63, 2^63).
bool MathIsIntegral(double x);

// "floor", "ceil" or "trunc".
base::Result<Number> MathRoundTo(std::string_view name, const Number& x);
base::Result<Number> MathAbs(const Number& x);
// math.min (max false) and math.max over at least one argument.
Number MathMinMax(bool max, std::span<const Number> args);
base::Result<Number> MathClamp(const Number& x, const Number& lo, const Number& hi);
base::Result<int64_t> MathSign(const Number& x);
base::Result<Number> MathRound(const Number& x, std::optional<int64_t> places);
double MathLerp(const Number& a, const Number& b, const Number& t);
bool MathApprox(const Number& a, const Number& b, const Number& tolerance);
base::Result<Number> MathFmod(const Number& a, const Number& b);
std::pair<double, double> MathModf(const Number& x);
std::pair<double, int64_t> MathFrexp(const Number& x);
double MathLdexp(const Number& m, int64_t e);
// The thirteen unary functions by name; nullopt for another name.
std::optional<double> MathUnary(std::string_view name, const Number& x);
// The same as a function over the number's double value; nullptr for another name.
using UnaryMath = double (*)(double);
UnaryMath MathUnaryFunction(std::string_view name);
double MathPow(const Number& a, const Number& b);
double MathAtan2(const Number& y, const Number& x);
double MathLog(const Number& x, std::optional<Number> base);

}  // namespace lua::lib
