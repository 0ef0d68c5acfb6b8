// Callback scopes: a script function handed to a host function during one
// host invocation becomes a handle the host may later give back as a value.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "lua/core/execution.h"

namespace lua {

struct CallbackScope {
  Execution* execution = nullptr;  // cleared when the execution's state goes
  std::shared_ptr<CallbackScope> parent;
  std::atomic<bool> active{false};
  std::atomic<bool> accepting{false};
  std::mutex gate;
  std::once_flag once;
  ValueVec roots;

  void Close();
};

struct CallbackHandle {
  std::shared_ptr<CallbackScope> scope;
  size_t index = 0;  // into scope->roots
};

// Opens the scope of one script call of a host function.
std::shared_ptr<CallbackScope> BeginHostInvocation(Execution& ex);
// The handle of a script function under the open scope.
base::Result<std::shared_ptr<const CallbackHandle>> ExportCallback(Execution& ex, const Value& f);
// The function of a handle made in this execution.
base::Result<Value> ImportCallback(Execution& ex, const CallbackHandle& h);
// Called by host-function adapters right after the host function returns.
void FinishHostFunction(Execution* ex);

// Drops every callback root and resource table the execution's host state
// keeps; call before the execution is destroyed.
void ReleaseHostState(Execution& ex);

}  // namespace lua
