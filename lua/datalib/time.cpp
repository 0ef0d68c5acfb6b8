// time: instants (Time) and durations (Period) as frozen tables with hidden
// integer fields, whose methods are reached through one metatable per type
// and execution. The calendar and text work is the time core's.
#include <algorithm>
#include <map>

#include "lua/datalib/datalib.h"
#include "lua/datalib/support.h"
#include "lua/embed/contract.h"
#include "lua/embed/descriptor.h"
#include "lua/lib/time.h"

namespace lua {
namespace {

using datalib::Fail;
using datalib::Raise;
using lib::CivilTime;

using MethodMap = std::map<std::string, Binding>;

// These names must match the keys that AddTimeMethods puts in the method map, less their "Time."
// prefix: Maker::Metatable looks each one up with at(), which throws when the key is missing. A
// method that is in the map but not listed here is bound yet does not reach the metatable, so a
// new method needs an entry here, in Types() and in AddTimeMethods.
constexpr const char* kTimeMethods[] = {
    "epoch_millis", "offset", "add", "subtract", "diff", "before", "after", "equals",
    "year", "month", "day", "hour", "minute", "second", "start_of_minute", "start_of_hour",
    "start_of_day", "start_of_month", "start_of_year", "to_offset", "with", "format"};
// The same rule holds for the "Period." keys from AddPeriodMethods. "add" may appear in both lists
// because the type prefix keeps the two bindings apart.
constexpr const char* kPeriodMethods[] = {"millis", "add", "negate"};

// Run before a field is read, so that a number or nil passed where a table is needed ends as a
// type mismatch and not as a failed field lookup.
base::Status NeedTable(Execution& ex, const Value& v) {
  if (!v.IsTable()) return Fail(ex, kind::TypeMismatch, "attempt to index a non-table");
  return {};
}

// A hidden integer field of a Time or Period argument.
base::Result<int64_t> HiddenField(Execution& ex, const Value& v, std::string_view name) {
  if (auto st = NeedTable(ex, v); !st) return std::unexpected(st.error());
  auto f = datalib::Field(ex, v, name);
  if (!f) return std::unexpected(f.error());
  // A table that lacks the field ends here just like one that holds text or a float in it. This
  // integer test is the whole proof that a table is a Time or a Period.
  if (!f->IsInteger()) return Fail(ex, kind::InvalidArgument, "expected a time value");
  return f->AsInteger();
}

// A field of a spec table: its integer (integral floats count as integers),
// else the default.
base::Result<int64_t> SpecField(Execution& ex, const Value& spec, std::string_view name, int64_t fallback) {
  auto f = datalib::Field(ex, spec, name);
  if (!f) return std::unexpected(f.error());
  if (f->IsInteger()) return f->AsInteger();
  if (f->IsNumber()) {
    if (auto i = lib::TimeIntegralFloat(f->AsNumber())) return *i;
  }
  // Reached for nil, text, booleans and floats without an integer value alike: {day = 2.0} gives
  // 2, while {day = 2.5} and {day = "2"} both give the fallback, without an error.
  return fallback;
}

// The incoming c supplies the defaults, so the caller decides what an absent field means: "with"
// passes the fields of an existing Time, and {hour = 5} then changes the hour alone, while
// time.new passes a fresh CivilTime. The parameter is a copy, so the caller's value stays as it
// was.
base::Result<CivilTime> ApplySpec(Execution& ex, const Value& spec, CivilTime c) {
  if (auto st = NeedTable(ex, spec); !st) return std::unexpected(st.error());
  // Each pair ties a spec name to the address of a member of the local copy, so the loop can read
  // the default and write the result through one pointer.
  for (auto [name, field] : std::initializer_list<std::pair<std::string_view, int64_t*>>{
           {"year", &c.year}, {"month", &c.month}, {"day", &c.day}, {"hour", &c.hour}, {"minute", &c.minute},
           {"second", &c.second}, {"millis", &c.millis}, {"offset", &c.offset}}) {
    auto v = SpecField(ex, spec, name, *field);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  return c;
}

// Builds the tables for both types. It holds nothing that belongs to one execution: the metatables
// are kept among the execution's own globals, so the same Maker can serve several executions.
class Maker {
 public:
  explicit Maker(std::shared_ptr<const MethodMap> methods) : methods_(std::move(methods)) {}

  base::Result<ValueVec> Time(Execution& ex, int64_t epoch, int64_t offset) const {
    return Make(ex, "Time", {{"_epoch", epoch}, {"_offset", offset}});
  }
  // Takes the core's arithmetic result unopened, so that callers can pass TimeAdd straight in and
  // an overflow or range error is raised here, in one place, before a table is made.
  base::Result<ValueVec> Time(Execution& ex, const base::Result<int64_t>& epoch, int64_t offset) const {
    if (!epoch) return Raise(ex, epoch.error());
    return Time(ex, *epoch, offset);
  }
  base::Result<ValueVec> Period(Execution& ex, const base::Result<int64_t>& millis) const {
    if (!millis) return Raise(ex, millis.error());
    return Make(ex, "Period", {{"_millis", *millis}});
  }

 private:
  base::Result<Value> Metatable(Execution& ex, std::string_view type) const {
    // For Time the key is a zero byte followed by "Time.meta", which no Lua identifier can spell.
    // The byte comes from the count constructor because a C string that starts with a zero would
    // be read as empty.
    std::string key = std::string(1, '\0') + std::string(type) + ".meta";
    // The first value of a type pays for building the metatable; later ones in the same execution
    // share it.
    if (const Value* cached = ex.FindGlobal(key)) return *cached;
    auto methods = ex.NewTable();
    if (!methods) return methods;
    auto fill = [&](std::span<const char* const> names) -> base::Status {
      for (const char* name : names) {
        auto k = ex.String(name);
        if (!k) return std::unexpected(k.error());
        // Keys carry the type, as in "Time.add". The host function is made for this execution,
        // which is why the method table cannot be shared between executions although the bindings
        // are.
        const Binding& b = methods_->at(std::string(type) + "." + name);
        if (auto st = ex.Set(*methods, *k, MakeHostFunction(b, &ex)); !st) return st;
      }
      return {};
    };
    if (auto st = type == "Time" ? fill(kTimeMethods) : fill(kPeriodMethods); !st) return std::unexpected(st.error());
    // The flag is set only after the last write to the method table; the metatable and the values
    // in Make follow the same order.
    methods->AsTable()->frozen = true;
    auto meta = ex.NewTable();
    if (!meta) return meta;
    auto index = ex.String("__index");
    if (!index) return index;
    if (auto st = ex.Set(*meta, *index, *methods); !st) return std::unexpected(st.error());
    meta->AsTable()->frozen = true;
    // Stored as the last step, so a failure above leaves no half-filled metatable behind and the
    // next call starts again from the beginning.
    ex.SetGlobal(key, *meta);
    return meta;
  }

  // Turns the given pairs into a new table: an epoch of 1000 with offset 0 becomes {_epoch = 1000,
  // _offset = 0}. HiddenField reads these same names back, so a renamed field must change in both
  // places.
  base::Result<ValueVec> Make(Execution& ex, std::string_view type,
                              std::initializer_list<std::pair<std::string_view, int64_t>> fields) const {
    auto meta = Metatable(ex, type);
    if (!meta) return std::unexpected(meta.error());
    auto t = ex.NewTable();
    if (!t) return std::unexpected(t.error());
    for (auto [name, n] : fields) {
      auto k = ex.String(name);
      if (!k) return std::unexpected(k.error());
      if (auto st = ex.Set(*t, *k, Value::Integer(n)); !st) return std::unexpected(st.error());
    }
    if (auto st = ex.SetMetatable(*t, *meta); !st) return std::unexpected(st.error());
    // Must stay behind the field writes and SetMetatable. Since the result is frozen, methods such
    // as "add" and "with" hand back a new table instead of changing their argument.
    t->AsTable()->frozen = true;
    return datalib::One(std::move(*t));
  }

  std::shared_ptr<const MethodMap> methods_;
};

// The calendar fields are not stored in a Time; they are worked out from the epoch and the offset
// on each call. Field errors are already script errors and pass through, while the core's error
// still has to be raised.
base::Result<CivilTime> CivilOf(Execution& ex, const Value& t) {
  auto epoch = HiddenField(ex, t, "_epoch");
  if (!epoch) return std::unexpected(epoch.error());
  auto offset = HiddenField(ex, t, "_offset");
  if (!offset) return std::unexpected(offset.error());
  auto c = lib::TimeCivil(*epoch, *offset);
  if (!c) return Raise(ex, c.error());
  return *c;
}

// Accepts a result so that ApplySpec can be passed in directly. Its error goes back unchanged,
// unlike in Maker, so it must already be in the form the script is to see.
base::Result<ValueVec> FromCivil(Execution& ex, const Maker& make, const base::Result<CivilTime>& c) {
  if (!c) return std::unexpected(c.error());
  return make.Time(ex, lib::CivilEpoch(*c), c->offset);
}

using Body = std::function<base::Result<ValueVec>(Execution&, std::span<const Value>)>;

// How a method reaches the value maker. The maker owns the method map, so
// the methods hold it weakly; the library's functions hold it strongly, and
// every execution keeps its environment (and so those functions) alive.
class MakerRef {
 public:
  explicit MakerRef(std::weak_ptr<const Maker> maker) : maker_(std::move(maker)) {}
  // The shared_ptr from lock() is gone when this returns, so the raw pointer is good only as long
  // as one of the library's functions still holds the maker.
  const Maker* operator->() const { return maker_.lock().get(); }
  const Maker& operator*() const { return *maker_.lock(); }

 private:
  std::weak_ptr<const Maker> maker_;
};

// Time and Period as declared: records of their methods, each a function
// over the declared types, which the interface document shows and the
// method bindings are checked against. The signatures name the types they
// belong to, so the definitions are a cycle of descriptors; they are built
// once and kept for the life of the process (never freed, so the cycle is
// no leak).
struct TimeTypes {
  // Both forms are needed: AddMethod looks up signatures in the records, while the library's
  // functions use the named forms as their result types.
  DescriptorPtr timeRecord;
  DescriptorPtr periodRecord;
  DescriptorPtr time;    // "named" Time
  DescriptorPtr period;  // "named" Period
};

// A record is one level deeper than its deepest field: if the deepest signature has depth 2 the
// record gets 3, and a record without fields gets 1. It must run after the fields are filled in.
void SetRecordDepth(Descriptor& record) {
  int deepest = 0;
  for (const auto& [_, f] : record.fields) deepest = std::max(deepest, f->depth);
  record.depth = deepest + 1;
}

// The static is initialised once, even when several threads make the first call, and later calls
// return the same descriptors.
const TimeTypes& Types() {
  static const TimeTypes* const built = [] {
    auto timeRecord = std::make_shared<Descriptor>();
    timeRecord->kind = "record";
    auto periodRecord = std::make_shared<Descriptor>();
    periodRecord->kind = "record";
    // The names are made while the records are still empty, because the signatures below refer to
    // them. The records are then filled through the non-const pointers, which the names already
    // share.
    const DescriptorPtr time = types::Named("Time", timeRecord);
    const DescriptorPtr period = types::Named("Period", periodRecord);
    const DescriptorPtr integer = types::Integer();
    auto fn = [](std::vector<DescriptorPtr> parameters, DescriptorPtr result) {
      return types::Function(std::move(parameters), std::move(result));
    };
    auto& t = timeRecord->fields;
    // Chained assignments let methods of the same shape share one descriptor object.
    t["epoch_millis"] = t["offset"] = fn({time}, integer);
    t["add"] = t["subtract"] = fn({time, period}, time);
    t["diff"] = fn({time, time}, period);
    t["before"] = t["after"] = t["equals"] = fn({time, time}, types::Boolean());
    for (const char* field : {"year", "month", "day", "hour", "minute", "second"}) t[field] = fn({time}, integer);
    for (const char* unit : {"minute", "hour", "day", "month", "year"}) {
      t[std::string("start_of_") + unit] = fn({time}, time);
    }
    t["to_offset"] = fn({time, integer}, time);
    // The spec is declared as any, since ApplySpec makes its own table check and reads the fields
    // leniently.
    t["with"] = fn({time, types::Any()}, time);
    t["format"] = fn({time, types::Optional(types::String())}, types::String());
    auto& p = periodRecord->fields;
    p["millis"] = fn({period}, integer);
    p["negate"] = fn({period}, period);
    p["add"] = fn({period, period}, period);
    SetRecordDepth(*timeRecord);
    SetRecordDepth(*periodRecord);
    return new TimeTypes{timeRecord, periodRecord, time, period};
  }();
  return *built;
}

// A method's binding, checked against its declared signature except that
// Time and Period are seen as any: the bodies read the hidden fields
// themselves, so any table that holds them as integers is accepted.
DescriptorPtr Unnamed(const DescriptorPtr& d) { return d->kind == "named" ? types::Any() : d; }

// Needs the method to be declared in Types(), because at() throws otherwise. In a function
// descriptor the members are the parameters and "of" is the result. "add" on Time, declared as
// (Time, Period) to Time, is thus bound as "Time.add" from (any, any) to any.
void AddMethod(MethodMap& m, std::string_view type, const std::string& name, Body body) {
  const DescriptorPtr& record = type == "Time" ? Types().timeRecord : Types().periodRecord;
  const Descriptor& signature = *record->fields.at(name);
  std::vector<DescriptorPtr> parameters;
  for (const DescriptorPtr& p : signature.members) parameters.push_back(Unnamed(p));
  std::string dotted = std::string(type) + "." + name;
  m.emplace(dotted, RawFunction(dotted, std::move(parameters), Unnamed(signature.of), std::move(body)));
}

void AddTimeMethods(MethodMap& m, const MakerRef& make) {
  auto add = [&](const std::string& name, Body body) { AddMethod(m, "Time", name, std::move(body)); };
  // The body keeps a view and not a copy of the field name, so callers must pass text that
  // outlives the binding, such as the literals below.
  auto integer = [](std::string_view field) -> Body {
    return [field](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
      auto v = HiddenField(ex, a[0], field);
      if (!v) return std::unexpected(v.error());
      return datalib::One(Value::Integer(*v));
    };
  };
  add("epoch_millis", integer("_epoch"));
  add("offset", integer("_offset"));
  // One body serves "add" and "subtract". With an epoch of 5000 and a period of 2000, adding gives
  // 8000; subtracting first turns the step into -2000 and gives 3000. The offset is carried over
  // unchanged.
  auto shift = [make](bool subtract) -> Body {
    return [make, subtract](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
      auto epoch = HiddenField(ex, a[0], "_epoch");
      if (!epoch) return std::unexpected(epoch.error());
      auto offset = HiddenField(ex, a[0], "_offset");
      if (!offset) return std::unexpected(offset.error());
      auto millis = HiddenField(ex, a[1], "_millis");
      if (!millis) return std::unexpected(millis.error());
      int64_t step = *millis;
      if (subtract) {
        // Negated through the core and not with a minus sign, because the smallest int64_t has no
        // positive counterpart and negating it directly is undefined behaviour.
        auto negated = lib::TimeSub(0, step);
        if (!negated) return Raise(ex, negated.error());
        step = *negated;
      }
      return make->Time(ex, lib::TimeAdd(*epoch, step), *offset);
    };
  };
  add("add", shift(false));
  add("subtract", shift(true));
  // First minus second, worked out as t + (-u): epochs 5000 and 2000 give a Period of 3000, and
  // the swapped call gives -3000. The offsets are not read, since they do not move the instant.
  add("diff", [make](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    auto t = HiddenField(ex, a[0], "_epoch");
    if (!t) return std::unexpected(t.error());
    auto u = HiddenField(ex, a[1], "_epoch");
    if (!u) return std::unexpected(u.error());
    auto negated = lib::TimeSub(0, *u);
    if (!negated) return Raise(ex, negated.error());
    return make->Period(ex, lib::TimeAdd(*t, *negated));
  });
  // Takes a plain function pointer, so the comparisons passed in must be lambdas without captures.
  // Only the epochs are compared: two Times with the same epoch and different offsets are equal,
  // and neither is before the other.
  auto compare = [](bool (*holds)(int64_t, int64_t)) -> Body {
    return [holds](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
      auto t = HiddenField(ex, a[0], "_epoch");
      if (!t) return std::unexpected(t.error());
      auto u = HiddenField(ex, a[1], "_epoch");
      if (!u) return std::unexpected(u.error());
      return datalib::One(Value::Boolean(holds(*t, *u)));
    };
  };
  add("before", compare([](int64_t t, int64_t u) { return t < u; }));
  add("after", compare([](int64_t t, int64_t u) { return u < t; }));
  add("equals", compare([](int64_t t, int64_t u) { return t == u; }));
  // The pointer to member picks which field of the computed CivilTime to return, so the six
  // getters share one body and all answer in the Time's own offset.
  auto civil = [](int64_t CivilTime::*field) -> Body {
    return [field](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
      auto c = CivilOf(ex, a[0]);
      if (!c) return std::unexpected(c.error());
      return datalib::One(Value::Integer((*c).*field));
    };
  };
  add("year", civil(&CivilTime::year));
  add("month", civil(&CivilTime::month));
  add("day", civil(&CivilTime::day));
  add("hour", civil(&CivilTime::hour));
  add("minute", civil(&CivilTime::minute));
  add("second", civil(&CivilTime::second));
  for (const char* unit : {"minute", "hour", "day", "month", "year"}) {
    // The captured unit is a pointer to a string literal, which lives as long as the program, so
    // it stays valid after the loop has ended.
    add(std::string("start_of_") + unit, [make, unit](Execution& ex, std::span<const Value> a) {
      auto c = CivilOf(ex, a[0]);
      // This lambda has no declared return type, so the error must be written as the same type
      // that FromCivil returns, or the deduction would not compile.
      if (!c) return base::Result<ValueVec>(std::unexpected(c.error()));
      return FromCivil(ex, *make, lib::CivilStartOf(*c, unit));
    });
  }
  // Keeps the epoch and replaces the offset, so the result equals the original while its calendar
  // fields may differ. The old offset is not even read.
  add("to_offset", [make](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    auto epoch = HiddenField(ex, a[0], "_epoch");
    if (!epoch) return std::unexpected(epoch.error());
    return make->Time(ex, *epoch, a[1].AsInteger());
  });
  // Works the other way round from "to_offset": a new offset in the spec leaves the other calendar
  // fields as they are, and the epoch is computed again from the whole set.
  add("with", [make](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    auto c = CivilOf(ex, a[0]);
    if (!c) return std::unexpected(c.error());
    return FromCivil(ex, *make, ApplySpec(ex, a[1], *c));
  });
  add("format", [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    auto c = CivilOf(ex, a[0]);
    if (!c) return std::unexpected(c.error());
    // The body reads a[1] without a size check, so it relies on an omitted optional argument
    // arriving as nil. Nil selects the ISO form; other text is taken as a pattern, and its output
    // is bounded by the string limit.
    if (a[1].IsNil()) return datalib::TextResult(ex, lib::TimeISO(*c));
    return datalib::TextResult(ex, lib::TimeFormat(*c, a[1].Text(), ex.limits().StringBytes));
  });
}

// Periods are plain millisecond counts and may be negative, as "negate" and "diff" show. Sums and
// negations go through the core, and Maker::Period raises its error when there is one.
void AddPeriodMethods(MethodMap& m, const MakerRef& make) {
  AddMethod(m, "Period", "millis", [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    auto v = HiddenField(ex, a[0], "_millis");
    if (!v) return std::unexpected(v.error());
    return datalib::One(Value::Integer(*v));
  });
  AddMethod(m, "Period", "add", [make](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    auto p = HiddenField(ex, a[0], "_millis");
    if (!p) return std::unexpected(p.error());
    auto q = HiddenField(ex, a[1], "_millis");
    if (!q) return std::unexpected(q.error());
    return make->Period(ex, lib::TimeAdd(*p, *q));
  });
  AddMethod(m, "Period", "negate", [make](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    auto p = HiddenField(ex, a[0], "_millis");
    if (!p) return std::unexpected(p.error());
    return make->Period(ex, lib::TimeSub(0, *p));
  });
}

}  // namespace

// The vector stands for an optional argument: empty means no clock, and then time.now is not bound
// at all. More than one clock, or one empty clock, gives the faulty library instead.
std::vector<Binding> TimeLibrary(std::vector<ClockSource> clocks) {
  if (clocks.size() > 1) return datalib::Faulty("TimeLibrary accepts at most one clock");
  if (!clocks.empty() && !clocks[0]) return datalib::Faulty("nil clock");

  // The maker reads the method map, and the methods make values: the map is
  // filled before any script can run, through the shared pointer.
  auto methods = std::make_shared<MethodMap>();
  // The maker sees the same map object that is filled next, only through a const pointer. That is
  // why it can be made first and handed to the methods.
  auto make = std::make_shared<const Maker>(methods);
  AddTimeMethods(*methods, MakerRef(make));
  AddPeriodMethods(*methods, MakerRef(make));

  const DescriptorPtr integer = types::Integer();
  const DescriptorPtr& time = Types().time;
  const DescriptorPtr& period = Types().period;
  std::vector<Binding> out;
  out.push_back(RawNamedType("Time", Types().timeRecord));
  out.push_back(RawNamedType("Period", Types().periodRecord));
  out.push_back(RawFunction("time.fromepoch", {integer, types::Optional(integer)}, time,
                            [make](Execution& ex, std::span<const Value> a) {
                              // An omitted offset means 0. The epoch is already an int64_t, so
                              // this picks the overload that cannot fail on arithmetic.
                              return make->Time(ex, a[0].AsInteger(), a[1].IsNil() ? 0 : a[1].AsInteger());
                            }));
  out.push_back(RawFunction("time.new", {types::Any()}, time, [make](Execution& ex, std::span<const Value> a) {
    return FromCivil(ex, *make, ApplySpec(ex, a[0], CivilTime{}));
  }));
  out.push_back(RawFunction("time.parse", {types::String()}, time,
                            [make](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                              // Charged by input length before parsing, so text that turns out to
                              // be malformed has been paid for as well.
                              if (auto st = ex.Charge(a[0].Text().size()); !st) return std::unexpected(st.error());
                              auto c = lib::ParseTimeISO(a[0].Text());
                              if (!c) return Fail(ex, kind::InvalidArgument, "could not parse time");
                              return make->Time(ex, lib::CivilEpoch(*c), c->offset);
                            }));
  out.push_back(RawFunction("time.period", {types::Any()}, period,
                            [make](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                              if (auto st = NeedTable(ex, a[0]); !st) return std::unexpected(st.error());
                              int64_t f[5];
                              // The order must match both the indexes of f and the parameters of
                              // PeriodFromFields. {hours = 1, minutes = 30} fills f with 0, 1, 30,
                              // 0, 0, and an empty table gives a period of zero.
                              const char* names[] = {"days", "hours", "minutes", "seconds", "millis"};
                              for (int i = 0; i < 5; ++i) {
                                auto v = SpecField(ex, a[0], names[i], 0);
                                if (!v) return std::unexpected(v.error());
                                f[i] = *v;
                              }
                              return make->Period(ex, lib::PeriodFromFields(f[0], f[1], f[2], f[3], f[4]));
                            }));
  // Each constructor differs only in its factor: time.minutes(2) multiplies 2 by 60000 and gives
  // 120000 milliseconds. The product goes through the core so that one too large for int64_t
  // becomes an error.
  for (auto [name, unit] : std::initializer_list<std::pair<const char*, int64_t>>{
           {"time.millis", 1}, {"time.seconds", lib::kMillisPerSecond}, {"time.minutes", lib::kMillisPerMinute},
           {"time.hours", lib::kMillisPerHour}, {"time.days", lib::kMillisPerDay}}) {
    out.push_back(RawFunction(name, {integer}, period, [make, unit](Execution& ex, std::span<const Value> a) {
      return make->Period(ex, lib::TimeMul(a[0].AsInteger(), unit));
    }));
  }
  if (!clocks.empty()) {
    // The clock's error goes back as it is: the engine keeps a script
    // error's kind and hides any other behind "host function failed".
    out.push_back(RawFunction(
        "time.now", {}, time,
        [make, clock = std::move(clocks[0])](Execution& ex, std::span<const Value>) -> base::Result<ValueVec> {
          auto millis = clock(ex.context());
          if (!millis) return std::unexpected(millis.error());
          // The clock supplies only an instant, so the Time is given offset 0; a script can use
          // "to_offset" for another one.
          return make->Time(ex, *millis, 0);
        }));
  }
  return out;
}

}  // namespace lua
