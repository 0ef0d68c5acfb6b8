// Helpers of the embedding layer's tests: bindings, runs and outcomes.
#pragma once

#include <string>

#include "lua/core/script_error.h"
#include "lua/embed/environment.h"
#include "lua/embed/instance.h"
#include "lua/embed/value_export.h"
#include "lua/frontend/compile.h"

namespace lua::testing {

inline Limits Small() { return Limits{.Instructions = 1'000'000}; }

// "kind: message" of a script error, or the plain text.
inline std::string Describe(const base::Error& e) {
  if (const ScriptError* se = e.As<ScriptError>()) return se->Kind + ": " + se->Message;
  return e.Text();
}

inline EnvironmentPtr Env(std::vector<Binding> bindings) {
  auto env = NewEnvironment(bindings);
  if (!env) return nullptr;
  return *env;
}

// The host form of a script's result, or the error described.
inline std::string RunText(const EnvironmentPtr& env, std::string_view source, Limits limits = Small(),
                           std::vector<HostValue> args = {}) {
  auto program = Compile(source);
  if (!program) return "compile: " + program.error().Text();
  auto ctx = base::Context::Background();
  auto r = Run(env, &ctx, *program, limits, args);
  if (!r) return Describe(r.error());
  auto h = Export(&ctx, *r);
  if (!h) return "export: " + h.error().Text();
  return DebugText(*h);
}

inline Binding HostFunction(std::string name, HostCallMany fn) {
  Binding b;
  b.name = std::move(name);
  b.callMany = std::move(fn);
  return b;
}

}  // namespace lua::testing
