// Exact fixed-point numbers: a signed 64-bit count of units and a scale
// from 0 to 18, standing for units / 10^scale.
//
// Wherever digits are dropped the result is rounded half away from zero;
// wherever a result does not fit 64 bits the operation fails instead of
// wrapping. Products and quotients are worked out in 128 bits, so only a
// final result that leaves the 64-bit range overflows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lua/lib/failure.h"

namespace lua::lib {

inline constexpr int64_t kDecimalMaxScale = 18;

struct Decimal {
  int64_t units = 0;
  int64_t scale = 0;
  bool operator==(const Decimal&) const = default;  // same units and scale, not same value
};

// Fails with "decimal scale must be in 0–18" outside 0..18.
base::Status DecimalCheckScale(int64_t scale);

// a / b rounded half away from zero.
base::Result<int64_t> DecimalRounded(int64_t a, int64_t b);
// The same value at another scale (rounded when digits are dropped).
base::Result<Decimal> DecimalRescale(Decimal d, int64_t to);

// Text such as "-12.50": an optional sign, ASCII digits, at most one point,
// at most 18 digits after it.
base::Result<Decimal> DecimalParse(std::string_view text);
// Plain text with every digit of the scale: (5, 2) is "0.05".
std::string DecimalRender(Decimal d);
// -1, 0 or 1, exact for any two values (1.5 and 1.50 compare equal).
int DecimalCompare(Decimal a, Decimal b);
// The nearest float: units / 10^scale in one floating division.
double DecimalToNumber(Decimal d);

// The sources of decimal.new. scale, when given, must be 0..18 and the
// result is rescaled to it; a float needs it.
base::Result<Decimal> DecimalFromInteger(int64_t n, std::optional<int64_t> scale);
base::Result<Decimal> DecimalFromFloat(double x, std::optional<int64_t> scale);
base::Result<Decimal> DecimalFromText(std::string_view text, std::optional<int64_t> scale);
// A {units, scale} table already read as integers.
base::Result<Decimal> DecimalFromFields(int64_t units, int64_t field_scale, std::optional<int64_t> scale);

base::Result<Decimal> DecimalAdd(Decimal a, Decimal b);
base::Result<Decimal> DecimalSub(Decimal a, Decimal b);
base::Result<Decimal> DecimalMul(Decimal a, Decimal b);
base::Result<Decimal> DecimalDiv(Decimal a, Decimal b, int64_t scale);
base::Result<Decimal> DecimalNeg(Decimal a);
base::Result<Decimal> DecimalAbs(Decimal a);

struct DecimalFormatOptions {
  std::optional<int64_t> scale;  // rescales first
  std::string symbol;
  std::string thousands_sep = ",";
  std::string decimal_sep = ".";
  bool grouping = true;
};
// Grouped text with symbol and separators: -1234.5 with "$" is "-$1,234.5".
// The exact length is checked against string_bytes before it is built.
base::Result<std::string> DecimalFormat(Decimal d, const DecimalFormatOptions& options, int64_t string_bytes,
                                        Meter* meter = nullptr);

}  // namespace lua::lib
