// The string module on UTF-8 text, also reached as methods of strings.
#include <cstring>

#include "lua/lib/grapheme.h"
#include "lua/lib/strings.h"
#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"
#include "lua/stdlib/string_format.h"
#include "lua/stdlib/string_pattern.h"

namespace lua {
namespace {

using namespace frame;

// Nil becomes an empty optional, so the library function can tell an omitted argument from a given
// one. Other values must already be integers, which the parameter declaration ensures.
std::optional<int64_t> OptionalInteger(const Value& v) {
  if (v.IsNil()) return std::nullopt;
  return v.AsInteger();
}
// The result is a view and not a copy, so the value it came from must outlive it. Call arguments
// do for the length of the call.
std::optional<std::string_view> OptionalText(const Value& v) {
  if (v.IsNil()) return std::nullopt;
  return v.Text();
}

// An error from the library is not yet a script error and goes through Raise first. The text
// itself can still fail in TextResult.
base::Result<ValueVec> TextOrRaise(Execution& ex, const base::Result<std::string>& r) {
  if (!r) return Raise(ex, r.error());
  return TextResult(ex, *r);
}
base::Result<ValueVec> BoolOrRaise(Execution& ex, const base::Result<bool>& r) {
  if (!r) return Raise(ex, r.error());
  return One(Value::Boolean(*r));
}

// A new table of the texts at keys 1..n.
base::Result<ValueVec> StringArray(Execution& ex, const base::Result<std::vector<std::string_view>>& parts) {
  // A failed split is reported before any table is made.
  if (!parts) return Raise(ex, parts.error());
  auto t = ex.NewTable();
  if (!t) return std::unexpected(t.error());
  for (size_t i = 0; i < parts->size(); ++i) {
    // The pieces are only views, so each is made into a script string before it is stored. A
    // failure here drops the partly filled table.
    auto s = ex.String((*parts)[i]);
    if (!s) return std::unexpected(s.error());
    if (auto st = ex.Set(*t, Value::Integer(static_cast<int64_t>(i + 1)), *s); !st) return std::unexpected(st.error());
  }
  return One(*t);
}



// Counts bytes, not characters: a letter such as é takes two bytes in UTF-8 and has length 2.
base::Result<ValueVec> Len(Execution& ex, std::span<const Value> a) {
  // There is no metered library work in this function, so Check is the one step that can stop it.
  if (auto st = ex.Check(); !st) return std::unexpected(st.error());
  return One(Value::Integer(static_cast<int64_t>(a[0].Text().size())));
}

// Cuts at byte positions. A missing end is passed on as an empty optional for StringSub to settle.
base::Result<ValueVec> Sub(Execution& ex, std::span<const Value> a) {
  auto r = lib::StringSub(a[0].Text(), a[1].AsInteger(), OptionalInteger(a[2]));
  if (!r) return Raise(ex, r.error());
  // A cut of ASCII text is ASCII; one of other text may split a character.
  if (a[0].IsString() && a[0].AsString()->ascii()) return ValidTextResult(ex, *r);
  return TextResult(ex, *r);
}

base::Result<ValueVec> Byte(Execution& ex, std::span<const Value> a) {
  // Each byte becomes a separate result, so the number of results is capped by the multi-value
  // limit, or by 250 when that limit is zero or negative.
  const int64_t multi = ex.limits().MultiValues > 0 ? ex.limits().MultiValues : 250;
  auto r = lib::StringBytes(a[0].Text(), OptionalInteger(a[1]), OptionalInteger(a[2]), multi);
  if (!r) return Raise(ex, r.error());
  // The result list is charged at 32 bytes a value before it is built, so 250 results cost 8000
  // bytes.
  if (auto st = ex.Allocate(static_cast<int64_t>(r->size()) * 32); !st) return std::unexpected(st.error());
  ValueVec out;
  out.reserve(r->size());
  for (int64_t b : *r) out.push_back(Value::Integer(b));
  return out;
}

// Collects the arguments into a list first. With no arguments the list is empty and is passed on
// as such.
base::Result<ValueVec> Char(Execution& ex, std::span<const Value> a) {
  std::vector<int64_t> bytes;
  bytes.reserve(a.size());
  for (const Value& v : a) bytes.push_back(v.AsInteger());
  ExecutionMeter meter(ex);
  return TextOrRaise(ex, lib::StringChar(bytes, ex.limits().StringBytes, &meter));
}

// Reads the whole array and turns it into text items before joining, so a failed read ends the
// call before any output is made.
base::Result<ValueVec> Join(Execution& ex, std::span<const Value> a) {
  auto n = ex.Length(a[1]);
  if (!n) return std::unexpected(n.error());
  std::vector<lib::JoinItem> items;
  items.reserve(static_cast<size_t>(*n));
  for (int64_t i = 1; i <= *n; ++i) {
    auto v = ex.Index(a[1], Value::Integer(i));
    if (!v) return std::unexpected(v.error());
    if (v->IsString()) {
      // The text is copied because the value read here is gone at the end of the round, while the
      // items are used after the loop.
      items.emplace_back(std::string(v->Text()));
    } else if (v->IsInteger()) {
      // Integers are written with all their digits and do not pass through the float formatting
      // below.
      items.emplace_back(std::to_string(v->AsInteger()));
    } else if (v->IsNumber()) {
      items.emplace_back(NumberText(v->AsNumber()));
    } else {
      // A value that is neither text nor number is recorded as an empty item in its place, which
      // leaves the decision to StringJoin and keeps later items at their positions.
      items.emplace_back(std::nullopt);
    }
  }
  ExecutionMeter meter(ex);
  return TextOrRaise(ex, lib::StringJoin(a[0].Text(), items, ex.limits().StringBytes, &meter));
}

}  // namespace

std::vector<Binding> StringLibrary() {
  std::vector<Binding> out;
  const Param s = StringArg();
  const Param optInt = Optional(IntegerArg());
  out.push_back(Native("string.len", {s}, Len));
  out.push_back(Native("string.lower", {s}, [](Execution& ex, std::span<const Value> a) {
    ExecutionMeter meter(ex);
    return TextOrRaise(ex, lib::StringLower(a[0].Text(), &meter));
  }));
  out.push_back(Native("string.upper", {s}, [](Execution& ex, std::span<const Value> a) {
    ExecutionMeter meter(ex);
    return TextOrRaise(ex, lib::StringUpper(a[0].Text(), &meter));
  }));
  out.push_back(Native("string.sub", {s, IntegerArg(), optInt}, Sub));
  // The size limit goes along because a short text with a large count can ask for a huge result:
  // 10 bytes repeated a billion times is 10 GB.
  out.push_back(Native("string.rep", {s, IntegerArg(), Optional(s)}, [](Execution& ex, std::span<const Value> a) {
    ExecutionMeter meter(ex);
    return TextOrRaise(ex, lib::StringRep(a[0].Text(), a[1].AsInteger(), OptionalText(a[2]), ex.limits().StringBytes,
                                          &meter));
  }));
  out.push_back(Native("string.byte", {s, optInt, optInt}, Byte));
  // There is no fixed parameter before the variadic one, so a call without arguments is accepted.
  out.push_back(Native("string.char", {Variadic(IntegerArg())}, Char));
  out.push_back(Native("string.format", {s, Variadic(AnyArg())},
                       [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                         // The format string is left out of the values by subspan(1). Errors from
                         // FormatValues are already script errors and are returned without Raise.
                         auto text = FormatValues(ex, a[0].Text(), a.subspan(1));
                         if (!text) return std::unexpected(text.error());
                         auto s = ex.JoinedString(*text);
                         if (!s) return std::unexpected(s.error());
                         return One(std::move(*s));
                       }));
  // Each piece takes one table entry, so the entry limit is handed to the split itself and not
  // left to the table writes that follow.
  out.push_back(Native("string.split", {s, s}, [](Execution& ex, std::span<const Value> a) {
    ExecutionMeter meter(ex);
    return StringArray(ex, lib::StringSplit(a[0].Text(), a[1].Text(), ex.limits().TableEntries, &meter));
  }));
  // The three functions differ only in which ends they trim. Trimming has no error to report, so
  // its text goes straight to TextResult.
  for (auto [name, left, right] : {std::tuple{"string.trim", true, true}, std::tuple{"string.ltrim", true, false},
                                   std::tuple{"string.rtrim", false, true}}) {
    out.push_back(Native(name, {s}, [left, right](Execution& ex, std::span<const Value> a) {
      return TextResult(ex, lib::StringTrim(a[0].Text(), left, right));
    }));
  }
  out.push_back(Native("string.startswith", {s, s}, [](Execution& ex, std::span<const Value> a) {
    ExecutionMeter meter(ex);
    return BoolOrRaise(ex, lib::StringStartsWith(a[0].Text(), a[1].Text(), &meter));
  }));
  out.push_back(Native("string.endswith", {s, s}, [](Execution& ex, std::span<const Value> a) {
    ExecutionMeter meter(ex);
    return BoolOrRaise(ex, lib::StringEndsWith(a[0].Text(), a[1].Text(), &meter));
  }));
  out.push_back(Native("string.contains", {s, s}, [](Execution& ex, std::span<const Value> a) {
    ExecutionMeter meter(ex);
    return BoolOrRaise(ex, lib::StringContains(a[0].Text(), a[1].Text(), &meter));
  }));
  // An omitted count stays empty and is not turned into a number here. The size limit is needed
  // because the new text may be longer than the old: replacing each of 1000 bytes with 1000 others
  // gives a million.
  out.push_back(Native("string.replace", {s, s, s, optInt}, [](Execution& ex, std::span<const Value> a) {
    ExecutionMeter meter(ex);
    return TextOrRaise(ex, lib::StringReplace(a[0].Text(), a[1].Text(), a[2].Text(), OptionalInteger(a[3]),
                                              ex.limits().StringBytes, &meter));
  }));
  // Registers both padding functions from one body; the captured flag tells StringPad which side
  // to fill. The width comes from the script, so the size limit is passed as well.
  for (bool left : {true, false}) {
    out.push_back(Native(left ? "string.padleft" : "string.padright", {s, IntegerArg(), Optional(s)},
                         [left](Execution& ex, std::span<const Value> a) {
                           return TextOrRaise(ex, lib::StringPad(a[0].Text(), a[1].AsInteger(), OptionalText(a[2]),
                                                                 left, ex.limits().StringBytes));
                         }));
  }
  out.push_back(Native("string.reverse", {s}, [](Execution& ex, std::span<const Value> a) {
    ExecutionMeter meter(ex);
    return TextOrRaise(ex, lib::StringReverse(a[0].Text(), &meter));
  }));
  out.push_back(Native("string.isempty", {s}, [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
    // As in Len, nothing here is metered, so the check is made directly.
    if (auto st = ex.Check(); !st) return std::unexpected(st.error());
    return One(Value::Boolean(a[0].Text().empty()));
  }));
  // Like split, this fills one table entry per piece and passes the entry limit along.
  out.push_back(Native("string.lines", {s}, [](Execution& ex, std::span<const Value> a) {
    return StringArray(ex, lib::StringLines(a[0].Text(), ex.limits().TableEntries));
  }));
  out.push_back(Native("string.join", {s, TableArg()}, Join));
  // The pattern functions are built elsewhere and added last, so the caller gets a single list for
  // the module.
  Append(out, PatternBindings());
  return out;
}

}  // namespace lua
