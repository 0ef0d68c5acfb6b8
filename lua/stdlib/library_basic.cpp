// The bare globals every script sees.
#include <cmath>
#include <unordered_set>

#include "lua/lib/basic.h"
#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"
#include "lua/stdlib/unpack.h"

namespace lua {
namespace {

using namespace frame;

// A scriptRaised error carrying the thrown value.
base::Error Raised(Execution& ex, const Value& thrown, bool hasValue, Position at, bool noPosition) {
  // Keeps the thrown value beside its text, so pcall can hand back the original: assert(nil, {code
  // = 1}) has the message "table", yet the caught e.code is still 1.
  ScriptError e;
  e.Kind = std::string(kind::ScriptRaised);
  e.Message = ValueText(thrown);
  e.Position = at;
  e.HasValue = hasValue;
  if (hasValue) e.Value = thrown;
  e.noPosition = noPosition;
  (void)ex;
  return e.ToError();
}

base::Result<ValueVec> TypeOf(Execution& ex, std::span<const Value> a) { return ValidTextResult(ex, TypeName(a[0])); }

base::Result<ValueVec> ToString(Execution& ex, std::span<const Value> a) {
  auto text = ex.Text(a[0]);
  if (!text) return std::unexpected(text.error());
  // Only a table's text comes from code of its own (a hook, a nominal
  // type); any other is a string's own text or made by the engine.
  if (!a[0].IsTable()) return ValidTextResult(ex, *text);
  return TextResult(ex, *text);
}

base::Result<ValueVec> ToNumber(Execution& ex, std::span<const Value> a) {
  std::optional<int64_t> base;
  if (!a[1].IsNil()) base = a[1].AsInteger();
  // The base is checked before the value is looked at, so tonumber({}, 37) fails instead of
  // answering nil.
  if (auto st = lib::ToNumberBase(base); !st) return Raise(ex, st.error());
  if (!a[0].IsString()) {
    // A number passes unchanged only without a base; tonumber(16, 10) is nil because digits in a
    // base are read from strings alone.
    if (!base && a[0].IsNumeric()) return One(a[0]);
    return One(Value());
  }
  auto n = lib::ToNumber(a[0].Text(), base);
  if (!n) return Raise(ex, n.error());
  // Two levels of result: an error was raised above, while an empty optional means the text is no
  // numeral, which scripts see as nil.
  if (!*n) return One(Value());
  return One((*n)->is_integer ? Value::Integer((*n)->integer) : Value::Number((*n)->number));
}

base::Result<ValueVec> Assert(Execution& ex, std::span<const Value> a) {
  // Only the first argument comes back, so assert(1, 'm', 3) returns 1.
  if (Truth(a[0])) return One(a[0]);
  const Value message = a[1].IsNil() ? Execution::DirectString("assertion failed!") : a[1];
  return std::unexpected(Raised(ex, message, true, ex.CurrentPosition(), false));
}

// Where error(v, level) points: level 1 is the call of error, 2 the call of
// the function that called error, and so on; a frame stands also for the
// callers its tail calls replaced, whose positions are gone.
bool LevelPosition(Execution& ex, int64_t level, Position& at) {
  // m counts the callers still to be passed, and each frame uses up one plus its tail calls. Level
  // 2 starts with m = 1: if frame 0 made no tail call, m drops to 0 and frame 1 gives the
  // position. With one tail call, 1 <= 1 means the wanted caller was replaced, so there is none.
  // The level must be at least 2, since m = 0 would fail at once.
  int64_t m = level - 1;
  for (size_t f = 0; f < ex.FrameCount(); ++f) {
    const int64_t tail = ex.FrameTailCalls(f);
    if (m <= tail) return false;
    m -= tail + 1;
    if (m == 0) {
      if (f + 1 >= ex.FrameCount()) return false;
      at = ex.FramePosition(f + 1);
      return true;
    }
  }
  return false;
}

base::Result<ValueVec> Error(Execution& ex, std::span<const Value> a) {
  const int64_t level = a[1].IsNil() ? 1 : a[1].AsInteger();
  if (level == 0) return std::unexpected(Raised(ex, a[0], true, Position{0, 0, 0}, true));
  // Level 0 has already returned, so this takes level 1 and every negative level, which act alike.
  if (level <= 1) return std::unexpected(Raised(ex, a[0], true, ex.CurrentPosition(), false));
  Position at{0, 0, 0};
  // A level beyond the stack, or one lost to a tail call, still throws the value, just without a
  // position, as level 0 does.
  if (!LevelPosition(ex, level, at)) return std::unexpected(Raised(ex, a[0], true, Position{0, 0, 0}, true));
  return std::unexpected(Raised(ex, a[0], true, at, false));
}

base::Result<ValueVec> RawEqual(Execution& ex, std::span<const Value> a) {
  auto eq = ex.Equal(a[0], a[1]);
  if (!eq) return std::unexpected(eq.error());
  return One(Value::Boolean(*eq));
}

base::Result<ValueVec> SetMetatable(Execution& ex, std::span<const Value> a) {
  if (auto st = ex.SetMetatable(a[0], a[1]); !st) return std::unexpected(st.error());
  return One(a[0]);
}

base::Result<ValueVec> GetMetatable(Execution& ex, std::span<const Value> a) { return One(ex.Metatable(a[0])); }

bool AbsentKey(const Value& k) { return k.IsNil() || (k.IsNumber() && std::isnan(k.AsNumber())); }

base::Result<ValueVec> RawGet(Execution& ex, std::span<const Value> a) {
  // A nil or NaN key can hold no entry, so reading it answers nil without asking the table; RawSet
  // has no such shortcut, and a nil key fails there.
  if (AbsentKey(a[1])) return One(Value());
  auto v = ex.Index(a[0], a[1]);
  if (!v) return std::unexpected(v.error());
  return One(std::move(*v));
}

base::Result<ValueVec> RawSet(Execution& ex, std::span<const Value> a) {
  if (auto st = ex.Set(a[0], a[1], a[2]); !st) return std::unexpected(st.error());
  return One(a[0]);
}

base::Result<ValueVec> Select(Execution& ex, std::span<const Value> a) {
  // The selector itself is a[0], so count is one more than the values passed and index n is
  // directly the n-th of them. For select(-1, 'a', 'b') count is 3, the index becomes 2 and 'b' is
  // returned; -3 becomes 0 and fails. An index past the end, as in select(5, 'a'), gives an empty
  // list, not an error.
  const int64_t count = static_cast<int64_t>(a.size());
  const Value& n = a[0];
  if (n.IsString() && n.Text() == "#") return One(Value::Integer(count - 1));
  // Stays 0 for a selector that is no whole number, such as '2' or 1.5, which then ends in the
  // range error below. The magnitude limit on floats also turns away infinity and keeps the cast
  // in range.
  int64_t index = 0;
  if (n.IsInteger()) {
    index = n.AsInteger();
  } else if (n.IsNumber() && std::trunc(n.AsNumber()) == n.AsNumber() && std::fabs(n.AsNumber()) <= 2147483647.0) {
    index = static_cast<int64_t>(n.AsNumber());
  }
  if (index < 0) index += count;
  if (index <= 0) return Fail(ex, kind::InvalidArgument, "select index out of range");
  if (index >= count) return ValueVec{};
  return ValueVec(a.begin() + index, a.end());
}

base::Result<ValueVec> Inspect(Execution& ex, std::span<const Value> a) {
  // A fresh set for each call, shared by the whole walk, lets a table that contains itself print
  // as <cycle> instead of recursing.
  std::unordered_set<const Table*> seen;
  auto text = ex.Inspect(1, seen, a[0]);
  if (!text) return std::unexpected(text.error());
  return TextResult(ex, *text);
}

}  // namespace

// The bodies read a[0], a[1] and so on without checking the size. That holds because the contract
// passes one value per declared parameter, with nil for a missing optional one, so a body and its
// parameter list must change together.
std::vector<Binding> BasicLibrary() {
  std::vector<Binding> out;
  out.push_back(Native("type", {AnyArg()}, TypeOf));
  out.push_back(Native("tostring", {AnyArg()}, ToString));
  out.push_back(Native("tonumber", {AnyArg(), Optional(IntegerArg())}, ToNumber));
  out.push_back(Native("assert", {AnyArg(), Optional(AnyArg())}, Assert));
  out.push_back(Native("error", {Optional(AnyArg()), Optional(IntegerArg())}, Error));
  out.push_back(Native("rawequal", {AnyArg(), AnyArg()}, RawEqual));
  out.push_back(Native("setmetatable", {TableArg(), AnyArg()}, SetMetatable));
  out.push_back(Native("getmetatable", {TableArg()}, GetMetatable));
  out.push_back(Native("rawget", {TableArg(), AnyArg()}, RawGet));
  out.push_back(Native("rawset", {TableArg(), AnyArg(), AnyArg()}, RawSet));
  out.push_back(Native("select", {AnyArg(), Variadic(AnyArg())}, Select));
  out.push_back(Native("inspect", {AnyArg()}, Inspect));
  out.push_back(TableUnpacker("unpack"));
  // Made through the execution, since a string value belongs to a run and cannot be built once
  // here.
  out.push_back(ConstantGlobal("_VERSION", [](Execution& ex) { return ex.String("Lua 5.1"); }));
  return out;
}

}  // namespace lua
