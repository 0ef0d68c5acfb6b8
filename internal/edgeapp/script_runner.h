// What the edge-app runtime needs of the service's script runner: compile a
// chunk, run a handler with extra bindings and globals, call an exported
// function. Each run gets a fresh engine with the runner's fixed budgets;
// compiled programs are shared by any number of runs at once.
//
// Implementations are safe for concurrent use.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lua/core/function.h"
#include "lua/embed/host_value.h"
#include "lua/frontend/program.h"

namespace edgeapp {

class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // "lua compile %q: %w" with the chunk name.
  virtual base::Result<lua::ProgramPtr> Compile(std::string_view source, std::string_view chunkName) = 0;
  // One run of program with the extra bindings and globals; its first result.
  virtual base::Result<lua::HostValue> Run(const base::Context& ctx, const lua::ProgramPtr& program,
                                           std::vector<lua::Binding> bindings, const lua::HostMap& globals) = 0;
  // Runs program's top level with an empty table as the global module, then
  // calls module.exportName with argument.
  virtual base::Result<lua::HostValue> CallExport(const base::Context& ctx, const lua::ProgramPtr& program,
                                                  std::vector<lua::Binding> bindings, std::string_view module,
                                                  std::string_view exportName, const lua::HostValue& argument) = 0;
};

}  // namespace edgeapp
