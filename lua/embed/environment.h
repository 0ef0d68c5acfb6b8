// Building the immutable Environment from bindings, and calling its host
// functions from the host side.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lua/core/function.h"
#include "lua/embed/host_value.h"

namespace lua {

using EnvironmentPtr = std::shared_ptr<const Environment>;

// Checks and files the bindings; the first faulty one decides the error.
base::Result<EnvironmentPtr> NewEnvironment(std::span<const Binding> bindings);

// Calls the function binding `name` with host values, on the caller's
// thread, without budgets or the default host-call time-out.
base::Result<HostValues> InvokeHostResults(const base::Context* ctx, const Environment* env, std::string_view name,
                                           std::span<const HostValue> args);
base::Result<HostValue> InvokeHost(const base::Context* ctx, const Environment* env, std::string_view name,
                                   std::span<const HostValue> args);

// The named types reachable from the environment, each name with its
// underlying descriptor; fails on two different definitions of a name.
base::Result<std::map<std::string, DescriptorPtr>> NamedTypes(const Environment& env);

}  // namespace lua
