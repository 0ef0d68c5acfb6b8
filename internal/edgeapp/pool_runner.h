// The edge-app runtime's script runner over the service's script Pool: an
// app's host functions are filed once with the Pool's shared bindings into
// an environment of the app's own (Pool::Extend); each run acquires a fresh
// engine, runs in that environment with only its globals added, and
// releases the engine on every way out.
#pragma once

#include <memory>

#include "internal/edgeapp/script_runner.h"
#include "internal/scripting/pool.h"

namespace edgeapp {

class PoolRunner final : public ScriptRunner {
 public:
  explicit PoolRunner(std::shared_ptr<scripting::Pool> pool);

  base::Result<lua::ProgramPtr> Compile(std::string_view source, std::string_view chunkName) override;
  PreparedBindingsPtr Prepare(std::vector<lua::Binding> bindings) override;
  base::Result<lua::HostValue> Run(const base::Context& ctx, const lua::ProgramPtr& program,
                                   const PreparedBindingsPtr& bindings, lua::HostMap globals) override;
  base::Result<lua::HostValue> CallExport(const base::Context& ctx, const lua::ProgramPtr& program,
                                          const PreparedBindingsPtr& bindings, lua::HostMap globals,
                                          std::string_view module, std::string_view exportName,
                                          const lua::HostValue& argument) override;

 private:
  const base::Result<scripting::ExtendedEnvironment>& EnvironmentOf(const PreparedBindingsPtr& bindings) const;

  std::shared_ptr<scripting::Pool> pool_;
  PreparedBindingsPtr none_;  // the Pool's own environment, for runs given no bindings
};

}  // namespace edgeapp
