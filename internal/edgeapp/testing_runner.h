// The script runner of the edge-app runtime's own tests: the service's Pool
// with its default budgets (50 ms, 50 MiB) and no service host functions,
// counting the runs it starts.
#pragma once

#include <atomic>

#include "internal/edgeapp/pool_runner.h"

namespace edgeapp::testing {

class CountingRunner final : public ScriptRunner {
 public:
  CountingRunner()
      : inner_(scripting::Pool::NewPoolWithDispatcher(config::LuaConfig{50, 50, 10}, nullptr, base::Logger())) {}

  std::atomic<int> runs{0};

  base::Result<lua::ProgramPtr> Compile(std::string_view source, std::string_view chunk) override {
    return inner_.Compile(source, chunk);
  }
  PreparedBindingsPtr Prepare(std::vector<lua::Binding> bindings) override {
    return inner_.Prepare(std::move(bindings));
  }
  base::Result<lua::HostValue> Run(const base::Context& ctx, const lua::ProgramPtr& program,
                                   const PreparedBindingsPtr& bindings, lua::HostMap globals) override {
    ++runs;
    return inner_.Run(ctx, program, bindings, std::move(globals));
  }
  base::Result<lua::HostValue> CallExport(const base::Context& ctx, const lua::ProgramPtr& program,
                                          const PreparedBindingsPtr& bindings, lua::HostMap globals,
                                          std::string_view module, std::string_view exportName,
                                          const lua::HostValue& argument) override {
    ++runs;
    return inner_.CallExport(ctx, program, bindings, std::move(globals), module, exportName, argument);
  }

 private:
  PoolRunner inner_;
};

}  // namespace edgeapp::testing
