// A script runner for the edge-app runtime's own tests, straight on the
// embedding layer: the script library, the budgets of the service's runner
// (10,000,000 instructions, 50 ms, 50 MiB, 10 MiB of strings, depth 64).
#pragma once

#include <atomic>

#include "internal/edgeapp/script_runner.h"
#include "lua/embed/codec.h"
#include "lua/embed/environment.h"
#include "lua/embed/instance.h"
#include "lua/embed/value_export.h"
#include "lua/frontend/compile.h"
#include "lua/library/library.h"

namespace edgeapp::testing {

class EmbedRunner final : public ScriptRunner {
 public:
  std::atomic<int> runs{0};

  base::Result<lua::ProgramPtr> Compile(std::string_view source, std::string_view chunk) override {
    auto p = lua::Compile(source);
    if (!p) return base::FailWrap("lua compile " + base::Quote(chunk), p.error());
    return p;
  }
  base::Result<lua::HostValue> Run(const base::Context& ctx, const lua::ProgramPtr& program,
                                   std::vector<lua::Binding> bindings, const lua::HostMap& globals) override {
    ++runs;
    for (const auto& [k, v] : globals) bindings.push_back(lua::Global(k, lua::Dynamic(), v));
    auto env = Env(std::move(bindings));
    if (!env) return std::unexpected(env.error());
    auto r = lua::Run(*env, &ctx, program, Limits());
    if (!r) return base::FailWrap("lua exec", r.error());
    return lua::Export(&ctx, *r);
  }
  base::Result<lua::HostValue> CallExport(const base::Context& ctx, const lua::ProgramPtr& program,
                                          std::vector<lua::Binding> bindings, std::string_view module,
                                          std::string_view exportName, const lua::HostValue& argument) override {
    ++runs;
    bindings.push_back(lua::Global(std::string(module), lua::Dynamic(), lua::HostValue(lua::HostMap{})));
    auto env = Env(std::move(bindings));
    if (!env) return std::unexpected(env.error());
    auto inst = lua::Instantiate(*env, &ctx, program, Limits());
    if (!inst) return base::FailWrap("lua exec", inst.error());
    lua::HostValue args[] = {argument};
    auto r = (*inst)->CallResult(&ctx, std::string(module) + "." + std::string(exportName), Limits(), args);
    (void)(*inst)->Close();
    if (!r) return base::FailWrap("lua exec", r.error());
    return lua::Export(&ctx, r->Value);
  }

  static lua::Limits Limits() {
    return lua::Limits{.TotalDuration = 50'000'000,
                       .Instructions = 10'000'000,
                       .StringBytes = 10'485'760,
                       .MemoryBytes = 52'428'800,
                       .CallDepth = 64};
  }

 private:
  static base::Result<lua::EnvironmentPtr> Env(std::vector<lua::Binding> extra) {
    std::vector<lua::Binding> all = lua::library::All();
    for (auto& b : extra) all.push_back(std::move(b));
    return lua::NewEnvironment(all);
  }
};

}  // namespace edgeapp::testing
