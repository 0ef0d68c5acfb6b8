// Fuzz target over Compile: any byte string must end in a verified Program or
// a clean error, never a crash, a hang or an out-of-bounds read.
// Coverage comes from cmake/fuzz/trace_pc_counters.cpp.
#include <cstdint>
#include <string_view>

#include "cmake/fuzz/fuzz_abort.h"
#include "lua/frontend/compile.h"
#include "lua/frontend/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  auto program = lua::Compile(source);
  if (program) {
    if (!(*program)->verified) FuzzAbort("returned program is not marked verified", "");
    if (auto again = lua::Verify(**program); !again) FuzzAbort("returned program fails verification", again.error().Text());
    return 0;
  }
  const base::Error& err = program.error();
  if (err.As<lua::CompileError>() != nullptr) {
    if (err.Text().rfind("compile at ", 0) != 0) FuzzAbort("compile error without its prefix", err.Text());
    return 0;
  }
  if (err.Text().rfind("compiler generated invalid bytecode: ", 0) != 0) {
    FuzzAbort("error that is neither a compile error nor a verifier refusal", err.Text());
  }
  return 0;
}
