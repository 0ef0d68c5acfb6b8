// What the data library bindings share beside the native contract, which
// checks their declared parameter and result types (RawFunction): core
// failures raised as script errors at the caller's position, a meter that
// bills a core's work to the run, and small table helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lua/core/execution.h"
#include "lua/core/function.h"
#include "lua/embed/contract.h"
#include "lua/embed/descriptor.h"
#include "lua/lib/failure.h"
#include "lua/stdlib/frame.h"

namespace lua::datalib {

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
