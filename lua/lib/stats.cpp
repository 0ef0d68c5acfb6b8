/*
 * Computes one named statistic over a list of numbers and keeps the input untouched. An empty list
 * is settled first, then one pass builds a float sum and an exact integer sum, and the name picks
 * the branch that uses them. Statistics that select an element compare values as doubles but
 * return the element itself, so its kind survives. The order-based ones work on a sorted copy,
 * whose cost goes to the meter before the copy is made.
 */
#include "lua/lib/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace lua::lib {
namespace {

// Ascending by value; a NaN sorts after every number so the order stays a
// strict weak ordering.
bool SortLess(const StatNumber& a, const StatNumber& b) {
  const double x = a.AsDouble();
  const double y = b.AsDouble();
  // A NaN is not less than another NaN either, so all NaNs are equivalent and keep their input
  // order.
  if (std::isnan(x)) return false;
  if (std::isnan(y)) return true;
  return x < y;
}

base::Result<std::vector<StatNumber>> Sorted(std::span<const StatNumber> values, Meter* meter) {
  const auto n = static_cast<uint64_t>(values.size());
  // Needs n of at least 1, since n - 1 is unsigned; Statistic returns earlier for an empty list.
  // For n = 5, bit_width(4) is 3, so rounds is 4 and the charge is 20.
  const int64_t rounds = 1 + static_cast<int64_t>(std::bit_width(n - 1));
  if (auto st = Charge(meter, static_cast<int64_t>(n) * rounds); !st) return std::unexpected(st.error());
  std::vector<StatNumber> copy(values.begin(), values.end());
  // Stability decides which kind a median has: {2.0, 2, 1} sorts to {1, 2.0, 2}, so the float is
  // returned.
  std::stable_sort(copy.begin(), copy.end(), SortLess);
  return copy;
}

// Counts first, then rescans in input order, so the result is an original element (a -0.0 stays
// -0.0). Higher count wins, then smaller value, then earlier position. The list must not be empty,
// or best would still be null at the end.
StatNumber Mode(std::span<const StatNumber> values) {
  // Exact-value keys: kind and payload, with -0.0 folded into 0.0.
  auto key = [](const StatNumber& v) {
    // The leading 0 or 1 keeps integer 1 and float 1.0 as separate entries, so their counts are
    // not added together.
    if (v.is_integer) return std::pair<int, uint64_t>{0, static_cast<uint64_t>(v.integer)};
    const double d = v.number == 0 ? 0.0 : v.number;
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return std::pair<int, uint64_t>{1, bits};
  };
  std::map<std::pair<int, uint64_t>, int64_t> counts;
  for (const StatNumber& v : values) {
    if (!v.is_integer && std::isnan(v.number)) continue;
    ++counts[key(v)];
  }
  const StatNumber* best = nullptr;
  int64_t best_count = 0;
  for (const StatNumber& v : values) {
    const int64_t count = (!v.is_integer && std::isnan(v.number)) ? 1 : counts[key(v)];
    // The first element has a count of at least 1, so it sets best before the tie test
    // dereferences it. Comparisons with NaN are false, so a NaN neither wins a tie nor loses one.
    if (count > best_count || (count == best_count && v.AsDouble() < best->AsDouble())) {
      best = &v;
      best_count = count;
    }
  }
  return *best;
}

}  // namespace

base::Result<StatNumber> Statistic(std::string_view name, std::span<const StatNumber> values, bool sample, double p,
                                   Meter* meter) {
  const size_t n = values.size();
  if (n == 0) {
    if (name == "sum") return StatNumber::Integer(0);
    return FailArgument("statistics require a non-empty array");
  }

  double float_sum = 0;
  int64_t integer_sum = 0;
  bool integer_exact = true;
  for (const StatNumber& v : values) {
    float_sum += v.AsDouble();
    // Once a float or an overflow is seen, integer adding stops for good: INT64_MAX, 1, -5 gives a
    // float although the true total would fit.
    if (integer_exact && (!v.is_integer || __builtin_add_overflow(integer_sum, v.integer, &integer_sum))) {
      integer_exact = false;
    }
  }
  const double mean = float_sum / static_cast<double>(n);

  if (name == "sum") return integer_exact ? StatNumber::Integer(integer_sum) : StatNumber::Float(float_sum);
  if (name == "mean") return StatNumber::Float(mean);
  if (name == "min" || name == "max" || name == "range") {
    size_t lo = 0;
    size_t hi = 0;
    // Strict comparisons keep the earliest of equal values. A NaN in first place is never
    // replaced, while a later NaN is never picked.
    for (size_t i = 1; i < n; ++i) {
      if (values[i].AsDouble() < values[lo].AsDouble()) lo = i;
      if (values[i].AsDouble() > values[hi].AsDouble()) hi = i;
    }
    if (name == "min") return values[lo];
    if (name == "max") return values[hi];
    return StatNumber::Float(values[hi].AsDouble() - values[lo].AsDouble());
  }
  if (name == "mode") return Mode(values);
  if (name == "variance" || name == "stddev") {
    // For {1, 2, 3, 4} the squares add up to 5, giving 5 / 4 = 1.25, or 5 / 3 for a sample.
    const size_t divisor = sample ? n - 1 : n;
    if (divisor == 0) return FailArgument("sample statistics require two values");
    double squares = 0;
    for (const StatNumber& v : values) {
      const double d = v.AsDouble() - mean;
      squares += d * d;
    }
    const double variance = squares / static_cast<double>(divisor);
    return StatNumber::Float(name == "variance" ? variance : std::sqrt(variance));
  }
  if (name == "median" || name == "percentile") {
    auto sorted = Sorted(values, meter);
    if (!sorted) return std::unexpected(sorted.error());
    const std::vector<StatNumber>& a = *sorted;
    if (name == "median") {
      const size_t k = n / 2;
      if (n % 2 == 1) return a[k];
      return StatNumber::Float((a[k - 1].AsDouble() + a[k].AsDouble()) * 0.5);
    }
    // NaN needs its own test because both range comparisons are false for it.
    if (std::isnan(p) || p < 0 || p > 100) return FailArgument("percentile must be in 0\u2013100");
    // r is a fractional index into the sorted copy. For {10, 20} and p = 25, r is 0.25 and the
    // result is 10 + 10 * 0.25 = 12.5.
    const double r = p / 100 * static_cast<double>(n - 1);
    const auto i = static_cast<size_t>(std::trunc(r));
    // At p = 100, or with one element, i is the last index and there is no upper neighbour to
    // read.
    if (i + 1 < n) {
      const double ai = a[i].AsDouble();
      return StatNumber::Float(ai + (a[i + 1].AsDouble() - ai) * (r - static_cast<double>(i)));
    }
    return StatNumber::Float(a[i].AsDouble());
  }
  return FailArgument("unknown statistic");
}

}  // namespace lua::lib
