// The service's script runner: every script the service compiles or runs
// (route middleware, SQL post-processing, edge-app handlers and exported
// functions, bundle compilation) goes through a Pool and its Engines.
//
// One Pool per process, made at start-up from the script settings and the
// host-function Dispatcher. It holds the shared binding list (the script
// library, print, the Dispatcher's http/log/io functions) and the
// environment built from it, both fixed for the life of the process.
//
// Thread rules:
//   - Pool: Acquire, Release, Close and DispatcherRef may be called from any
//     thread at once.
//   - Engine: owned by the task that acquired it, used by one thread at a
//     time, never shared; its methods take no locks. Release it (or let the
//     unique_ptr go) when done. Engines keep working after Pool::Close.
//   - Programs (CompileScript) are immutable and may be run by any number of
//     engines at once.
//
// Errors (texts exact): "Lua pool is closed"; the shared environment's build
// error on every Acquire; "lua compile %q: %w"; "global %s: %w"; "lua exec:
// %w"; "lua exec %s setup: %w"; "lua exec %s.%s: %w"; "no completed Lua
// execution". Nothing here logs a failure: callers report them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/config/config.h"
#include "internal/scripting/normalize.h"
#include "lua/core/execution.h"
#include "lua/embed/environment.h"
#include "lua/embed/instance.h"
#include "lua/embed/overlay.h"
#include "lua/frontend/program.h"

namespace scripting {

class Dispatcher;

// The shared bindings followed by a caller's own, checked and filed once
// (Pool::Extend). Immutable; any number of runs may use it at once.
using ExtendedEnvironment = std::shared_ptr<const lua::OverlayBase>;

// A run's result: null, bool, int64, double, string, list or map.
using DynamicValue = lua::HostValue;

// The default budgets of every run.
inline constexpr int64_t kDefaultExecutionMS = 50;
inline constexpr int64_t kDefaultMemoryMB = 50;
inline constexpr uint64_t kRunInstructions = 10'000'000;
inline constexpr int64_t kRunStringBytes = 10'485'760;
inline constexpr int64_t kRunCallDepth = 64;

// Compiles source; a failure reads "lua compile <quoted chunk>: <compile error>".
base::Result<lua::ProgramPtr> CompileScript(std::string_view source, std::string_view chunk_name);

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Extends this engine's bindings for all its later runs. On failure (a
  // duplicate or colliding name, a binding's own construction error) the
  // environment's error is returned and the engine is unchanged.
  base::Status AddBindings(std::vector<lua::Binding> extra);

  // Runs program with globals (each normalized) and returns its first
  // result. Without globals the engine's environment is used as it is.
  base::Result<DynamicValue> ExecuteCompiled(const base::Context& ctx, const lua::ProgramPtr& program,
                                             const Globals& globals = {});
  // Compiles source under the chunk name "script", then ExecuteCompiled.
  base::Result<DynamicValue> Execute(const base::Context& ctx, std::string_view source, const Globals& globals = {});
  // Compiles source ("script") and runs it once with the globals and the
  // extra bindings (globals first, then bindings, in their order).
  base::Result<DynamicValue> ExecuteWithCustomDispatcher(const base::Context& ctx, std::string_view source,
                                                         const Globals& globals, std::vector<lua::Binding> bindings);
  // The common core of the three above: one run of program with extra
  // bindings added for this run only (middleware runs call it directly).
  base::Result<DynamicValue> ExecuteWithBindings(const base::Context& ctx, const lua::ProgramPtr& program,
                                                 std::vector<lua::Binding> extra);

  // The value of a global, or a dotted path into one, as the last
  // successful run left it.
  base::Result<DynamicValue> Global(const base::Context& ctx, std::string_view dotted_name);

  // Runs program's top level with an empty table as the global `module`,
  // then calls module.export with argument. The whole call is bounded by
  // the engine's execution limit.
  base::Result<DynamicValue> CallExport(const base::Context& ctx, const lua::ProgramPtr& program,
                                        std::string_view module, std::string_view export_name,
                                        const HostInput& argument);

  // ExecuteCompiled and CallExport in an environment made by Pool::Extend
  // instead of this engine's own (what AddBindings added does not apply).
  // ExecuteIn adds the globals as ExecuteCompiled does. CallExportIn adds
  // constants before the module table: dynamic data taken as it is, checked
  // as a Global(name, Dynamic(), value) binding would check it.
  base::Result<DynamicValue> ExecuteIn(const base::Context& ctx, const ExtendedEnvironment& env,
                                       const lua::ProgramPtr& program, const Globals& globals);
  base::Result<DynamicValue> CallExportIn(const base::Context& ctx, const ExtendedEnvironment& env,
                                          const lua::ProgramPtr& program, std::string_view module,
                                          std::string_view export_name, const HostInput& argument,
                                          lua::HostMap constants);

  // Drops the last run's instance, if any.
  void Close();

  const lua::Limits& limits() const { return limits_; }
  int64_t max_exec_ms() const { return max_exec_ms_; }

 private:
  friend class Pool;
  Engine(std::shared_ptr<const lua::OverlayBase> base, const config::LuaConfig& cfg);
  // One run in base, followed by parent's additions (when given), then these.
  base::Result<DynamicValue> RunIn(const base::Context& ctx, const std::shared_ptr<const lua::OverlayBase>& base,
                                   const std::shared_ptr<const lua::Overlay>& parent, const lua::ProgramPtr& program,
                                   std::vector<lua::Addition> additions);
  base::Result<DynamicValue> CallExportIn(const base::Context& ctx, const std::shared_ptr<const lua::OverlayBase>& base,
                                          const std::shared_ptr<const lua::Overlay>& parent,
                                          const lua::ProgramPtr& program, std::string_view module,
                                          std::string_view export_name, const HostInput& argument,
                                          std::vector<lua::Addition> additions);

  std::shared_ptr<const lua::OverlayBase> base_;  // the Pool's, shared and immutable
  std::shared_ptr<const lua::Overlay> added_;     // AddBindings so far; null when none
  std::unique_ptr<lua::Instance> instance_;       // of the last successful run
  lua::Limits limits_;
  int64_t max_exec_ms_ = kDefaultExecutionMS;
};

class Pool {
 public:
  // Never fails: an error building the shared environment is kept and
  // returned by every Acquire. dispatcher and logger may be null / absent
  // (the logger then writes to standard error).
  static std::shared_ptr<Pool> NewPoolWithDispatcher(const config::LuaConfig& cfg,
                                                     std::shared_ptr<const Dispatcher> dispatcher,
                                                     std::optional<base::Logger> logger);

  base::Result<std::unique_ptr<Engine>> Acquire();
  // The shared bindings followed by extra, as one environment, for a caller
  // that runs many scripts with the same additions: the checks and filing
  // that a run with extra added would do (a few hundred microseconds) are
  // done here once, and ExecuteIn/CallExportIn runs see what those runs
  // would see. Fails as such a run would: with the shared environment's
  // build error, or with the additions' first error ("binding %q: %w",
  // "duplicate binding %q", ...). Any thread.
  base::Result<ExtendedEnvironment> Extend(std::vector<lua::Binding> extra) const;
  void Release(std::unique_ptr<Engine> engine);
  // Refuses further Acquire calls; engines handed out keep working.
  void Close();
  const std::shared_ptr<const Dispatcher>& DispatcherRef() const { return dispatcher_; }
  const config::LuaConfig& config() const { return cfg_; }

 private:
  Pool() = default;

  config::LuaConfig cfg_;
  std::shared_ptr<const Dispatcher> dispatcher_;
  std::shared_ptr<const lua::OverlayBase> base_;  // null when its build failed
  std::optional<base::Error> err_;

  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// The bindings every service script sees, in order: the script library,
// print (lines logged at INFO with source "lua"), then the dispatcher's.
std::vector<lua::Binding> SharedBindings(const base::Logger& logger, const Dispatcher* dispatcher);

}  // namespace scripting
