// Native contracts: library functions are native functions whose arguments
// and results the engine checks against descriptors around every call.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "lua/core/execution.h"
#include "lua/embed/descriptor.h"

namespace lua {

// A library function: `native` runs inside a contract-checking wrapper.
// Parameters: leading ones are required until the first "optional" or
// "variadic"; a last "variadic" takes any further arguments. The result
// descriptor describes the list of results ("tuple" for several).
Binding RawFunction(std::string name, std::vector<DescriptorPtr> parameters, DescriptorPtr result,
                    NativeFunction native);
// A constant global; `result` only documents its type.
Binding RawGlobal(std::string name, DescriptorPtr result, HostValue value);
// A named type definition.
Binding RawNamedType(std::string name, DescriptorPtr definition);

// The checks themselves, for code that calls native functions directly.
base::Result<ValueVec> NativeArguments(Execution& ex, std::span<const DescriptorPtr> parameters,
                                       std::span<const Value> args);
base::Status NativeResults(Execution& ex, const DescriptorPtr& result, std::span<const Value> results);

}  // namespace lua
