// Modules loaded by require, alias loaders, and the host function that runs
// compiled library programs inside the calling execution.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lua/core/execution.h"
#include "lua/embed/descriptor.h"
#include "lua/embed/host_value.h"

namespace lua {

// A module registered by source; only `source` is read when loading.
struct ModuleRegistration {
  DescriptorPtr descriptor;
  std::string source;
  std::function<base::Status(const base::Context&, const HostValue&)> check;
};

// The error a loader returns (or wraps) for a missing module.
const base::Error& ErrModuleNotFound();

// Bindings for NewEnvironment.
Binding ModuleBinding(std::string name, std::string source, DescriptorPtr descriptor = nullptr);
Binding ModuleLoaderBinding(ModuleLoadFunc loader);

// The "require" function of an environment with modules or a loader.
std::shared_ptr<const Binding> RequireBinding();
// A native function that loads through the alias loader filed under alias
// (empty: the environment's modules and loader).
NativeFunction ModuleFunction(std::string alias);

// Loads and runs a module once per execution and caches its value.
base::Result<Value> RequireIn(Execution& ex, std::string_view alias, std::string_view name);

// A host function that asks `loader` for a compiled library program by
// name and runs it in the calling execution on every call.
using ProgramLoadFunc = std::function<base::Result<ProgramPtr>(const base::Context&, std::string_view)>;
Binding ProgramLoader(std::string name, ProgramLoadFunc loader);

}  // namespace lua
