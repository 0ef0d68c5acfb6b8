// What the edge-app runtime needs of the service's script runner: compile a
// chunk, prepare an app's host functions once, run a handler with them and
// its globals, call an exported function. Each run gets a fresh engine with
// the runner's fixed budgets and a clean global environment; compiled
// programs and prepared bindings are shared by any number of runs at once.
//
// Implementations are safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lua/core/function.h"
#include "lua/embed/host_value.h"
#include "lua/frontend/program.h"

namespace edgeapp {

// Extra bindings as a runner keeps them between runs: opaque to callers.
class PreparedBindings {
 public:
  virtual ~PreparedBindings() = default;
};
using PreparedBindingsPtr = std::shared_ptr<const PreparedBindings>;

class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // "lua compile %q: %w" with the chunk name.
  virtual base::Result<lua::ProgramPtr> Compile(std::string_view source, std::string_view chunkName) = 0;
  // Bindings every later run given them sees after the runner's own. Never
  // fails: an error building them (a binding's own construction error, a
  // colliding name) is kept and is the outcome of every run given them.
  virtual PreparedBindingsPtr Prepare(std::vector<lua::Binding> bindings) = 0;
  // One run of program with the prepared bindings (null: none) and the
  // globals, added for this run only; its first result.
  virtual base::Result<lua::HostValue> Run(const base::Context& ctx, const lua::ProgramPtr& program,
                                           const PreparedBindingsPtr& bindings, lua::HostMap globals) = 0;
  // Runs program's top level with the prepared bindings, the globals (taken
  // as they are, checked by the dynamic value codec) and an empty table as
  // the global module, then calls module.exportName with argument.
  virtual base::Result<lua::HostValue> CallExport(const base::Context& ctx, const lua::ProgramPtr& program,
                                                  const PreparedBindingsPtr& bindings, lua::HostMap globals,
                                                  std::string_view module, std::string_view exportName,
                                                  const lua::HostValue& argument) = 0;
};

}  // namespace edgeapp
