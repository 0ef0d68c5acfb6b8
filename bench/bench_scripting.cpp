// The service's script runner around a trivial chunk: what a request pays
// beyond the script itself. Side by side:
//   BM_BareRun           the chunk in a prebuilt environment (the peer);
//   BM_ExecuteCompiled   one service run with 6 globals (Acquire, run, Release);
//   BM_CallExport        one exported-function call on a fresh engine.
// Each reports p50 and p99 of one iteration in microseconds and the heap
// allocations per iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "internal/scripting/dispatcher.h"
#include "internal/scripting/pool.h"
#include "lua/embed/instance.h"

namespace {
std::atomic<int64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr const char* kChunk = "return a + b";

scripting::Globals SixGlobals() {
  return {{"a", int64_t{1}}, {"b", int64_t{2}}, {"c", "text"}, {"d", true},
          {"e", scripting::InputMap{{"k", "v"}}}, {"f", std::vector<int64_t>{1, 2, 3}}};
}

std::shared_ptr<scripting::Pool> ServicePool() {
  auto dispatcher = std::make_shared<scripting::Dispatcher>(base::Logger(), nullptr);
  return scripting::Pool::NewPoolWithDispatcher({50, 50, 10}, dispatcher, base::Logger());
}

// Times each iteration of body and reports p50, p99 and allocations.
template <class Body>
void Measure(benchmark::State& state, Body body) {
  std::vector<double> us;
  us.reserve(100'000);
  int64_t allocs = 0;
  for (auto _ : state) {
    const int64_t before = g_allocations.load(std::memory_order_relaxed);
    auto t0 = std::chrono::steady_clock::now();
    if (!body()) {
      state.SkipWithError("run failed");
      return;
    }
    auto t1 = std::chrono::steady_clock::now();
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["allocs"] = us.empty() ? 0.0 : static_cast<double>(allocs) / static_cast<double>(us.size());
}

void BM_BareRun(benchmark::State& state) {
  auto pool = ServicePool();
  auto engine = pool->Acquire();
  auto program = scripting::CompileScript(kChunk, "bench");
  // The same chunk in a prebuilt environment that already holds the six globals.
  auto globals = scripting::GlobalsBindings(SixGlobals());
  std::vector<lua::Binding> list = scripting::SharedBindings(base::Logger(), pool->DispatcherRef().get());
  for (auto& b : *globals) list.push_back(b);
  auto env = lua::NewEnvironment(list);
  if (!engine || !program || !env) {
    state.SkipWithError("setup failed");
    return;
  }
  const lua::Limits limits = (*engine)->limits();
  auto ctx = base::Context::Background();
  Measure(state, [&] { return lua::RunResult(*env, &ctx, *program, limits).has_value(); });
}
BENCHMARK(BM_BareRun)->Unit(benchmark::kMicrosecond);

void BM_ExecuteCompiled(benchmark::State& state) {
  auto pool = ServicePool();
  auto program = scripting::CompileScript(kChunk, "bench");
  if (!program) {
    state.SkipWithError("setup failed");
    return;
  }
  const scripting::Globals globals = SixGlobals();
  auto ctx = base::Context::Background();
  Measure(state, [&] {
    auto engine = pool->Acquire();
    if (!engine) return false;
    auto r = (*engine)->ExecuteCompiled(ctx, *program, globals);
    pool->Release(std::move(*engine));
    return r.has_value();
  });
}
BENCHMARK(BM_ExecuteCompiled)->Unit(benchmark::kMicrosecond);

void BM_CallExport(benchmark::State& state) {
  auto pool = ServicePool();
  auto program = scripting::CompileScript("function exports.add(p) return p.a + p.b end", "bench");
  if (!program) {
    state.SkipWithError("setup failed");
    return;
  }
  const scripting::HostInput arg = scripting::InputMap{{"a", int64_t{1}}, {"b", int64_t{2}}};
  auto ctx = base::Context::Background();
  Measure(state, [&] {
    auto engine = pool->Acquire();
    if (!engine) return false;
    auto r = (*engine)->CallExport(ctx, *program, "exports", "add", arg);
    pool->Release(std::move(*engine));
    return r.has_value();
  });
}
BENCHMARK(BM_CallExport)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
