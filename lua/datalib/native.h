// The frame of the data library bindings: argument shapes checked before a
// body runs, core failures raised as script errors at the caller's
// position, and a meter that bills a core's work to the run.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lua/core/execution.h"
#include "lua/core/function.h"
#include "lua/embed/descriptor.h"
#include "lua/lib/failure.h"
#include "lua/stdlib/frame.h"

namespace lua::datalib {

// What one parameter accepts. Integer parameters see integral floats as
// integers; optional ones also take nil (and may be missing).
enum class Shape : uint8_t { kAny, kString, kBoolean, kInteger, kTable };
struct Param {
  Shape shape = Shape::kAny;
  bool optional = false;
};
inline Param Required(Shape s) { return {s, false}; }
inline Param Optional(Shape s) { return {s, true}; }

// A contract-checked native binding: the body receives exactly one value
// per declared parameter (surplus arguments dropped, missing optional ones
// nil).
Binding Native(std::string name, std::vector<Param> params, NativeFunction body);

// The same binding declared with the types the interface document shows:
// each parameter's check is read off its descriptor ("optional" admits nil,
// "map", "array", "record" and "named" any table, "integer", "string" and
// "boolean" their kind, "any" everything); results are not checked. A
// descriptor of another kind leaves the binding carrying an error.
Binding Native(std::string name, std::vector<DescriptorPtr> parameters, DescriptorPtr result, NativeFunction body);
// {string: T}: options tables and string-keyed results.
inline DescriptorPtr StringMap(DescriptorPtr of) { return types::Map(types::String(), std::move(of)); }

// The list a constructor returns when its options are unusable: one
// nameless binding carrying the error, reported when an environment is
// built from it.
std::vector<Binding> Faulty(std::string message);

// Failures, meters and result lists are the core library's.
using frame::Append;
using frame::Fail;
using frame::Lift;
using frame::One;
using frame::Raise;
using RunMeter = frame::ExecutionMeter;

// A core's text result as a script string, or the core's failure raised.
base::Result<ValueVec> TextResult(Execution& ex, const base::Result<std::string>& text);

// A raw read of t[name] (nil when t is not a table).
base::Result<Value> Field(Execution& ex, const Value& t, std::string_view name);

// A new table tagged with a nominal type name ("" for none).
base::Result<Value> TaggedTable(Execution& ex, std::string_view tag);
inline bool HasTag(const Value& v, std::string_view tag) { return v.IsTable() && v.AsTable()->nominal == tag; }


}  // namespace lua::datalib
