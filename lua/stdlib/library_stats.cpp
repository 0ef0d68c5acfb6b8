// The stats module over arrays of numbers.
#include "lua/lib/stats.h"
#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"

namespace lua {
namespace {

using namespace frame;

// The elements 1..n, each read raw and checked; the working copy is paid
// for in scratch memory before it is made.
base::Result<std::vector<lib::StatNumber>> ReadNumbers(Execution& ex, const Value& t) {
  auto n = ex.Length(t);
  if (!n) return std::unexpected(n.error());
  // Dividing first keeps the multiplication below from overflowing. A length this large could
  // never be paid for, so it reports the same error as running out of memory.
  if (*n > INT64_MAX / lib::kStatsBytesPerElement) {
    return std::unexpected(ex.Failure(kind::MemoryLimitExceeded, "modeled memory limit exceeded"));
  }
  if (auto st = ex.ReserveScratch(*n * lib::kStatsBytesPerElement); !st) return std::unexpected(st.error());
  std::vector<lib::StatNumber> values;
  values.reserve(static_cast<size_t>(*n));
  for (int64_t i = 1; i <= *n; ++i) {
    // Each element costs one unit, charged before it is read, so a long array can use up the
    // budget partway through the copy.
    if (auto st = ex.Charge(1); !st) return std::unexpected(st.error());
    auto v = ex.Index(t, Value::Integer(i));
    if (!v) return std::unexpected(v.error());
    // The kind of each element is kept, because it decides the kind of the result: {1, 2, 3} sums
    // to 6 and {1, 2.0} to 3.0.
    if (v->IsInteger()) {
      values.push_back(lib::StatNumber::Integer(v->AsInteger()));
    } else if (v->IsNumber()) {
      values.push_back(lib::StatNumber::Float(v->AsNumber()));
    } else {
      return std::unexpected(ex.Failure(kind::TypeMismatch, "statistics require numeric array elements"));
    }
  }
  return values;
}

enum class Extra { None, Sample, Percent };

// The extra value decides both the parameter list and what the callback reads, so the two must
// change together.
Binding Statistic(std::string name, Extra extra) {
  std::vector<Param> params{TableArg()};
  if (extra == Extra::Sample) params.push_back(Optional(BooleanArg()));
  if (extra == Extra::Percent) params.push_back(NumberArg());
  return Native("stats." + name, std::move(params),
                [name, extra](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                  auto values = ReadNumbers(ex, a[0]);
                  if (!values) return std::unexpected(values.error());
                  // The test on extra comes first because the plain statistics declare no second
                  // parameter to read. An omitted flag is nil and counts as false: the variance of
                  // {1, 2, 3, 4} is 5/4, and with true it is 5/3.
                  const bool sample = extra == Extra::Sample && a[1].IsBoolean() && a[1].AsBoolean();
                  const double p = extra == Extra::Percent ? a[1].ToDouble() : 0;
                  ExecutionMeter meter(ex);
                  auto r = lib::Statistic(name, *values, sample, p, &meter);
                  if (!r) return Raise(ex, r.error());
                  // The library chooses the kind: the median of {3, 1, 2} is the element 2, that
                  // of {1, 3} the average 2.0.
                  return One(r->is_integer ? Value::Integer(r->integer) : Value::Number(r->number));
                });
}

}  // namespace

std::vector<Binding> StatsLibrary() {
  std::vector<Binding> out;
  for (const char* name : {"sum", "mean", "min", "max", "range", "median", "mode"}) {
    out.push_back(Statistic(name, Extra::None));
  }
  out.push_back(Statistic("variance", Extra::Sample));
  out.push_back(Statistic("stddev", Extra::Sample));
  out.push_back(Statistic("percentile", Extra::Percent));
  return out;
}

}  // namespace lua
