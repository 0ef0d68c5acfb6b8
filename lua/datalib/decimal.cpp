// decimal: exact fixed-point values as frozen tables tagged "Decimal", with
// the arithmetic of the decimal core and an operator set for + - * unary -,
// comparisons and tostring.
#include <cmath>
#include <map>

#include "lua/datalib/datalib.h"
#include "lua/datalib/support.h"
#include "lua/embed/contract.h"
#include "lua/embed/descriptor.h"
#include "lua/lib/decimal.h"

namespace lua {
namespace {

using datalib::Fail;
using datalib::Raise;
using lib::Decimal;

// This one spelling ties the pieces together: Make stamps it on results, Read compares it, and
// DecimalLibrary registers the named type and the operators under it.
constexpr std::string_view kTag = "Decimal";

// Turns the core's refusal of a scale into an error raised in the run; success is an empty status.
// Read uses it for stored scales, decimal.rescale for the requested one.
base::Status CheckScale(Execution& ex, int64_t scale) {
  if (auto st = lib::DecimalCheckScale(scale); !st) return Raise(ex, st.error());
  return {};
}

// A {units, scale} table; strict reading also wants the "Decimal" tag.
base::Result<Decimal> Read(Execution& ex, const Value& v, bool strict) {
  // The table test comes first because nominal can be read only through AsTable. With strict false
  // the tag is not looked at, so a plain table with the two fields passes as well.
  if (!v.IsTable() || (strict && v.AsTable()->nominal != kTag)) {
    return Fail(ex, kind::InvalidArgument, "expected a decimal built with decimal.new");
  }
  auto units = datalib::Field(ex, v, "units");
  if (!units) return std::unexpected(units.error());
  auto scale = datalib::Field(ex, v, "scale");
  if (!scale) return std::unexpected(scale.error());
  // Both kinds are settled before AsInteger is called on either field. A float field is refused
  // here, not rounded.
  if (!units->IsInteger() || !scale->IsInteger()) return Fail(ex, kind::InvalidArgument, "invalid decimal fields");
  // Tagged tables go through this check too, so no Decimal leaves Read with a scale the core
  // refuses.
  if (auto st = CheckScale(ex, scale->AsInteger()); !st) return std::unexpected(st.error());
  return Decimal{units->AsInteger(), scale->AsInteger()};
}

// Takes the core's result still unopened, so callers can wrap a core call directly: a failure is
// raised in the run, and a value becomes a new tagged table.
base::Result<ValueVec> Make(Execution& ex, const base::Result<Decimal>& d) {
  if (!d) return Raise(ex, d.error());
  auto t = datalib::TaggedTable(ex, kTag);
  if (!t) return std::unexpected(t.error());
  // The first pair spells out its type because the bare braces of the second give the compiler
  // nothing to deduce from.
  for (auto [name, n] : {std::pair<std::string_view, int64_t>{"units", d->units}, {"scale", d->scale}}) {
    auto key = ex.String(name);
    if (!key) return std::unexpected(key.error());
    if (auto st = ex.Set(*t, *key, Value::Integer(n)); !st) return std::unexpected(st.error());
  }
  // Frozen last, after both fields are stored, so a failure part way returns an error and never a
  // half-filled decimal.
  t->AsTable()->frozen = true;
  return datalib::One(std::move(*t));
}

// Picks the core conversion by the kind of the source and hands over the requested scale. Both
// args[0] and args[1] are read without a size check, so the caller must supply both slots even
// when the scale was left out.
base::Result<ValueVec> New(Execution& ex, std::span<const Value> args) {
  std::optional<int64_t> scale;
  // Anything but an integer leaves the scale empty, and the core then receives no requested scale.
  if (args[1].IsInteger()) scale = args[1].AsInteger();
  const Value& source = args[0];
  switch (source.kind()) {
    case Kind::Integer: return Make(ex, lib::DecimalFromInteger(source.AsInteger(), scale));
    case Kind::Number: return Make(ex, lib::DecimalFromFloat(source.AsNumber(), scale));
    case Kind::String: return Make(ex, lib::DecimalFromText(source.Text(), scale));
    case Kind::Table: {
      // Read leniently, so {units = 1250, scale = 2} without a tag gives Decimal{1250, 2}. Those
      // two numbers and the requested scale then go to DecimalFromFields.
      auto d = Read(ex, source, false);
      if (!d) return std::unexpected(d.error());
      return Make(ex, lib::DecimalFromFields(d->units, d->scale, scale));
    }
    default: return Fail(ex, kind::InvalidArgument, "invalid decimal source");
  }
}

// A body over n strictly read decimals, read first to last.
template <size_t N, class Body>
NativeFunction Over(Body body) {
  // The body is captured by copy because the returned function outlives this call. It also
  // receives the raw arguments, which is how division, rescale and format reach their extra
  // parameter.
  return [body](Execution& ex, std::span<const Value> args) -> base::Result<ValueVec> {
    std::array<Decimal, N> d;
    // Stops at the first operand that fails, so with two bad operands the error is about the left
    // one and the body does not run.
    for (size_t i = 0; i < N; ++i) {
      auto r = Read(ex, args[i], true);
      if (!r) return std::unexpected(r.error());
      d[i] = *r;
    }
    return body(ex, d, args);
  };
}

using Two = std::array<Decimal, 2>;
using OneDecimal = std::array<Decimal, 1>;

// Fits core functions that take exactly two decimals. Division also needs a scale from the
// arguments, so it has its own body below.
NativeFunction Arithmetic(base::Result<Decimal> (*op)(Decimal, Decimal)) {
  return Over<2>([op](Execution& ex, const Two& d, std::span<const Value>) { return Make(ex, op(d[0], d[1])); });
}

// The predicate sees only the number from DecimalCompare, judged against zero. A result of -1
// makes lt and lte true and eq false; 0 makes lte and eq true and lt false.
NativeFunction Comparison(bool (*holds)(int)) {
  return Over<2>([holds](Execution&, const Two& d, std::span<const Value>) -> base::Result<ValueVec> {
    return datalib::One(Value::Boolean(holds(lib::DecimalCompare(d[0], d[1]))));
  });
}

base::Result<ValueVec> Format(Execution& ex, const OneDecimal& d, std::span<const Value> args) {
  lib::DecimalFormatOptions options;
  const Value& opts = args[1];
  if (opts.IsTable()) {
    auto scale = datalib::Field(ex, opts, "scale");
    if (!scale) return std::unexpected(scale.error());
    // Only an integer scale rescales; any other value (a float included) is ignored.
    if (scale->IsInteger()) options.scale = scale->AsInteger();
    // Each pair holds a pointer into options, so one loop fills three fields. A value that is not
    // a string leaves the field at its default.
    for (auto [name, target] : {std::pair<std::string_view, std::string*>{"symbol", &options.symbol},
                                {"thousands_sep", &options.thousands_sep},
                                {"decimal_sep", &options.decimal_sep}}) {
      auto f = datalib::Field(ex, opts, name);
      if (!f) return std::unexpected(f.error());
      if (f->IsString()) *target = std::string(f->Text());
    }
    auto grouping = datalib::Field(ex, opts, "grouping");
    if (!grouping) return std::unexpected(grouping.error());
    // Only an explicit false turns grouping off; nil, 0 or a string leaves it on. Without an
    // options table this line is skipped and the default of DecimalFormatOptions stands.
    options.grouping = !(grouping->IsBoolean() && !grouping->AsBoolean());
  }
  datalib::RunMeter meter(ex);
  return datalib::TextResult(ex, lib::DecimalFormat(d[0], options, ex.limits().StringBytes, &meter));
}

}  // namespace

std::vector<Binding> DecimalLibrary() {
  // Decimal parameters are checked only for being tables; the bodies look
  // for the nominal mark themselves.
  const DescriptorPtr definition = types::Record({{"units", types::Integer()}, {"scale", types::Integer()}});
  const DescriptorPtr dec = types::Named(std::string(kTag), definition);
  const DescriptorPtr scale = types::Integer();
  const DescriptorPtr boolean = types::Boolean();
  std::vector<Binding> out;
  out.push_back(RawNamedType(std::string(kTag), definition));
  out.push_back(RawFunction("decimal.new", {types::Any(), types::Optional(scale)}, dec, New));
  out.push_back(RawFunction("decimal.add", {dec, dec}, dec, Arithmetic(lib::DecimalAdd)));
  out.push_back(RawFunction("decimal.sub", {dec, dec}, dec, Arithmetic(lib::DecimalSub)));
  out.push_back(RawFunction("decimal.mul", {dec, dec}, dec, Arithmetic(lib::DecimalMul)));
  // The scale parameter is declared as a required integer, which is why the body reads args[2]
  // without testing its kind.
  out.push_back(RawFunction("decimal.div", {dec, dec, scale}, dec,
                            Over<2>([](Execution& ex, const Two& d, std::span<const Value> args) {
                              return Make(ex, lib::DecimalDiv(d[0], d[1], args[2].AsInteger()));
                            })));
  out.push_back(
      RawFunction("decimal.neg", {dec}, dec, Over<1>([](Execution& ex, const OneDecimal& d, std::span<const Value>) {
                    return Make(ex, lib::DecimalNeg(d[0]));
                  })));
  out.push_back(
      RawFunction("decimal.abs", {dec}, dec, Over<1>([](Execution& ex, const OneDecimal& d, std::span<const Value>) {
                    return Make(ex, lib::DecimalAbs(d[0]));
                  })));
  out.push_back(RawFunction(
      "decimal.rescale", {dec, scale}, dec,
      Over<1>([](Execution& ex, const OneDecimal& d, std::span<const Value> args) -> base::Result<ValueVec> {
        // Read has checked only the decimal's own scale; the target scale comes straight from the
        // script, so it is checked before rescaling.
        if (auto st = CheckScale(ex, args[1].AsInteger()); !st) return std::unexpected(st.error());
        return Make(ex, lib::DecimalRescale(d[0], args[1].AsInteger()));
      })));
  out.push_back(RawFunction("decimal.compare", {dec, dec}, types::Integer(),
                            Over<2>([](Execution&, const Two& d, std::span<const Value>) -> base::Result<ValueVec> {
                              return datalib::One(Value::Integer(lib::DecimalCompare(d[0], d[1])));
                            })));
  // Comparison takes a plain function pointer, so these lambdas must stay without captures to
  // convert to one.
  out.push_back(RawFunction("decimal.eq", {dec, dec}, boolean, Comparison([](int c) { return c == 0; })));
  out.push_back(RawFunction("decimal.lt", {dec, dec}, boolean, Comparison([](int c) { return c < 0; })));
  out.push_back(RawFunction("decimal.lte", {dec, dec}, boolean, Comparison([](int c) { return c <= 0; })));
  out.push_back(RawFunction("decimal.tostring", {dec}, types::String(),
                            Over<1>([](Execution& ex, const OneDecimal& d, std::span<const Value>) {
                              return datalib::TextResult(ex, lib::DecimalRender(d[0]));
                            })));
  out.push_back(
      RawFunction("decimal.tonumber", {dec}, types::Number(),
                  Over<1>([](Execution&, const OneDecimal& d, std::span<const Value>) -> base::Result<ValueVec> {
                    return datalib::One(Value::Number(lib::DecimalToNumber(d[0])));
                  })));
  out.push_back(RawFunction("decimal.format", {dec, types::Optional(types::Map(types::String(), types::Any()))},
                            types::String(), Over<1>(Format)));

  // Operators reuse the bindings already in the list, so this must run after the functions above
  // are added. Division has no entry.
  std::map<std::string, Binding> ops;
  for (auto [op, fn] : std::initializer_list<std::pair<const char*, const char*>>{
           {"add", "decimal.add"}, {"sub", "decimal.sub"}, {"mul", "decimal.mul"}, {"unm", "decimal.neg"},
           {"eq", "decimal.eq"}, {"lt", "decimal.lt"}, {"le", "decimal.lte"}, {"tostring", "decimal.tostring"}}) {
    for (const Binding& b : out) {
      // Stores a copy of the binding, so operator and named function share one behaviour: "le"
      // runs decimal.lte and "unm" runs decimal.neg. A name that matches nothing in the list would
      // drop its operator without an error.
      if (b.name == fn) ops.emplace(op, b);
    }
  }
  // Makes a decimal from a plain integer with no requested scale, the same core call New makes
  // when its scale is left out.
  Binding lift = RawFunction("Decimal", {types::Integer()}, dec, [](Execution& ex, std::span<const Value> args) {
    return Make(ex, lib::DecimalFromInteger(args[0].AsInteger(), std::nullopt));
  });
  out.push_back(RawNominalOperators(std::string(kTag), std::move(ops), true, {std::move(lift)}));
  return out;
}

}  // namespace lua
