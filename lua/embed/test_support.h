// Helpers of the embedding layer's tests: bindings, runs and outcomes.
#pragma once

#include <string>

#include "lua/core/script_error.h"
#include "lua/embed/contract.h"
#include "lua/embed/environment.h"
#include "lua/embed/instance.h"
#include "lua/embed/value_export.h"
#include "lua/frontend/compile.h"

namespace lua::testing {

// Sets the instruction limit and leaves the other limits at their defaults.
inline Limits Small() { return Limits{.Instructions = 1'000'000}; }

// "kind: message" of a script error, or the plain text.
inline std::string Describe(const base::Error& e) {
  if (const ScriptError* se = e.As<ScriptError>()) return se->Kind + ": " + se->Message;
  return e.Text();
}

// Stand-ins for the script library functions the tests need.
inline std::vector<Binding> TestLibrary() {
  std::vector<Binding> lib;
  // Raises its argument as a script error. A string becomes the message, another value gets the
  // fixed text "error", and the value itself travels along in se.Value.
  lib.push_back(RawFunction("error", {types::Any()}, types::Never(),
                            [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                              ScriptError se;
                              se.Kind = std::string(kind::ScriptRaised);
                              se.Message = a[0].IsString() ? std::string(a[0].Text()) : "error";
                              se.HasValue = true;
                              se.Value = a[0];
                              se.Position = ex.CurrentPosition();
                              return std::unexpected(se.ToError());
                            }));
  lib.push_back(RawFunction("setmetatable", {types::Any(), types::Any()}, types::Any(),
                            [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                              if (auto st = ex.SetMetatable(a[0], a[1]); !st) return std::unexpected(st.error());
                              return ValueVec{a[0]};
                            }));
  // Joins its arguments without a separator and adds one log entry per call, an empty one when
  // there are no arguments.
  lib.push_back(RawFunction("print", {types::Variadic(types::Any())}, types::Nil(),
                            [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                              std::string line;
                              for (const Value& v : a) line += ValueText(v);
                              ex.logs.push_back(line);
                              return ValueVec{};
                            }));
  return lib;
}

// Adds the test library after the given bindings. A failed build gives nullptr and drops the
// error, which is why tests assert on the result before running anything.
inline EnvironmentPtr Env(std::vector<Binding> bindings) {
  for (Binding& b : TestLibrary()) bindings.push_back(std::move(b));
  auto env = NewEnvironment(bindings);
  if (!env) return nullptr;
  return *env;
}

// The host form of a script's result, or the error described.
inline std::string RunText(const EnvironmentPtr& env, std::string_view source, Limits limits = Small(),
                           std::vector<HostValue> args = {}) {
  // Failures of the compile and export stages carry the stage name as a prefix, while a run
  // failure has the form of Describe. A string result is printed in quotes, so a script that
  // returns an error message is told apart from a run that failed with it.
  auto program = Compile(source);
  if (!program) return "compile: " + program.error().Text();
  auto ctx = base::Context::Background();
  auto r = Run(env, &ctx, *program, limits, args);
  if (!r) return Describe(r.error());
  // Export accepts a table only in detached form, so a table result must already carry its host
  // value here.
  auto h = Export(&ctx, *r);
  if (!h) return "export: " + h.error().Text();
  return DebugText(*h);
}

// Sets the name and callMany but neither native nor host; when such a binding is a resource
// method, ImportResource supplies the host road.
inline Binding HostFunction(std::string name, HostCallMany fn) {
  Binding b;
  b.name = std::move(name);
  b.callMany = std::move(fn);
  return b;
}

}  // namespace lua::testing
