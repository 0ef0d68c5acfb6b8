// Fuzz target over Compile: any byte string must end in a verified Program or
// a clean error, never a crash, a hang or an out-of-bounds read.
//
// The front end is built with g++ (clang 14 cannot compile this C++23 code
// base), and g++ only offers -fsanitize-coverage=trace-pc, which libFuzzer no
// longer accepts. So the link renames the trace-pc hook to the function below
// (-Wl,--wrap), which folds each instrumented block's address into a table of
// 8-bit counters registered with libFuzzer the way clang's instrumentation
// would register its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lua/frontend/compile.h"
#include "lua/frontend/verify.h"

namespace {

constexpr size_t kCounters = size_t{1} << 16;
uint8_t counters[kCounters];
uintptr_t pc_table[2 * kCounters];  // (pc, flags) pairs; the pcs are stand-ins

[[noreturn]] void Abort(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  auto program = lua::Compile(source);
  if (program) {
    if (!(*program)->verified) Abort("returned program is not marked verified", "");
    if (auto again = lua::Verify(**program); !again) Abort("returned program fails verification", again.error().Text());
    return 0;
  }
  const base::Error& err = program.error();
  if (err.As<lua::CompileError>() != nullptr) {
    if (err.Text().rfind("compile at ", 0) != 0) Abort("compile error without its prefix", err.Text());
    return 0;
  }
  if (err.Text().rfind("compiler generated invalid bytecode: ", 0) != 0) {
    Abort("error that is neither a compile error nor a verifier refusal", err.Text());
  }
  return 0;
}
