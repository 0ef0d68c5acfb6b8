// Running compiled programs: one-shot runs and persistent instances whose
// exported functions the host calls later, each call with fresh budgets.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lua/core/execution.h"
#include "lua/embed/environment.h"
#include "lua/embed/host_value.h"

namespace lua {

struct ExecutionResult {
  // The first result, detached: a scalar as it is, a table as a frozen
  // table of no execution carrying the host form (see Interface()).
  lua::Value Value;
  std::vector<std::string> Logs;
};

class Instance {
 public:
  ~Instance();
  base::Result<lua::Value> Call(const base::Context* ctx, std::string_view path, const Limits& limits,
                                std::span<const HostValue> args);
  base::Result<ExecutionResult> CallResult(const base::Context* ctx, std::string_view path, const Limits& limits,
                                           std::span<const HostValue> args, ExecutionResult* partial = nullptr);
  base::Result<HostValue> Value(const base::Context* ctx, std::string_view path);
  base::Status Close();

 private:
  friend struct InstanceAccess;
  Instance() = default;

  std::mutex mu_;
  std::unique_ptr<Execution> execution_;
  Limits defaults_;
  bool closed_ = false;
};

// Every entry point refuses a null environment or context. On failure the
// ExecutionResult still carries the log lines: pass `partial` to get them.
base::Result<lua::Value> Run(const EnvironmentPtr& env, const base::Context* ctx, const ProgramPtr& program,
                             const Limits& limits, std::span<const HostValue> args = {});
base::Result<ExecutionResult> RunResult(const EnvironmentPtr& env, const base::Context* ctx,
                                        const ProgramPtr& program, const Limits& limits,
                                        std::span<const HostValue> args = {}, ExecutionResult* partial = nullptr);
base::Result<std::unique_ptr<Instance>> Instantiate(const EnvironmentPtr& env, const base::Context* ctx,
                                                    const ProgramPtr& program, const Limits& limits,
                                                    std::span<const HostValue> args = {});
struct InstantiateOutcome {
  std::unique_ptr<Instance> instance;
  ExecutionResult result;
};
base::Result<InstantiateOutcome> InstantiateResult(const EnvironmentPtr& env, const base::Context* ctx,
                                                   const ProgramPtr& program, const Limits& limits,
                                                   std::span<const HostValue> args = {},
                                                   ExecutionResult* partial = nullptr);

// Resolves a dotted exported path (global, then table fields through up to
// 8 table-valued __index hops per segment).
base::Result<lua::Value> ResolvePath(Execution& ex, std::string_view path);

}  // namespace lua
