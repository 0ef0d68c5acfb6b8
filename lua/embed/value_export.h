// The rules by which values cross between host code and a running script.
#pragma once

#include <span>
#include <unordered_set>

#include "lua/core/execution.h"
#include "lua/embed/host_value.h"

namespace lua {

using SeenTables = std::unordered_set<const Table*>;

// A host scalar as a script value; false when the value is not a scalar or
// is a string that is not valid UTF-8. Strings come out unpooled.
bool ScalarValue(const HostValue& v, Value& out);

// Host value to script value (host results, globals, arguments).
base::Result<Value> ImportValue(Execution& ex, const HostValue& v, int depth = 0);
base::Result<ValueVec> ImportArguments(Execution& ex, std::span<const HostValue> args);

// Script value to host value, for arguments of host functions. Functions
// become callback handles of the open host invocation.
base::Result<HostValue> ExportValue(Execution& ex, int depth, SeenTables& seen, const Value& v);

// Script value to host value, for the result of a run or call.
base::Result<HostValue> ExportResult(Execution& ex, int depth, SeenTables& seen, const Value& v);
// A table or function result as a detached table carrying its host form.
base::Result<Value> DetachedResult(Execution& ex, const Value& v);

// The host form of a value a host holds: Export refuses tables that are not
// detached; Interface gives them as a Table reference instead.
base::Result<HostValue> Export(const base::Context* ctx, const Value& v);
struct InterfaceValue {
  HostValue value;
  const Table* table = nullptr;  // set for a table that is not detached
};
InterfaceValue Interface(const Value& v);

}  // namespace lua
