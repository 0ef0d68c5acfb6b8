#include "internal/edgeapp/pool_runner.h"

namespace edgeapp {

namespace {

// Gives the engine back to the pool on every way out.
struct Lease {
  scripting::Pool& pool;
  std::unique_ptr<scripting::Engine> engine;
  ~Lease() { pool.Release(std::move(engine)); }
};

}  // namespace

base::Result<lua::ProgramPtr> PoolRunner::Compile(std::string_view source, std::string_view chunkName) {
  return scripting::CompileScript(source, chunkName);
}

base::Result<lua::HostValue> PoolRunner::Run(const base::Context& ctx, const lua::ProgramPtr& program,
                                             std::vector<lua::Binding> bindings, const lua::HostMap& globals) {
  auto e = pool_->Acquire();
  if (!e) return std::unexpected(e.error());
  Lease lease{*pool_, std::move(*e)};
  // One environment for the run: the host interface and the globals are
  // added together rather than in two builds.
  scripting::Globals g;
  for (const auto& [k, v] : globals) g.emplace(k, v);
  auto extra = scripting::GlobalsBindings(g);
  if (!extra) return std::unexpected(extra.error());
  for (auto& b : *extra) bindings.push_back(std::move(b));
  return lease.engine->ExecuteWithBindings(ctx, program, std::move(bindings));
}

base::Result<lua::HostValue> PoolRunner::CallExport(const base::Context& ctx, const lua::ProgramPtr& program,
                                                    std::vector<lua::Binding> bindings, std::string_view module,
                                                    std::string_view exportName, const lua::HostValue& argument) {
  auto e = pool_->Acquire();
  if (!e) return std::unexpected(e.error());
  Lease lease{*pool_, std::move(*e)};
  if (!bindings.empty()) {
    if (auto st = lease.engine->AddBindings(std::move(bindings)); !st) return std::unexpected(st.error());
  }
  return lease.engine->CallExport(ctx, program, module, exportName, argument);
}

}  // namespace edgeapp
