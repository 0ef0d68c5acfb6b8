// Embedding layer hot paths: building an environment from a few hundred
// bindings (every edge-app invocation does), and one typed host-function
// call from a script.
#include <benchmark/benchmark.h>

#include "lua/embed/adapters.h"
#include "lua/embed/contract.h"
#include "lua/embed/environment.h"
#include "lua/embed/instance.h"
#include "lua/frontend/compile.h"

namespace {

// Measures two costs of embedding Lua: turning a list of bindings into an environment, and calling
// a typed C++ function from a script loop. The binding list, and for the call benchmark also the
// environment and the compiled program, are made before timing starts. The first benchmark
// therefore times NewEnvironment alone, and the second times whole runs that share one
// environment.
std::vector<lua::Binding> ManyBindings(int n) {
  std::vector<lua::Binding> list;
  list.reserve(n);
  for (int i = 0; i < n; ++i) {
    // For example, i = 25 gives ns5.f25. With 500 bindings this makes 20 namespaces of 25
    // functions, and the running index keeps every name distinct.
    std::string name = "ns" + std::to_string(i % 20) + ".f" + std::to_string(i);
    list.push_back(lua::RawFunction(name, {lua::types::String(), lua::types::Optional(lua::types::Integer())},
                                    lua::types::Integer(), [](lua::Execution&, std::span<const lua::Value>) {
                                      return base::Result<lua::ValueVec>(lua::ValueVec{});
                                    }));
  }
  return list;
}

void BM_NewEnvironment(benchmark::State& state) {
  auto list = ManyBindings(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto env = lua::NewEnvironment(list);
    if (!env) state.SkipWithError(env.error().Text().c_str());
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_NewEnvironment)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_TypedHostCall(benchmark::State& state) {
  auto env = lua::NewEnvironment(std::vector<lua::Binding>{lua::FunctionWith<std::string, int64_t>(
      "len", lua::Scalar<std::string>(), lua::Scalar<int64_t>(),
      [](const base::Context&, std::string s) -> base::Result<int64_t> { return static_cast<int64_t>(s.size()); })});
  auto program = lua::Compile("local n = 0 for i = 1, 1000 do n = n + len('abc') end return n");
  if (!env || !program) {
    state.SkipWithError("setup failed");
    return;
  }
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = lua::Run(*env, &ctx, *program, lua::Limits{.Instructions = 100'000'000});
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  // One run calls len 1000 times, so items per second reads as host calls per second, with the
  // script's loop and addition included.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TypedHostCall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
