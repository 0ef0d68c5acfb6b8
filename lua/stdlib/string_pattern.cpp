/*
 * Binds the pattern functions of the string module to the matching library. Each native function
 * passes its text arguments and a meter to a library call, then turns the captures or strings that
 * come back into script values. Library errors go through Raise, while errors from the execution
 * itself are returned as they are. Substitution with a non-string replacement also runs the other
 * way: the library calls back into ValueReplacer for the text of a match.
 */
#include "lua/stdlib/string_pattern.h"

#include "lua/lib/pattern.h"
#include "lua/stdlib/frame.h"

namespace lua {
namespace {

using namespace frame;

// A position capture becomes an integer and creates no string; a text capture needs a new script
// string, which can fail.
base::Result<Value> CaptureValue(Execution& ex, const lib::CaptureValue& c) {
  if (c.is_position) return Value::Integer(c.position);
  return ex.String(c.text);
}

base::Result<ValueVec> CaptureList(Execution& ex, const std::vector<lib::CaptureValue>& captures) {
  ValueVec out;
  out.reserve(captures.size());
  for (const lib::CaptureValue& c : captures) {
    auto v = CaptureValue(ex, c);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Nil becomes nullopt, which leaves the default to the library. Other values are read as integers
// unchecked, relying on the parameter list in PatternBindings.
std::optional<int64_t> OptionalInteger(const Value& v) {
  if (v.IsNil()) return std::nullopt;
  return v.AsInteger();
}

base::Result<ValueVec> Find(Execution& ex, std::span<const Value> a) {
  ExecutionMeter meter(ex);
  // An omitted flag arrives as nil, so the kind is tested before the value is read.
  const bool plain = a[3].IsBoolean() && a[3].AsBoolean();
  auto r = lib::PatternFind(a[0].Text(), a[1].Text(), OptionalInteger(a[2]), plain, &meter);
  if (!r) return Raise(ex, r.error());
  if (!*r) return One(Value());
  auto captures = CaptureList(ex, (*r)->captures);
  if (!captures) return captures;
  // Captures follow the two positions: a match from 3 to 4 with the one capture "l" returns 3, 4,
  // "l".
  ValueVec out{Value::Integer((*r)->start), Value::Integer((*r)->end)};
  for (Value& v : *captures) out.push_back(std::move(v));
  return out;
}

// Serves both string.match and string.captures: asTable decides whether the values are returned
// one by one or packed into one table. Without a match both give a single nil.
base::Result<ValueVec> MatchValues(Execution& ex, std::span<const Value> a, bool asTable) {
  ExecutionMeter meter(ex);
  auto r = lib::PatternMatchValues(a[0].Text(), a[1].Text(), OptionalInteger(a[2]), &meter);
  if (!r) return Raise(ex, r.error());
  if (!*r) return One(Value());
  auto values = CaptureList(ex, **r);
  // One exit for two cases: a failed conversion returns its error, and a plain match returns its
  // list.
  if (!values || !asTable) return values;
  auto t = ex.NewTable();
  if (!t) return std::unexpected(t.error());
  for (size_t i = 0; i < values->size(); ++i) {
    if (auto st = ex.Set(*t, Value::Integer(static_cast<int64_t>(i + 1)), (*values)[i]); !st) {
      return std::unexpected(st.error());
    }
  }
  return One(*t);
}

// Unlike the functions above, an empty list of matches gives an empty table, not nil.
base::Result<ValueVec> MatchAll(Execution& ex, std::span<const Value> a) {
  ExecutionMeter meter(ex);
  auto r = lib::PatternMatchAll(a[0].Text(), a[1].Text(), &meter);
  if (!r) return Raise(ex, r.error());
  auto t = ex.NewTable();
  if (!t) return std::unexpected(t.error());
  for (size_t i = 0; i < r->size(); ++i) {
    auto s = ex.String((*r)[i]);
    if (!s) return std::unexpected(s.error());
    if (auto st = ex.Set(*t, Value::Integer(static_cast<int64_t>(i + 1)), *s); !st) return std::unexpected(st.error());
  }
  return One(*t);
}

// A table or function replacement (or a value of another kind, refused at
// the first match).
class ValueReplacer final : public lib::GsubReplacer {
 public:
  // Keeps references only, so the execution and the replacement value must outlive the replacer;
  // in Gsub both belong to the running call.
  ValueReplacer(Execution& ex, const Value& repl) : ex_(ex), repl_(repl) {}

  base::Result<std::optional<std::string>> Replace(const std::vector<lib::CaptureValue>& captures) override {
    if (!repl_.IsTable() && !repl_.IsFunction()) {
      return Fail(ex_, kind::InvalidArgument, "replacement must be string, table, or function");
    }
    auto values = CaptureList(ex_, captures);
    if (!values) return std::unexpected(values.error());
    Value chosen;
    if (repl_.IsTable()) {
      // Only the first capture serves as the key; further captures are ignored for a table.
      auto v = ex_.Index(repl_, values->empty() ? Value() : (*values)[0]);
      if (!v) return std::unexpected(v.error());
      chosen = std::move(*v);
    } else {
      auto r = ex_.NestedCall(repl_, *values);
      if (!r) return std::unexpected(r.error());
      // Results after the first are dropped, and a function that returns nothing leaves chosen
      // nil.
      if (!r->empty()) chosen = (*r)[0];
    }
    // Nil or false gives an empty optional, which stays distinct from an empty string that would
    // replace the match with nothing.
    if (!Truth(chosen)) return std::optional<std::string>();
    if (chosen.IsString()) return std::optional<std::string>(std::string(chosen.Text()));
    if (chosen.IsInteger()) return std::optional<std::string>(std::to_string(chosen.AsInteger()));
    if (chosen.IsNumber()) return std::optional<std::string>(NumberText(chosen.AsNumber()));
    return Fail(ex_, kind::InvalidArgument, "replacement result must be text or number");
  }

 private:
  Execution& ex_;
  const Value& repl_;
};

base::Result<ValueVec> Gsub(Execution& ex, std::span<const Value> a) {
  ExecutionMeter meter(ex);
  const std::optional<int64_t> limit = OptionalInteger(a[3]);
  base::Result<lib::GsubResult> r;
  if (a[2].IsString()) {
    r = lib::PatternGsub(a[0].Text(), a[1].Text(), a[2].Text(), limit, ex.limits().StringBytes, &meter);
  } else {
    ValueReplacer replacer(ex, a[2]);
    r = lib::PatternGsub(a[0].Text(), a[1].Text(), replacer, limit, ex.limits().StringBytes, &meter);
  }
  if (!r) return Raise(ex, r.error());
  auto s = ex.String(r->text);
  if (!s) return std::unexpected(s.error());
  // Returns the new text first, then the count the library reports.
  return ValueVec{std::move(*s), Value::Integer(r->count)};
}

}  // namespace

// The order of each parameter list fixes the indexes the functions read, so the two must change
// together.
std::vector<Binding> PatternBindings() {
  const Param s = StringArg();
  const Param optInt = Optional(IntegerArg());
  std::vector<Binding> out;
  out.push_back(Native("string.find", {s, s, optInt, Optional(BooleanArg())}, Find));
  out.push_back(Native("string.match", {s, s, optInt},
                       [](Execution& ex, std::span<const Value> a) { return MatchValues(ex, a, false); }));
  out.push_back(Native("string.captures", {s, s, optInt},
                       [](Execution& ex, std::span<const Value> a) { return MatchValues(ex, a, true); }));
  out.push_back(Native("string.matchall", {s, s}, MatchAll));
  // Any kind is accepted here because the replacement's kind is checked in ValueReplacer, when a
  // match needs it.
  out.push_back(Native("string.gsub", {s, s, AnyArg(), optInt}, Gsub));
  return out;
}

}  // namespace lua
