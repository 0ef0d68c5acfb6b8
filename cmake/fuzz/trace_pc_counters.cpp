// Coverage for libFuzzer targets built by g++.
//
// The code under test is built with g++ (clang 14 cannot compile this C++23
// code base), and g++ only offers -fsanitize-coverage=trace-pc, which
// libFuzzer no longer accepts. So the link renames the trace-pc hook to the
// function below (-Wl,--wrap), which folds each instrumented block's address
// into a table of 8-bit counters registered with libFuzzer the way clang's
// instrumentation would register its own.
#include <cstddef>
#include <cstdint>

namespace {

constexpr size_t kCounters = size_t{1} << 16;
uint8_t counters[kCounters];
uintptr_t pc_table[2 * kCounters];  // (pc, flags) pairs; the pcs are stand-ins

}  // namespace

// g++ reports float comparisons through these hooks too; libFuzzer has no
// use for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* start, const uintptr_t* stop);

extern "C" void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint8_t& counter = counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
  if (counter != 0xFF) ++counter;
}

__attribute__((constructor)) static void RegisterCounters() {
  for (size_t i = 0; i < kCounters; ++i) pc_table[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kCounters);
}
