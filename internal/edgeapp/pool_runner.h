// The edge-app runtime's script runner over the service's script Pool: each
// run acquires a fresh engine, adds the app's host functions, runs, and
// releases the engine on every way out.
#pragma once

#include <memory>

#include "internal/edgeapp/script_runner.h"
#include "internal/scripting/pool.h"

namespace edgeapp {

class PoolRunner final : public ScriptRunner {
 public:
  explicit PoolRunner(std::shared_ptr<scripting::Pool> pool) : pool_(std::move(pool)) {}

  base::Result<lua::ProgramPtr> Compile(std::string_view source, std::string_view chunkName) override;
  base::Result<lua::HostValue> Run(const base::Context& ctx, const lua::ProgramPtr& program,
                                   std::vector<lua::Binding> bindings, const lua::HostMap& globals) override;
  base::Result<lua::HostValue> CallExport(const base::Context& ctx, const lua::ProgramPtr& program,
                                          std::vector<lua::Binding> bindings, std::string_view module,
                                          std::string_view exportName, const lua::HostValue& argument) override;

 private:
  std::shared_ptr<scripting::Pool> pool_;
};

}  // namespace edgeapp
