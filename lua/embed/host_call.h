// Host calls: how a script call of a host function is dispatched, timed and
// scoped, and the decorators that make a one-result function asynchronous.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "lua/core/execution.h"
#include "lua/embed/host_value.h"

namespace lua {

// An ordinary failure of a host function, meant for the script: an
// asynchronous binding gives the script false and the message.
struct SoftError : base::ErrorDetail {
  explicit SoftError(std::string m) : Message(std::move(m)) {}
  std::string Message;
};
base::Error MakeSoftError(std::string message);
// The message of the first SoftError on the chain.
bool SoftMessage(const base::Error& err, std::string& message);

// A typed adapter's conversion failure: kind::InvalidArgument or
// kind::InvalidReturn, text "kind: cause".
base::Error MakeAdapterError(std::string_view kind, const base::Error& cause);

// The host function of a binding: callMany, else call with the first
// argument; an ended context is returned without calling anything.
base::Result<HostValues> InvokeBindingResults(const base::Context& ctx, std::span<const HostValue> args,
                                              const Binding& b);

// The road every script call of a non-native binding takes (set as the
// binding's `host` by NewEnvironment).
std::shared_ptr<const HostInvoker> HostRoad();

// The execution whose host function runs on this thread right now, or
// nullptr (typed adapters read it to finish the host function).
Execution* InvokingExecution();

// Decorators; each returns a new binding and records misuse in its err.
Binding Async(Binding b);
Binding WithTimeout(Binding b, std::chrono::nanoseconds d);
Binding Untimed(Binding b);

}  // namespace lua
