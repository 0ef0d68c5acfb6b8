/*
 * Does fixed-point arithmetic on a 64-bit unit count paired with a power-of-ten scale. Addition
 * and subtraction first bring both operands to one scale, while multiplication, division and
 * comparison work directly on 128-bit intermediates. Dropped digits go through one shared rounding
 * step, and wide results are range-checked before they are narrowed. The power table is indexed
 * straight from the scales, so the arithmetic relies on operands whose scales already lie in 0 to
 * 18; the functions that create values from outside input enforce that.
 */
#include "lua/lib/decimal.h"

#include <cmath>

#include "lua/lib/encoding.h"

namespace lua::lib {
namespace {

using int128 = __int128;
using uint128 = unsigned __int128;

// kPowers[n] is 10^n. 10^18 is the largest power of ten that fits int64_t, so the table ends
// exactly at the largest scale.
constexpr int64_t kPowers[] = {1LL,
                               10LL,
                               100LL,
                               1'000LL,
                               10'000LL,
                               100'000LL,
                               1'000'000LL,
                               10'000'000LL,
                               100'000'000LL,
                               1'000'000'000LL,
                               10'000'000'000LL,
                               100'000'000'000LL,
                               1'000'000'000'000LL,
                               10'000'000'000'000LL,
                               100'000'000'000'000LL,
                               1'000'000'000'000'000LL,
                               10'000'000'000'000'000LL,
                               100'000'000'000'000'000LL,
                               1'000'000'000'000'000'000LL};

std::unexpected<base::Error> Overflow() { return Fail(failure::ArithmeticOverflow, "decimal arithmetic overflowed"); }

bool Fits64(int128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

// Rounded division in 128 bits; callers check that the result fits.
int128 RoundedDivide(int128 a, int128 b) {
  const int128 q = a / b;
  // Division truncates towards zero and the remainder takes the sign of a: 100 / -8 gives q = -12
  // and r = 4.
  const int128 r = a % b;
  if (r == 0) return q;
  // Doubling the remainder compares it with half of b without halving an odd divisor. With r = 4
  // and b = -8, 8 is not below 8, so the tie moves away from zero to -13.
  const uint128 twice_r = static_cast<uint128>(r < 0 ? -r : r) * 2;
  const uint128 magnitude_b = b < 0 ? static_cast<uint128>(0) - static_cast<uint128>(b) : static_cast<uint128>(b);
  if (twice_r < magnitude_b) return q;
  // The direction comes from the operands' signs because q may be 0 and carry none: -1 / 2 has q =
  // 0 and must become -1.
  return (a < 0) == (b < 0) ? q + 1 : q - 1;
}

// Narrows only after the range check. The scale is stored as given, so the caller must already
// have it in range.
base::Result<Decimal> Checked(int128 units, int64_t scale) {
  if (!Fits64(units)) return Overflow();
  return Decimal{static_cast<int64_t>(units), scale};
}

base::Result<Decimal> FinishNew(Decimal d, std::optional<int64_t> scale) {
  if (!scale) return d;
  // Checked ahead of the rescale, which does not validate its target: going from scale 0 to -1
  // would otherwise produce a Decimal whose scale lies outside the power table.
  if (auto st = DecimalCheckScale(*scale); !st) return std::unexpected(st.error());
  return DecimalRescale(d, *scale);
}

// Both operands at the larger scale.
base::Result<std::pair<Decimal, Decimal>> Aligned(Decimal a, Decimal b) {
  // Taking the larger scale means neither operand loses digits. If scaling up does not fit 64
  // bits, the operation ends here, before any sum is formed.
  const int64_t scale = std::max(a.scale, b.scale);
  auto x = DecimalRescale(a, scale);
  if (!x) return std::unexpected(x.error());
  auto y = DecimalRescale(b, scale);
  if (!y) return std::unexpected(y.error());
  return std::pair{*x, *y};
}

}  // namespace

base::Status DecimalCheckScale(int64_t scale) {
  if (scale < 0 || scale > kDecimalMaxScale) return FailArgument("decimal scale must be in 0\u201318");
  return {};
}

base::Result<int64_t> DecimalRounded(int64_t a, int64_t b) {
  if (b == 0) return Fail(failure::DivisionByZero, "decimal division by zero");
  // Widening matters for INT64_MIN / -1: the quotient 2^63 is formed in 128 bits and then refused,
  // where a 64-bit division would overflow.
  const int128 q = RoundedDivide(a, b);
  if (!Fits64(q)) return Overflow();
  return static_cast<int64_t>(q);
}

base::Result<Decimal> DecimalRescale(Decimal d, int64_t to) {
  if (to == d.scale) return d;
  const int64_t step = to > d.scale ? to - d.scale : d.scale - to;
  // Keeps step within the power table for the two lookups below.
  if (step > kDecimalMaxScale) return Overflow();
  // Scaling up is exact: 1.5 as (15,1) taken to scale 3 is 15 * 100 = 1500. The product stays
  // below 2^127 even for the largest units and step.
  if (to > d.scale) return Checked(static_cast<int128>(d.units) * kPowers[step], to);
  // Scaling down divides and rounds: 1.25 as (125,2) taken to scale 1 is 125 / 10, giving 13. A
  // rounded 64-bit quotient by 10 or more always fits.
  auto units = DecimalRounded(d.units, kPowers[step]);
  if (!units) return std::unexpected(units.error());
  return Decimal{*units, to};
}

base::Result<Decimal> DecimalParse(std::string_view text) {
  auto invalid = [] { return FailArgument("invalid decimal text"); };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  bool overflowed = false;
  int digits = 0;
  int64_t scale = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (point) return invalid();
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return invalid();
    ++digits;
    if (point) ++scale;
    // Leaves room for value * 10 + 9 in 64 unsigned bits. The loop goes on after an overflow, so a
    // bad character later in the text is still reported as invalid text, not as overflow.
    if (value > (UINT64_MAX - 9) / 10) {
      overflowed = true;
    } else {
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  // One digit on either side of the point is enough, so "1." and ".5" pass, while "", "-" and "."
  // have none.
  if (digits == 0 || scale > kDecimalMaxScale) return invalid();
  // The magnitude of the smallest units, 2^63, is accepted after a "-" so
  // that every rendered Decimal parses back.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  if (overflowed || value > limit) return Overflow();
  // Negating in unsigned arithmetic lets a value of 2^63 convert to INT64_MIN without signed
  // overflow.
  const int64_t units = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return Decimal{units, scale};
}

std::string DecimalRender(Decimal d) {
  // The unsigned negation also covers INT64_MIN, whose magnitude does not fit int64_t.
  const uint64_t magnitude = d.units < 0 ? 0 - static_cast<uint64_t>(d.units) : static_cast<uint64_t>(d.units);
  std::string digits = std::to_string(magnitude);
  if (d.scale > 0) {
    // One digit more than the scale keeps a digit before the point: (5,2) is padded from "5" to
    // "005" and becomes "0.05".
    const auto want = static_cast<size_t>(d.scale) + 1;
    if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
    const size_t point = digits.size() - static_cast<size_t>(d.scale);
    digits = digits.substr(0, point) + "." + digits.substr(point);
  }
  if (d.units < 0) digits = "-" + digits;
  return digits;
}

int DecimalCompare(Decimal a, Decimal b) {
  const int64_t scale = std::max(a.scale, b.scale);
  // One of the two factors is 10^0 and the other at most 10^18, so both products fit 128 bits.
  // Comparison therefore cannot fail, unlike aligning the operands in 64 bits.
  const int128 x = static_cast<int128>(a.units) * kPowers[scale - a.scale];
  const int128 y = static_cast<int128>(b.units) * kPowers[scale - b.scale];
  return x < y ? -1 : x > y ? 1 : 0;
}

double DecimalToNumber(Decimal d) {
  // Powers up to 10^18 are exact as doubles, but a unit count beyond 2^53 may be rounded by its
  // conversion.
  return static_cast<double>(d.units) / static_cast<double>(kPowers[d.scale]);
}

base::Result<Decimal> DecimalFromInteger(int64_t n, std::optional<int64_t> scale) { return FinishNew({n, 0}, scale); }

base::Result<Decimal> DecimalFromFloat(double x, std::optional<int64_t> scale) {
  if (!scale) return FailArgument("decimal.new from a float requires a scale");
  if (auto st = DecimalCheckScale(*scale); !st) return std::unexpected(st.error());
  // The float product, rounded half away from zero: 1.005 at scale 2 is
  // 100.49999999999999 and gives 1.00.
  const double product = std::round(static_cast<double>(kPowers[*scale]) * x);
  // Must come before the cast, since converting an out-of-range double to an integer is undefined.
  // -2^63 is representable and allowed; 2^63 is the first double past INT64_MAX, so that bound is
  // exclusive. NaN fails both comparisons and needs its own test.
  if (std::isnan(product) || product < -9223372036854775808.0 || product >= 9223372036854775808.0) return Overflow();
  return Decimal{static_cast<int64_t>(product), *scale};
}

base::Result<Decimal> DecimalFromText(std::string_view text, std::optional<int64_t> scale) {
  auto d = DecimalParse(text);
  if (!d) return std::unexpected(d.error());
  return FinishNew(*d, scale);
}

base::Result<Decimal> DecimalFromFields(int64_t units, int64_t field_scale, std::optional<int64_t> scale) {
  // Checked even when no target scale is given, because later operations index the power table
  // with it.
  if (auto st = DecimalCheckScale(field_scale); !st) return std::unexpected(st.error());
  return FinishNew({units, field_scale}, scale);
}

base::Result<Decimal> DecimalAdd(Decimal a, Decimal b) {
  auto ab = Aligned(a, b);
  if (!ab) return std::unexpected(ab.error());
  return Checked(static_cast<int128>(ab->first.units) + ab->second.units, ab->first.scale);
}

base::Result<Decimal> DecimalSub(Decimal a, Decimal b) {
  auto ab = Aligned(a, b);
  if (!ab) return std::unexpected(ab.error());
  return Checked(static_cast<int128>(ab->first.units) - ab->second.units, ab->first.scale);
}

base::Result<Decimal> DecimalMul(Decimal a, Decimal b) {
  int128 product = static_cast<int128>(a.units) * b.units;
  // Scales add up: (15,1) times (2,0) is (30,1). Past 18 the surplus digits are rounded off: units
  // 1 and 15 at scales 9 and 10 give 15 at scale 19, which becomes 2 at scale 18.
  int64_t scale = a.scale + b.scale;
  if (scale > kDecimalMaxScale) {
    product = RoundedDivide(product, kPowers[scale - kDecimalMaxScale]);
    scale = kDecimalMaxScale;
  }
  return Checked(product, scale);
}

base::Result<Decimal> DecimalDiv(Decimal a, Decimal b, int64_t scale) {
  if (auto st = DecimalCheckScale(scale); !st) return std::unexpected(st.error());
  if (b.units == 0) return Fail(failure::DivisionByZero, "decimal division by zero");
  // The sum is an index into the power table just below, so a larger one is reported as overflow.
  if (b.scale + scale > kDecimalMaxScale) return Overflow();
  // Moves both scales into the integers: the quotient's units are a * 10^(b.scale + scale) over b
  // * 10^a.scale. For 1 / 3 at scale 4 that is 10000 / 3, giving 3333.
  const int128 numerator = static_cast<int128>(a.units) * kPowers[b.scale + scale];
  const int128 denominator = static_cast<int128>(b.units) * kPowers[a.scale];
  return Checked(RoundedDivide(numerator, denominator), scale);
}

base::Result<Decimal> DecimalNeg(Decimal a) {
  // INT64_MIN has no positive counterpart in 64 bits, so it must be caught before the negation.
  if (a.units == INT64_MIN) return Overflow();
  return Decimal{-a.units, a.scale};
}

base::Result<Decimal> DecimalAbs(Decimal a) {
  if (a.units == INT64_MIN) return Overflow();
  return Decimal{a.units < 0 ? -a.units : a.units, a.scale};
}

base::Result<std::string> DecimalFormat(Decimal d, const DecimalFormatOptions& options, int64_t string_bytes,
                                        Meter* meter) {
  if (options.scale) {
    if (auto st = DecimalCheckScale(*options.scale); !st) return std::unexpected(st.error());
    auto rescaled = DecimalRescale(d, *options.scale);
    if (!rescaled) return std::unexpected(rescaled.error());
    d = *rescaled;
  }
  // Works on the rendered text, which already holds the sign, padding and point; what follows only
  // cuts it up. Without a point, find returns npos and the whole body becomes the integer part.
  const std::string plain = DecimalRender(d);
  const bool negative = plain[0] == '-';
  const std::string_view body = std::string_view(plain).substr(negative ? 1 : 0);
  const size_t point = body.find('.');
  const std::string_view whole = body.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : body.substr(point + 1);

  // Rounds up to count groups: 7 digits give (7 + 2) / 3 = 3 groups and so 2 separators.
  const size_t groups = options.grouping ? (whole.size() + 2) / 3 : 1;
  size_t length = (negative ? 1 : 0) + options.symbol.size() + whole.size() +
                  (groups - 1) * options.thousands_sep.size();
  if (d.scale > 0) length += options.decimal_sep.size() + fraction.size();
  if (auto st = LibraryOutputSize(static_cast<int64_t>(length), string_bytes, meter); !st) {
    return std::unexpected(st.error());
  }

  std::string out;
  out.reserve(length);
  if (negative) out.push_back('-');
  out.append(options.symbol);
  if (options.grouping) {
    // The first group takes what the full groups leave, 1 to 3 digits: 1234567 has lead 7 - 6 = 1,
    // then "234" and "567".
    const size_t lead = whole.size() - (groups - 1) * 3;
    out.append(whole.substr(0, lead));
    for (size_t at = lead; at < whole.size(); at += 3) out.append(options.thousands_sep).append(whole.substr(at, 3));
  } else {
    out.append(whole);
  }
  if (d.scale > 0) out.append(options.decimal_sep).append(fraction);
  return out;
}

}  // namespace lua::lib
