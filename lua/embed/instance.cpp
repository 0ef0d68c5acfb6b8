/*
 * Runs compiled programs, either once or to set up an Instance whose exported functions and values
 * are later reached by dotted path. A run checks its inputs, starts the execution, imports the
 * arguments, calls the main function and detaches the first result from the execution. A guard
 * ends the budget on the way out and releases the host state unless an Instance keeps the
 * execution. Calls on an Instance share that one execution under a mutex that is tried, not waited
 * for, so overlapping use is refused.
 */
#include "lua/embed/instance.h"

#include "lua/embed/callback.h"
#include "lua/embed/overlay.h"
#include "lua/embed/value_export.h"
#include "lua/frontend/lexical.h"

namespace lua {
namespace {

// Ends the budget and releases the host state on every way out of a run.
struct RunScope {
  Execution* ex;
  // Turned off when an Instance owns the execution: its host state must last between calls and is
  // released by Close or the destructor.
  bool closeResources = true;
  ~RunScope() {
    if (!ex) return;
    ex->FinishBudget();
    if (closeResources) ReleaseHostState(*ex);
  }
};

// The checks run in a fixed order, so with several bad inputs the first decides the error:
// environment and context, then limits, then the program.
base::Result<std::unique_ptr<Execution>> NewExecution(const EnvironmentPtr& env, const base::Context* ctx,
                                                      const ProgramPtr& program, const Limits& limits) {
  if (!env || !ctx) return base::Fail("environment and context must be non-nil");
  auto normalized = NormalizedLimits(limits);
  if (!normalized) return std::unexpected(normalized.error());
  if (!program || !program->verified) return base::Fail("invalid bytecode: program must be created by Compile");
  auto ex = std::make_unique<Execution>(env);
  if (auto st = ex->Start(*ctx, *normalized); !st) return std::unexpected(st.error());
  // Gives the execution a source position before the first instruction has run, for failures
  // raised that early.
  if (!program->code.empty()) ex->SetPosition(program->code.front().pos);
  return ex;
}

// Arguments are imported before the program is loaded, so one that cannot cross ends the run
// before any script code starts.
base::Result<ValueVec> RunMain(Execution& ex, const ProgramPtr& program, std::span<const HostValue> args) {
  auto converted = ImportArguments(ex, args);
  if (!converted) return std::unexpected(converted.error());
  auto main = ex.Load(program);
  if (!main) return std::unexpected(main.error());
  return ex.Call(*main, *converted);
}

// A detached copy that no longer refers to the execution's string pool.
base::Result<Value> Detach(Execution& ex, const Value& v) {
  if (v.IsString()) return Execution::DirectString(v.Text());
  return DetachedResult(ex, v);
}

// Logs and the detached first value of a finished run or call.
base::Result<ExecutionResult> Finish(Execution& ex, base::Result<ValueVec> outcome, ExecutionResult* partial) {
  // Logs are copied first so that a failing run can still hand them over through partial. On
  // success partial is left untouched and the logs travel in the returned result.
  ExecutionResult result;
  result.Logs = ex.logs;
  auto fail = [&](const base::Error& e) -> base::Result<ExecutionResult> {
    if (partial) *partial = result;
    return std::unexpected(e);
  };
  if (!outcome) return fail(outcome.error());
  // Only the first value counts: a chunk ending in "return 1, 2" yields 1, and one that returns
  // nothing leaves the default Value.
  if (!outcome->empty()) {
    auto v = Detach(ex, outcome->front());
    if (!v) return fail(v.error());
    result.Value = std::move(*v);
  }
  return result;
}

}  // namespace

struct InstanceAccess {
  static std::unique_ptr<Instance> Make(std::unique_ptr<Execution> ex) {
    std::unique_ptr<Instance> inst(new Instance());
    // Must be read before the execution is moved away. Instance::Value later starts with these
    // limits, as it takes none from its caller.
    inst->defaults_ = ex->limits();
    inst->execution_ = std::move(ex);
    return inst;
  }
};

base::Result<ExecutionResult> RunResult(const EnvironmentPtr& env, const base::Context* ctx,
                                        const ProgramPtr& program, const Limits& limits,
                                        std::span<const HostValue> args, ExecutionResult* partial) {
  auto ex = NewExecution(env, ctx, program, limits);
  if (!ex) return std::unexpected(ex.error());
  // Declared after ex, so it is destroyed first and still finds the execution alive.
  RunScope scope{ex->get()};
  return Finish(**ex, RunMain(**ex, program, args), partial);
}

base::Result<Value> Run(const EnvironmentPtr& env, const base::Context* ctx, const ProgramPtr& program,
                        const Limits& limits, std::span<const HostValue> args) {
  // Passes no partial result, so the logs are dropped here, whether the run succeeds or fails.
  auto r = RunResult(env, ctx, program, limits, args);
  if (!r) return std::unexpected(r.error());
  return r->Value;
}

namespace {

// The common core of the Environment and Overlay forms: overlay, when
// given, installs its additions before the chunk runs.
base::Result<InstantiateOutcome> InstantiateIn(const EnvironmentPtr& env, const Overlay* overlay,
                                               const base::Context* ctx, const ProgramPtr& program,
                                               const Limits& limits, std::span<const HostValue> args,
                                               ExecutionResult* partial, bool keepResult) {
  auto ex = NewExecution(env, ctx, program, limits);
  if (!ex) return std::unexpected(ex.error());
  RunScope scope{ex->get()};
  // Runs inside the guard, so an overlay that fails to install still has its host state released.
  if (overlay) {
    if (auto st = overlay->Install(**ex); !st) return std::unexpected(st.error());
  }
  InstantiateOutcome out;
  // The chunk runs in both cases. Without keepResult its return values are not detached, so a
  // value that could not be detached does not stop the instance from being made.
  if (keepResult) {
    auto result = Finish(**ex, RunMain(**ex, program, args), partial);
    if (!result) return std::unexpected(result.error());
    out.result = std::move(*result);
  } else {
    auto r = RunMain(**ex, program, args);
    if (!r) return std::unexpected(r.error());
  }
  // Reached only after the chunk has succeeded; each earlier return leaves the flag set, and the
  // guard then releases the host state.
  scope.closeResources = false;
  (*ex)->ClearTransient();
  // The guard's raw pointer stays valid, because the execution itself does not move; only its
  // ownership passes to the instance being returned.
  out.instance = InstanceAccess::Make(std::move(*ex));
  return out;
}

}  // namespace

base::Result<InstantiateOutcome> InstantiateResult(const EnvironmentPtr& env, const base::Context* ctx,
                                                   const ProgramPtr& program, const Limits& limits,
                                                   std::span<const HostValue> args, ExecutionResult* partial) {
  return InstantiateIn(env, nullptr, ctx, program, limits, args, partial, true);
}

base::Result<std::unique_ptr<Instance>> Instantiate(const EnvironmentPtr& env, const base::Context* ctx,
                                                    const ProgramPtr& program, const Limits& limits,
                                                    std::span<const HostValue> args) {
  auto out = InstantiateIn(env, nullptr, ctx, program, limits, args, nullptr, false);
  if (!out) return std::unexpected(out.error());
  return std::move(out->instance);
}

base::Result<InstantiateOutcome> InstantiateResult(const Overlay& overlay, const base::Context* ctx,
                                                   const ProgramPtr& program, const Limits& limits,
                                                   std::span<const HostValue> args, ExecutionResult* partial) {
  return InstantiateIn(overlay.environment(), &overlay, ctx, program, limits, args, partial, true);
}

base::Result<std::unique_ptr<Instance>> Instantiate(const Overlay& overlay, const base::Context* ctx,
                                                    const ProgramPtr& program, const Limits& limits,
                                                    std::span<const HostValue> args) {
  auto out = InstantiateIn(overlay.environment(), &overlay, ctx, program, limits, args, nullptr, false);
  if (!out) return std::unexpected(out.error());
  return std::move(out->instance);
}

// Takes the first segment as a global and each further one as a field, following __index only
// through tables, so no script code runs. For "a.b", the global a is resolved and then b is looked
// up in it.
base::Result<Value> ResolvePath(Execution& ex, std::string_view path) {
  if (!QualifiedName(path)) return std::unexpected(ex.Failure(kind::UnknownGlobal, "invalid exported path"));
  size_t dot = path.find('.');
  auto current = ex.Resolve(path.substr(0, dot));
  if (!current) return current;
  Value v = *current;
  while (dot != std::string_view::npos) {
    size_t next = path.find('.', dot + 1);
    // In "a.bc.d" the first dot is at 1 and the next at 4, so the length is 4 - 1 - 1 = 2 and the
    // segment "bc". The last segment has no next dot and takes the rest.
    std::string_view segment = path.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1);
    dot = next;
    auto key = ex.String(segment);
    if (!key) return key;
    for (int hops = 0;; ++hops) {
      if (!v.IsTable()) return std::unexpected(ex.Failure(kind::TypeMismatch, "attempt to index a non-table"));
      // Paid again for each table searched, so long chains and long names cost budget: a segment
      // of 20 characters costs 2 units per table.
      if (auto st = ex.Charge(1 + segment.size() / 16); !st) return std::unexpected(st.error());
      const Value* found = nullptr;
      auto k = ex.KeyOf(*key);
      if (!k) return std::unexpected(k.error());
      found = v.AsTable()->Find(*k);
      if (found && !found->IsNil()) {
        v = *found;
        break;
      }
      Table* mt = v.AsTable()->metatable;
      // Absence is not an error in itself: the segment becomes nil. As the last segment that is
      // the result; with another to follow, the next lookup fails on a non-table.
      if (!mt) {
        v = Value();
        break;
      }
      // Allows eight __index steps, thus nine tables searched, and so also ends a chain that loops
      // back on itself.
      if (hops >= 8) return std::unexpected(ex.Failure(kind::Unsupported, "metatable index chain exceeded"));
      const Value* index = mt->Find(*ex.KeyOf(Execution::DirectString("__index")));
      // An __index function is not called; the field just counts as absent.
      if (!index || !index->IsTable()) {
        v = Value();
        break;
      }
      v = *index;
    }
  }
  return v;
}

// After Close the pointer is empty, so the host state is not released twice.
Instance::~Instance() {
  if (execution_) ReleaseHostState(*execution_);
}

base::Result<ExecutionResult> Instance::CallResult(const base::Context* ctx, std::string_view path,
                                                   const Limits& limits, std::span<const HostValue> args,
                                                   ExecutionResult* partial) {
  // A caller that overlaps with another gets an error at once instead of waiting for a script to
  // finish.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return base::Fail("instance already in use");
  if (closed_) return base::Fail("instance is closed");
  if (!ctx) return base::Fail("context must be non-nil");
  auto normalized = NormalizedLimits(limits);
  if (!normalized) return std::unexpected(normalized.error());
  Execution& ex = *execution_;
  RunScope scope{&ex, false};
  if (auto st = ex.Start(*ctx, *normalized); !st) return std::unexpected(st.error());
  // Module counters, transient values and logs start afresh for each call, while the globals the
  // chunk set up stay. Without this, the logs of earlier calls would show up in this result.
  ex.moduleLoads = 0;
  ex.loadingModules.clear();
  ex.ClearTransient();
  ex.logs.clear();
  ex.logBytes = 0;
  ex.SetPosition(Position{0, 0, 0});
  // Comes after the transient values are cleared, so leftovers of the last call no longer keep
  // memory alive, and before new arguments are imported.
  if (auto st = ex.Collect(); !st) return std::unexpected(st.error());
  auto f = ResolvePath(ex, path);
  if (!f) return std::unexpected(f.error());
  auto converted = ImportArguments(ex, args);
  if (!converted) return std::unexpected(converted.error());
  auto r = ex.Call(*f, *converted);
  ex.ClearTransient();
  return Finish(ex, std::move(r), partial);
}

base::Result<Value> Instance::Call(const base::Context* ctx, std::string_view path, const Limits& limits,
                                   std::span<const HostValue> args) {
  auto r = CallResult(ctx, path, limits, args);
  if (!r) return std::unexpected(r.error());
  return r->Value;
}

// Reads an exported value without calling it, even if it is a function, and exports it as host
// data. The lookup and export still run under a budget, set by the limits the instance was made
// with.
base::Result<HostValue> Instance::Value(const base::Context* ctx, std::string_view path) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return base::Fail("instance already in use");
  if (closed_) return base::Fail("instance is closed");
  if (!ctx) return base::Fail("context must be non-nil");
  Execution& ex = *execution_;
  RunScope scope{&ex, false};
  if (auto st = ex.Start(*ctx, defaults_); !st) return std::unexpected(st.error());
  ex.ClearTransient();
  ex.logs.clear();
  ex.logBytes = 0;
  if (auto st = ex.Collect(); !st) return std::unexpected(st.error());
  auto v = ResolvePath(ex, path);
  if (!v) return std::unexpected(v.error());
  SeenTables seen;
  return ExportResult(ex, 0, seen, *v);
}

// Closing twice is fine. While a call is running it fails without setting closed_, so the owner
// can try again later.
base::Status Instance::Close() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return base::Fail("instance already in use");
  if (closed_) return {};
  closed_ = true;
  // The host state is released first, since that needs the execution the next line destroys.
  ReleaseHostState(*execution_);
  execution_.reset();
  return {};
}

}  // namespace lua
