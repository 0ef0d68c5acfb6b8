// Fuzz target over Compile: any byte string must end in a verified Program or
// a clean error, never a crash, a hang or an out-of-bounds read.
// Coverage comes from cmake/fuzz/trace_pc_counters.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lua/frontend/compile.h"
#include "lua/frontend/verify.h"

namespace {

[[noreturn]] void Abort(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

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
