// Front end throughput: whole-chunk compiles (scan, parse, compile, verify)
// and the canonical text of strings.
#include <string>

#include <benchmark/benchmark.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "lua/frontend/compile.h"
#include "lua/unicode/unicode.h"

namespace {

// A handler-sized script: functions, loops, tables, closures, annotations.
std::string Script(int functions) {
  std::string out;
  for (int i = 0; i < functions; ++i) {
    // The index gives each handler its own local name, so the source grows by one full function
    // per step instead of redefining the same one.
    out += "local function handler" + std::to_string(i) + "(request: {[string]: any}, n: number)\n"
           "  local total, rows = 0, {}\n"
           "  for i = 1, n do\n"
           "    if i % 2 == 0 then total = total + i else rows[#rows + 1] = {id = i, name = 'r' .. i} end\n"
           "  end\n"
           "  for k, v in pairs(request) do rows[k] = v end\n"
           "  local f = function(x) return x and total or n end\n"
           "  return f(total), rows\n"
           "end\n";
  }
  // The benchmark compiles this chunk and never runs it, so the call is only more source text. It
  // names handler0, which exists from functions = 1 upward.
  return out + "return handler0({}, 10)\n";
}

void BM_Compile(benchmark::State& state) {
  const std::string source = Script(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto program = lua::Compile(source);
    if (!program) state.SkipWithError(program.error().Text().c_str());
    benchmark::DoNotOptimize(program);
  }
  // Counting source bytes makes the rows for 1, 10 and 40 functions comparable: a steady rate
  // means compile time grows in line with length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_Compile)->Arg(1)->Arg(10)->Arg(40);

void BM_CanonicalText(benchmark::State& state) {
  std::string text;
  // Argument 0 builds pure ASCII. Argument 1 builds text with precomposed é and ï, two bytes each
  // in UTF-8, which canonical decomposition splits into a letter and a mark.
  for (int i = 0; i < 64; ++i) text += state.range(0) ? "caf\xc3\xa9 na\xc3\xafve " : "plain ascii ";
  // Kept outside the loop so that every iteration is handed the same buffer.
  std::string scratch;
  for (auto _ : state) benchmark::DoNotOptimize(lua::CanonicalText(text, scratch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CanonicalText)->Arg(0)->Arg(1);

// One letter, N marks of class 230, then N of class 220: the run of marks
// the canonical order has to sort.
std::string MarkRun(int64_t n) {
  // Canonical order puts class 220 before 230, so every mark of the second run has to pass every
  // mark of the first. With n = 5000 that is 25 million pairs out of order in a text of 20001
  // bytes.
  std::string text = "x";
  for (int64_t i = 0; i < n; ++i) text += "\xcc\x81";
  for (int64_t i = 0; i < n; ++i) text += "\xcc\x96";
  return text;
}

void BM_CanonicalMarkRun(benchmark::State& state) {
  const std::string text = MarkRun(state.range(0));
  std::string scratch;
  for (auto _ : state) benchmark::DoNotOptimize(lua::CanonicalText(text, scratch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// Each size doubles the last, which shows the growth: time doubles if the work is linear and
// quadruples if it is quadratic.
BENCHMARK(BM_CanonicalMarkRun)->Arg(5000)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

// The same text through ICU's own decomposing normalizer, for comparison.
void BM_IcuNormalizerMarkRun(benchmark::State& state) {
  const std::string text = MarkRun(state.range(0));
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it must not be deleted here.
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  for (auto _ : state) {
    // The sink appends, so a fresh string per iteration keeps the output from piling up.
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    nfd->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IcuNormalizerMarkRun)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
