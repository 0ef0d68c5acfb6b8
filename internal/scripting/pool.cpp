/*
 * Builds one base environment per pool and runs scripts on engines that layer their own bindings
 * over it. The pool factory gathers libraries, print and dispatcher bindings into the base, and
 * Acquire hands it to a new Engine along with the run limits. The Execute methods turn globals or
 * bindings into additions and meet in RunIn, which runs the program, exports its result and keeps
 * the instance for Global to read. The CallExport path runs a script first and then calls one
 * function it defined. Both paths close the previous instance before they start another.
 */
#include "internal/scripting/pool.h"

#include <chrono>

#include "base/text.h"
#include "internal/scripting/dispatcher.h"
#include "lua/embed/codec.h"
#include "lua/embed/value_export.h"
#include "lua/frontend/compile.h"
#include "lua/library/library.h"
#include "lua/stdlib/library.h"

namespace scripting {
namespace {

// A detached run result as host data. The run has finished, so its context
// no longer matters to the conversion.
base::Result<DynamicValue> ToDynamic(const lua::Value& v) {
  // Export takes the context by pointer; a static one stays valid and is built once, even with
  // several threads.
  static const base::Context background = base::Context::Background();
  return lua::Export(&background, v);
}

// Zero or negative settings fall back to the defaults. The time limit is also handed back in
// milliseconds, because CallExportIn needs it for a timeout of its own. Instruction, string and
// call depth limits are fixed and do not come from the config.
lua::Limits RunLimits(const config::LuaConfig& cfg, int64_t* exec_ms) {
  *exec_ms = cfg.MaxExecutionMS > 0 ? cfg.MaxExecutionMS : kDefaultExecutionMS;
  const int64_t memory_mb = cfg.MaxMemoryMB > 0 ? cfg.MaxMemoryMB : kDefaultMemoryMB;
  lua::Limits l;
  l.Instructions = kRunInstructions;
  // Megabytes are counted as 1,048,576 bytes, so a setting of 64 gives 67,108,864.
  l.MemoryBytes = memory_mb * 1'048'576;
  l.StringBytes = kRunStringBytes;
  l.CallDepth = kRunCallDepth;
  // The limit is kept in nanoseconds: 250 ms becomes 250,000,000.
  l.TotalDuration = std::chrono::nanoseconds(std::chrono::milliseconds(*exec_ms)).count();
  return l;
}

}  // namespace

// The chunk name goes into the error text alone; the compiler does not get it.
base::Result<lua::ProgramPtr> CompileScript(std::string_view source, std::string_view chunk_name) {
  auto program = lua::Compile(source);
  if (!program) return std::unexpected(base::Error::Wrap("lua compile " + base::Quote(chunk_name), program.error()));
  return program;
}

std::vector<lua::Binding> SharedBindings(const base::Logger& logger, const Dispatcher* dispatcher) {
  std::vector<lua::Binding> list = lua::library::All();
  lua::LogOptions print;
  print.MaxBytes = 0;
  // Holds its own copy of the logger, because the handler is used long after this function has
  // returned. It reports success whatever the logger does, so printing does not fail a script from
  // here.
  print.Handler = [logger](const base::Context&, std::string_view line) -> base::Status {
    logger.Info(line, {{"source", "lua"}});
    return {};
  };
  list.push_back(lua::LogSink(std::span<const lua::LogOptions>(&print, 1)));
  if (dispatcher) {
    for (lua::Binding& b : dispatcher->Bindings()) list.push_back(std::move(b));
  }
  return list;
}

// ---- Pool ----

std::shared_ptr<Pool> Pool::NewPoolWithDispatcher(const config::LuaConfig& cfg,
                                                  std::shared_ptr<const Dispatcher> dispatcher,
                                                  std::optional<base::Logger> logger) {
  std::shared_ptr<Pool> pool(new Pool());
  pool->cfg_ = cfg;
  pool->dispatcher_ = std::move(dispatcher);
  base::Logger log = logger ? *logger : base::Logger::ToStderr(base::LogLevel::kInfo);
  // A failure here does not stop the factory: the pool is returned with err_ set, and Acquire and
  // Extend report that error to their callers.
  auto base = lua::OverlayBase::Make(SharedBindings(log, pool->dispatcher_.get()));
  if (base) {
    pool->base_ = std::move(*base);
  } else {
    pool->err_ = base.error();
  }
  return pool;
}

// Makes a new engine on every call, without waiting or a cap on how many are out. The lock orders
// it against Close: once Close has returned, later calls fail, and the closed state is reported
// ahead of a setup error.
base::Result<std::unique_ptr<Engine>> Pool::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("Lua pool is closed");
  if (err_) return std::unexpected(*err_);
  return std::unique_ptr<Engine>(new Engine(base_, cfg_));
}

base::Result<ExtendedEnvironment> Pool::Extend(std::vector<lua::Binding> extra) const {
  if (err_) return std::unexpected(*err_);
  if (extra.empty()) return base_;
  // Works on a copy of the binding list and builds a separate base from it, so engines that use
  // the shared one see no change. With nothing to add, the shared base itself is returned, which
  // saves the build.
  std::vector<lua::Binding> all = base_->bindings();
  all.reserve(all.size() + extra.size());
  for (lua::Binding& b : extra) all.push_back(std::move(b));
  return lua::OverlayBase::Make(std::move(all));
}

// The engine is closed and then destroyed with the parameter; it is not kept for another caller. A
// null pointer is ignored.
void Pool::Release(std::unique_ptr<Engine> engine) {
  if (engine) engine->Close();
}

// Stops later calls of Acquire. Engines already handed out hold their own reference to the base
// and can go on running.
void Pool::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

// ---- Engine ----

Engine::Engine(std::shared_ptr<const lua::OverlayBase> base, const config::LuaConfig& cfg) : base_(std::move(base)) {
  limits_ = RunLimits(cfg, &max_exec_ms_);
}

Engine::~Engine() { Close(); }

// May be called repeatedly: after the first call instance_ is empty and nothing happens. The
// destructor, Release and the start of each run rely on that.
void Engine::Close() {
  if (instance_) {
    (void)instance_->Close();
    instance_.reset();
  }
}

namespace {

std::vector<lua::Addition> AsAdditions(std::vector<lua::Binding> bindings) {
  std::vector<lua::Addition> out;
  out.reserve(bindings.size());
  for (lua::Binding& b : bindings) out.push_back(lua::Addition::Of(std::move(b)));
  return out;
}

// The globals as constant dynamic globals, each normalized with its own count.
base::Status AppendGlobals(const Globals& globals, std::vector<lua::Addition>& out) {
  for (const auto& [name, value] : globals) {
    auto normalized = NormalizeValue(value);
    // Entries added before the failure stay in out, so the callers return at once and drop the
    // vector.
    if (!normalized) return std::unexpected(base::Error::Wrap("global " + name, normalized.error()));
    out.push_back(lua::Addition::Constant(name, std::move(*normalized)));
  }
  return {};
}

}  // namespace

base::Status Engine::AddBindings(std::vector<lua::Binding> extra) {
  // The new overlay is stacked on the earlier additions and replaces added_ after it was built, so
  // a refused binding leaves the engine as it was. Later runs through ExecuteIn do not see these
  // bindings, since that method passes no parent.
  auto next = lua::Overlay::Make(base_, added_, AsAdditions(std::move(extra)));
  if (!next) return std::unexpected(next.error());
  added_ = std::move(*next);
  return {};
}

base::Result<DynamicValue> Engine::RunIn(const base::Context& ctx, const std::shared_ptr<const lua::OverlayBase>& base,
                                         const std::shared_ptr<const lua::Overlay>& parent,
                                         const lua::ProgramPtr& program, std::vector<lua::Addition> additions) {
  // The old instance goes first, so when this run fails Global reports that there is no completed
  // execution instead of reading stale values.
  Close();
  // Result needs some value to start with; each branch below overwrites this one.
  base::Result<lua::InstantiateOutcome> outcome = std::unexpected(base::Error("no run"));
  if (additions.empty() && !parent) {
    // Nothing added: the environment as it is.
    outcome = lua::InstantiateResult(base->environment(), &ctx, program, limits_);
  } else if (additions.empty()) {
    outcome = lua::InstantiateResult(*parent, &ctx, program, limits_);
  } else {
    // An overlay is built just when the run brings additions; the two branches above reuse an
    // environment that already exists.
    auto overlay = lua::Overlay::Make(base, parent, std::move(additions));
    if (!overlay) return std::unexpected(overlay.error());
    outcome = lua::InstantiateResult(**overlay, &ctx, program, limits_);
  }
  if (!outcome) return std::unexpected(base::Error::Wrap("lua exec", outcome.error()));
  auto result = ToDynamic(outcome->result.Value);
  if (!result) return std::unexpected(base::Error::Wrap("lua exec", result.error()));
  // Kept after the export has worked, so a script whose result cannot be turned into host data
  // leaves no instance behind.
  instance_ = std::move(outcome->instance);
  return result;
}

base::Result<DynamicValue> Engine::ExecuteWithBindings(const base::Context& ctx, const lua::ProgramPtr& program,
                                                       std::vector<lua::Binding> extra) {
  return RunIn(ctx, base_, added_, program, AsAdditions(std::move(extra)));
}

base::Result<DynamicValue> Engine::ExecuteCompiled(const base::Context& ctx, const lua::ProgramPtr& program,
                                                   const Globals& globals) {
  std::vector<lua::Addition> additions;
  additions.reserve(globals.size());
  // Globals are converted before RunIn closes anything, so a refused global leaves the instance of
  // the previous run in place.
  if (auto st = AppendGlobals(globals, additions); !st) return std::unexpected(st.error());
  return RunIn(ctx, base_, added_, program, std::move(additions));
}

base::Result<DynamicValue> Engine::ExecuteIn(const base::Context& ctx, const ExtendedEnvironment& env,
                                             const lua::ProgramPtr& program, const Globals& globals) {
  std::vector<lua::Addition> additions;
  additions.reserve(globals.size());
  if (auto st = AppendGlobals(globals, additions); !st) return std::unexpected(st.error());
  // The null parent keeps out what AddBindings put on this engine: the script sees env and its
  // globals, nothing else.
  return RunIn(ctx, env, nullptr, program, std::move(additions));
}

base::Result<DynamicValue> Engine::Execute(const base::Context& ctx, std::string_view source, const Globals& globals) {
  // The fixed name makes compile errors of ad hoc sources start with: lua compile "script".
  auto program = CompileScript(source, "script");
  if (!program) return std::unexpected(program.error());
  return ExecuteCompiled(ctx, *program, globals);
}

base::Result<DynamicValue> Engine::ExecuteWithCustomDispatcher(const base::Context& ctx, std::string_view source,
                                                               const Globals& globals,
                                                               std::vector<lua::Binding> bindings) {
  auto program = CompileScript(source, "script");
  if (!program) return std::unexpected(program.error());
  std::vector<lua::Addition> additions;
  additions.reserve(globals.size() + bindings.size());
  if (auto st = AppendGlobals(globals, additions); !st) return std::unexpected(st.error());
  for (lua::Binding& b : bindings) additions.push_back(lua::Addition::Of(std::move(b)));
  return RunIn(ctx, base_, added_, *program, std::move(additions));
}

base::Result<DynamicValue> Engine::Global(const base::Context& ctx, std::string_view dotted_name) {
  // Reads from the instance the last run left, so it needs a run before it and fails after Close.
  if (!instance_) return base::Fail("no completed Lua execution");
  return instance_->Value(&ctx, dotted_name);
}

base::Result<DynamicValue> Engine::CallExport(const base::Context& ctx, const lua::ProgramPtr& program,
                                              std::string_view module, std::string_view export_name,
                                              const HostInput& argument) {
  // Unlike the overload that takes an environment, this one runs on the engine's own base and
  // includes what AddBindings added.
  return CallExportIn(ctx, base_, added_, program, module, export_name, argument, {});
}

base::Result<DynamicValue> Engine::CallExportIn(const base::Context& ctx, const ExtendedEnvironment& env,
                                                const lua::ProgramPtr& program, std::string_view module,
                                                std::string_view export_name, const HostInput& argument,
                                                lua::HostMap constants) {
  std::vector<lua::Addition> additions;
  // The extra place is for the module table, which the shared overload appends.
  additions.reserve(constants.size() + 1);
  for (auto& [name, value] : constants) additions.push_back(lua::Addition::Constant(name, std::move(value)));
  return CallExportIn(ctx, env, nullptr, program, module, export_name, argument, std::move(additions));
}

base::Result<DynamicValue> Engine::CallExportIn(const base::Context& ctx,
                                                const std::shared_ptr<const lua::OverlayBase>& base,
                                                const std::shared_ptr<const lua::Overlay>& parent,
                                                const lua::ProgramPtr& program, std::string_view module,
                                                std::string_view export_name, const HostInput& argument,
                                                std::vector<lua::Addition> additions) {
  Close();
  auto arg = NormalizeValue(argument);
  // Returned without the "lua exec" prefix, as no script has run yet.
  if (!arg) return std::unexpected(arg.error());
  // A fresh, writable, empty table under the module's name.
  additions.push_back(lua::Addition::Constant(std::string(module), DynamicValue(lua::HostMap{})));
  auto overlay = lua::Overlay::Make(base, parent, std::move(additions));
  if (!overlay) return std::unexpected(overlay.error());

  // One deadline covers the setup run and the call together. limits_ is passed to each of them, so
  // without this context a slow setup followed by a slow call could take up to twice the
  // configured time.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(max_exec_ms_));
  // Cancels the timeout on every way out, the early error returns included. It is declared after
  // call_ctx and cancel, so it runs while both still exist.
  struct CancelOnReturn {
    std::function<void()>& cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel};

  // Runs the script body, which is expected to put its functions into the module table. With
  // module "hooks" and export "run" it defines hooks.run, and the call below looks up the path
  // "hooks.run".
  auto instance = lua::Instantiate(**overlay, &call_ctx, program, limits_);
  if (!instance) {
    return std::unexpected(base::Error::Wrap(fmt::format("lua exec {} setup", module), instance.error()));
  }
  // Stored before the call, since the call runs on it. It therefore stays open when the call
  // fails, until the next run or Close.
  instance_ = std::move(*instance);
  const std::string path = fmt::format("{}.{}", module, export_name);
  // A failed call and a result that cannot be exported carry the same prefix, which names module
  // and function; setup errors say "setup" instead.
  auto call_failed = [&](const base::Error& e) {
    return std::unexpected(base::Error::Wrap(fmt::format("lua exec {}.{}", module, export_name), e));
  };
  lua::HostValue args[1] = {std::move(*arg)};
  auto result = instance_->CallResult(&call_ctx, path, limits_, args);
  if (!result) return call_failed(result.error());
  auto value = ToDynamic(result->Value);
  if (!value) return call_failed(value.error());
  return value;
}

}  // namespace scripting
