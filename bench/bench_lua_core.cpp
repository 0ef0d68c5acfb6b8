// Interpreter speed on classic script shapes, reported as nanoseconds per
// iteration of the script's own loop (counter "ns_per_iter").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lua/core/execution.h"
#include "lua/frontend/compile.h"

namespace {

// Times small Lua sources on the interpreter and divides the time by the loop or call count stored
// beside each source. Static initialization walks the table and registers one benchmark per row
// before main starts. A benchmark compiles its source once, then runs the program in a fresh
// Execution on every pass, so starting and loading are timed but compiling is not.
struct Script {
  const char* name;
  const char* source;
  int64_t iterations;  // source-level iterations of one run
};

// The counts are kept by hand and must follow the source: filling and then reading 100000 slots
// makes 200000.
const Script kScripts[] = {
    {"integer_loop", "local s = 0 for i = 1, 1000000 do s = s + i end return s", 1000000},
    {"float_arith", "local x = 0.0 for i = 1, 1000000 do x = x * 0.5 + 1.25 end return x", 1000000},
    {"fib_recursive",
     "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end return fib(25)",
     242785},  // calls of fib for n = 25
    {"table_fill_read",
     "local t = {} for i = 1, 100000 do t[i] = i end local s = 0 for i = 1, 100000 do s = s + t[i] end return s",
     200000},
    {"string_concat", "local s = '' for i = 1, 10000 do s = s .. 'x' end return #s", 10000},
    {"closures_in_loop",
     "local s = 0 for i = 1, 100000 do local f = function() return i end s = s + f() end return s", 100000},
};

void RunScript(benchmark::State& state, const Script& script) {
  auto program = lua::Compile(script.source);
  if (!program) {
    state.SkipWithError(program.error().Text().c_str());
    return;
  }
  lua::Limits limits;
  limits.Instructions = 1'000'000'000;
  limits.MemoryBytes = 256 << 20;
  for (auto _ : state) {
    lua::Execution ex;
    if (!ex.Start(base::Context::Background(), limits)) std::abort();
    auto main = ex.Load(*program);
    auto r = ex.Call(*main, {});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->size());
  }
  // kIsRate gives script iterations per second and kInvert turns that into seconds per iteration:
  // 50 runs of 1000000 in 0.25 s give 5e-9, that is 5 ns.
  state.counters["ns_per_iter"] = benchmark::Counter(
      static_cast<double>(script.iterations) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

int Register() {
  for (const Script& s : kScripts) {
    // Capturing by reference works because kScripts has static storage and outlives the registered
    // lambda.
    benchmark::RegisterBenchmark(s.name, [&s](benchmark::State& st) { RunScript(st, s); })
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}

const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
