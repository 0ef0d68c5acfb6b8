// Speed of the script library cores on 1 MiB inputs: patterns, formatting,
// and SHA-256 beside a raw OpenSSL digest of the same bytes. Every core runs
// with a meter, as under a script, so the per-step charging is included.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lua/lib/encoding.h"
#include "lua/lib/format.h"
#include "lua/lib/pattern.h"

namespace {

class Budget : public lua::lib::Meter {
 public:
  base::Status Charge(int64_t units) override {
    used_ += units;
    return {};
  }

 private:
  int64_t used_ = 0;
};

// 1 MiB of words and numbers on short lines.
const std::string& Text() {
  static const std::string text = [] {
    std::string t;
    const char* words[] = {"alpha", "beta", "gamma", "delta", "4711", "epsilon", "zeta", "eta"};
    for (size_t i = 0; t.size() < (1 << 20); ++i) {
      t += words[i % 8];
      t += (i % 10 == 9) ? '\n' : ' ';
    }
    t.resize(1 << 20);
    return t;
  }();
  return text;
}

void BM_Sha256Core(benchmark::State& state) {
  Budget budget;
  for (auto _ : state) {
    auto r = lua::lib::Sha256Hex(Text(), &budget);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Sha256Core);

void BM_Sha256RawOpenSSL(benchmark::State& state) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    if (EVP_Digest(Text().data(), Text().size(), md, &len, EVP_sha256(), nullptr) != 1) std::abort();
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Sha256RawOpenSSL);

void BM_GsubWords(benchmark::State& state) {
  Budget budget;
  for (auto _ : state) {
    auto r = lua::lib::PatternGsub(Text(), "%a+", "<%0>", std::nullopt, 16 << 20, &budget);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_GsubWords);

void BM_FindAbsentPattern(benchmark::State& state) {
  Budget budget;
  for (auto _ : state) {
    // No match: every start offset is tried.
    auto r = lua::lib::PatternFind(Text(), "%d%d%d%d%d", std::nullopt, false, &budget);
    if (!r || *r) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_FindAbsentPattern);

void BM_FindPlain(benchmark::State& state) {
  Budget budget;
  for (auto _ : state) {
    auto r = lua::lib::PatternFind(Text(), "omega", std::nullopt, false, &budget);
    if (!r || *r) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_FindPlain);

void BM_Format(benchmark::State& state) {
  using V = lua::lib::FormatValue;
  const std::vector<V> args = {V::String("sensor"), V::Integer(42), V::Number(3.14159), V::Integer(255)};
  Budget budget;
  for (auto _ : state) {
    auto r = lua::lib::StringFormat("%s #%05d = %.3f (0x%x)", args, nullptr, 1 << 20, &budget);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->data());
  }
}
BENCHMARK(BM_Format);

}  // namespace

BENCHMARK_MAIN();
