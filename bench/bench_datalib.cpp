// The data library from scripts beside the same work in C++: json.decode and
// json.encode of a 1 MiB document against Boost.JSON, hash.sha256 of 1 MiB
// against OpenSSL. The scripts run under the service's library set, the
// environment luarun builds; after the runs a table gives each ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <string>

#include "lua/core/execution.h"
#include "lua/embed/environment.h"
#include "lua/frontend/compile.h"
#include "lua/library/library.h"

namespace {

// About 1 MiB of records of mixed kinds.
const std::string& Document() {
  static const std::string doc = [] {
    std::string s = "[";
    // A record with a five-digit i takes 80 bytes plus its comma. The last one starts below 1 MiB
    // less 128 bytes, so it and the closing bracket still end just under 1 MiB.
    for (int i = 0; s.size() < (1 << 20) - 128; ++i) {
      if (i) s += ',';
      s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item-" + std::to_string(i) + "\",\"price\":" +
           std::to_string(i) + ".25,\"tags\":[\"a\",\"b\"],\"active\":true}";
    }
    return s + "]";
  }();
  return doc;
}

const std::string& Megabyte() {
  static const std::string data(1 << 20, 'x');
  return data;
}

// One execution with the document (and its decoded form) as globals, and
// the script compiled once.
class ScriptRun {
 public:
  // Does the costly setup once, outside the timed loop: environment, execution, input strings,
  // decoded value and compiled script. The execution is started before the decode call below, as
  // Once does before each run.
  explicit ScriptRun(std::string_view source) {
    auto bindings = lua::library::All();
    env_ = *lua::NewEnvironment(bindings);
    ex_ = std::make_unique<lua::Execution>(env_);
    // Kept as a member because Once passes the same limits at each start. The string limit of 8
    // MiB leaves room for the 1 MiB inputs.
    limits_ = lua::Limits{.Instructions = 1'000'000'000, .StringBytes = 8 << 20, .MemoryBytes = 1 << 30};
    (void)ex_->Start(base::Context::Background(), limits_);
    ex_->SetGlobal("doc", *ex_->String(Document()));
    ex_->SetGlobal("data", *ex_->String(Megabyte()));
    auto decode = *ex_->Load(*lua::Compile("return json.decode(doc)"));
    // Decoding happens here so that the encode benchmark times encoding alone. The call returns a
    // list of results, and the first is the decoded document.
    ex_->SetGlobal("value", (*ex_->Call(decode, {}))[0]);
    main_ = *ex_->Load(*lua::Compile(source));
  }

  bool Once() {
    (void)ex_->Start(base::Context::Background(), limits_);
    auto r = ex_->Call(main_, {});
    return r.has_value();
  }

 private:
  std::shared_ptr<const lua::Environment> env_;
  std::unique_ptr<lua::Execution> ex_;
  lua::Limits limits_;
  lua::Value main_;
};

// Construction of ScriptRun is not timed, but the Start inside Once is, so a script figure covers
// starting the execution as well as the call.
void RunScript(benchmark::State& state, std::string_view source) {
  ScriptRun run(source);
  for (auto _ : state) {
    if (!run.Once()) state.SkipWithError("script failed");
  }
  // 1 MiB per iteration is exact for the hash input and a close nominal size for the JSON
  // document.
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}

void BM_Script_JsonDecode(benchmark::State& s) { RunScript(s, "return json.decode(doc)"); }
void BM_Script_JsonEncode(benchmark::State& s) { RunScript(s, "return json.encode(value)"); }
void BM_Script_Sha256(benchmark::State& s) { RunScript(s, "return hash.sha256(data)"); }

void BM_Cpp_JsonDecode(benchmark::State& state) {
  // DoNotOptimize keeps the compiler from discarding an unused result. Destroying the parsed value
  // falls inside the timed loop too.
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(Document()));
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}

void BM_Cpp_JsonEncode(benchmark::State& state) {
  // Parsed once before the loop, so only serializing is measured.
  const boost::json::value v = boost::json::parse(Document());
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(v));
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}

void BM_Cpp_Sha256(benchmark::State& state) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto _ : state) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // OpenSSL sets n to the digest length, 32 for SHA-256, so the loop below writes 64 hex
    // characters; that conversion is part of the timed work.
    EVP_Digest(Megabyte().data(), Megabyte().size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
      hex += kHex[md[i] >> 4];
      hex += kHex[md[i] & 15];
    }
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}

// PrintRatios pairs the runs by name, BM_Script_ or BM_Cpp_ plus the work's name. An option that
// adds a suffix to a benchmark's name would make its lookup miss.
BENCHMARK(BM_Script_JsonDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cpp_JsonDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Script_JsonEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cpp_JsonEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Script_Sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cpp_Sha256)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // The accumulated time covers all iterations, in seconds: 0.5 s over 100 iterations is
      // stored as 0.005 and printed as 5.000 ms. Runs without iterations are left out to avoid
      // dividing by zero.
      if (r.iterations > 0) seconds_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
  }
  void PrintRatios() const {
    std::printf("\n%-12s %12s %12s %8s\n", "work", "script ms", "C++ ms", "ratio");
    for (const char* work : {"JsonDecode", "JsonEncode", "Sha256"}) {
      auto script = seconds_.find(std::string("BM_Script_") + work);
      auto cpp = seconds_.find(std::string("BM_Cpp_") + work);
      // A row needs both sides, so a filtered-out benchmark drops its row, and a zero C++ time
      // never becomes a divisor.
      if (script == seconds_.end() || cpp == seconds_.end() || cpp->second <= 0) continue;
      // Script time over C++ time: 12 ms against 4 ms prints 3.00x, so lower is better for the
      // scripts.
      std::printf("%-12s %12.3f %12.3f %7.2fx\n", work, script->second * 1e3, cpp->second * 1e3,
                  script->second / cpp->second);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, which is what fills the reporter's map.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
