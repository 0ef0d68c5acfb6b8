/*
 * Runs edge-app scripts on engines borrowed from a shared pool. Prepare builds an app's
 * environment once and wraps it, or the error it met, in an opaque handle; Run and CallExport take
 * that handle back for each call. Both acquire an engine, put it in a Lease, look up the
 * environment and only then execute, so a failure at any step comes back as an error result.
 */
#include "internal/edgeapp/pool_runner.h"

namespace edgeapp {

namespace {

// Gives the engine back to the pool on every way out.
struct Lease {
  scripting::Pool& pool;
  std::unique_ptr<scripting::Engine> engine;
  ~Lease() { pool.Release(std::move(engine)); }
};

// An app's environment, or why it could not be built.
struct PoolPrepared final : PreparedBindings {
  explicit PoolPrepared(base::Result<scripting::ExtendedEnvironment> e) : env(std::move(e)) {}
  base::Result<scripting::ExtendedEnvironment> env;
};

scripting::Globals AsGlobals(lua::HostMap globals) {
  scripting::Globals g;
  // The end hint fits keys that arrive in ascending order; in any other order it costs only speed.
  // Values are moved out, as the map was taken by value.
  for (auto& [k, v] : globals) g.emplace_hint(g.end(), k, std::move(v));
  return g;
}

}  // namespace

// pool must not be null. pool_ has to stay declared before none_, whose initialiser already calls
// through it.
PoolRunner::PoolRunner(std::shared_ptr<scripting::Pool> pool)
    : pool_(std::move(pool)), none_(std::make_shared<PoolPrepared>(pool_->Extend({}))) {}

// The environment of a run, by reference: runs of one app on many threads
// at once then share its reference count only where the engine must.
const base::Result<scripting::ExtendedEnvironment>& PoolRunner::EnvironmentOf(const PreparedBindingsPtr& bindings) const {
  static const base::Result<scripting::ExtendedEnvironment> foreign =
      std::unexpected(base::Error("bindings prepared by another script runner"));
  // A null handle selects none_; a handle of another type fails the cast and yields the static
  // error, which outlives the returned reference.
  const auto* prepared = dynamic_cast<const PoolPrepared*>(bindings ? bindings.get() : none_.get());
  return prepared ? prepared->env : foreign;
}

base::Result<lua::ProgramPtr> PoolRunner::Compile(std::string_view source, std::string_view chunkName) {
  return scripting::CompileScript(source, chunkName);
}

PreparedBindingsPtr PoolRunner::Prepare(std::vector<lua::Binding> bindings) {
  // A failed Extend is not reported here: it stays in the handle and comes back from each run that
  // uses it.
  return std::make_shared<PoolPrepared>(pool_->Extend(std::move(bindings)));
}

base::Result<lua::HostValue> PoolRunner::Run(const base::Context& ctx, const lua::ProgramPtr& program,
                                             const PreparedBindingsPtr& bindings, lua::HostMap globals) {
  auto e = pool_->Acquire();
  if (!e) return std::unexpected(e.error());
  Lease lease{*pool_, std::move(*e)};
  const auto& env = EnvironmentOf(bindings);
  if (!env) return std::unexpected(env.error());
  return lease.engine->ExecuteIn(ctx, *env, program, AsGlobals(std::move(globals)));
}

base::Result<lua::HostValue> PoolRunner::CallExport(const base::Context& ctx, const lua::ProgramPtr& program,
                                                    const PreparedBindingsPtr& bindings, lua::HostMap globals,
                                                    std::string_view module, std::string_view exportName,
                                                    const lua::HostValue& argument) {
  auto e = pool_->Acquire();
  if (!e) return std::unexpected(e.error());
  Lease lease{*pool_, std::move(*e)};
  const auto& env = EnvironmentOf(bindings);
  if (!env) return std::unexpected(env.error());
  return lease.engine->CallExportIn(ctx, *env, program, module, exportName, argument, std::move(globals));
}

}  // namespace edgeapp
