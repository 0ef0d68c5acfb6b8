// Speed of the script library cores: patterns and formatting on 1 MiB of
// text, SHA-256 beside a raw OpenSSL digest of the same bytes, JSON reading
// beside Boost.JSON, and the table sort beside std::stable_sort. Every core runs
// with a meter, as under a script, so the per-step charging is included.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <algorithm>
#include <random>

#include "lua/lib/encoding.h"
#include "lua/lib/format.h"
#include "lua/lib/json.h"
#include "lua/lib/pattern.h"
#include "lua/lib/sort.h"

namespace {

// Times the library cores directly from C++, without a script or an interpreter, and sets some of
// them beside a plain library doing similar work. The text and JSON inputs are built once on first
// use and shared by the benchmarks that read them. Each core is handed a Budget that adds up the
// charged units and accepts every charge, so metering costs time but never stops the work. A
// result that is not the expected one aborts the program, so a broken core yields no figure.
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
      // A line break after every tenth word, while the words repeat every eight, so successive
      // lines start with different words.
      t += (i % 10 == 9) ? '\n' : ' ';
    }
    // The last word can overshoot. Cutting to exactly 1 MiB keeps the fixed 1 << 20 in the
    // throughput figures true.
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
    // Each run of letters is wrapped, so alpha becomes <alpha> while 4711 stays as it is. Eight
    // words take 45 bytes with separators and gain 14, so the result is about 1.3 MiB.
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
    // Finding something is a failure too. The longest digit run in the text is the four of 4711,
    // so five digits cannot match, yet each 4711 takes the matcher four digits deep before it
    // fails.
    if (!r || *r) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_FindAbsentPattern);

void BM_FindPlain(benchmark::State& state) {
  Budget budget;
  for (auto _ : state) {
    // The needle holds no pattern characters and never occurs. Only epsilon contains an o, so
    // nearly every start offset fails on its first byte.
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
    // The result is "sensor #00042 = 3.142 (0xff)", which covers padding, rounding and hexadecimal
    // in one call.
    auto r = lua::lib::StringFormat("%s #%05d = %.3f (0x%x)", args, nullptr, 1 << 20, &budget);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r->data());
  }
}
BENCHMARK(BM_Format);

// About 1 MiB of JSON: an array of small records.
const std::string& JsonDocument() {
  static const std::string doc = [] {
    std::string d = "[";
    // The size is tested before a record is added, so the document ends slightly above 1 MiB. The
    // decoders therefore report its real size, not 1 << 20.
    for (int i = 0; d.size() < (1 << 20); ++i) {
      if (i > 0) d += ",";
      // std::to_string prints a double with six decimals, so record 3 carries 0.750000.
      d += "{\"id\":" + std::to_string(i) + ",\"name\":\"sensor " + std::to_string(i) +
           "\",\"value\":" + std::to_string(i * 0.25) + ",\"ok\":true,\"tags\":[\"a\",\"b\"]}";
    }
    return d + "]";
  }();
  return doc;
}

// Counts the events, as a table-building binding would see them.
class CountingSink : public lua::lib::JsonSink {
 public:
  base::Status Null() override { return Count(); }
  base::Status Boolean(bool) override { return Count(); }
  base::Status Integer(int64_t) override { return Count(); }
  base::Status Number(double) override { return Count(); }
  base::Status String(std::string_view) override { return Count(); }
  base::Status BeginArray() override { return Count(); }
  base::Status BeginObject() override { return Count(); }
  base::Status Key(std::string_view) override { return Count(); }
  base::Status End() override { return Count(); }
  int64_t events = 0;

 private:
  // Every event goes through here and reports success, so the sink never ends the decoding early.
  base::Status Count() {
    ++events;
    return {};
  }
};

void BM_JsonDecodeCore(benchmark::State& state) {
  Budget budget;
  for (auto _ : state) {
    // A new sink per pass starts the count at zero again.
    CountingSink sink;
    if (!lua::lib::JsonDecode(JsonDocument(), sink, &budget)) std::abort();
    benchmark::DoNotOptimize(sink.events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * JsonDocument().size()));
}
BENCHMARK(BM_JsonDecodeCore);

void BM_JsonDecodeBoostJson(benchmark::State& state) {
  for (auto _ : state) {
    // This builds a whole value tree, while the core above only sends events to a counter, so the
    // two rows do not measure equal work. Malformed input would throw here.
    boost::json::value v = boost::json::parse(JsonDocument());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * JsonDocument().size()));
}
BENCHMARK(BM_JsonDecodeBoostJson);

void BM_StableSortCore(benchmark::State& state) {
  std::vector<int64_t> items(100'000);
  // The fixed seed gives the same numbers on every run, and BM_StableSortStd repeats it with the
  // same formula, so both sorts get identical input.
  std::mt19937_64 rng(1);
  for (auto& v : items) v = static_cast<int64_t>(rng() % 1'000'000);
  Budget budget;
  for (auto _ : state) {
    auto sorted = lua::lib::StableValueSort(
        items, [](int64_t a, int64_t b) -> base::Result<bool> { return a < b; }, &budget);
    if (!sorted) std::abort();
    benchmark::DoNotOptimize(sorted->data());
  }
}
BENCHMARK(BM_StableSortCore);

void BM_StableSortStd(benchmark::State& state) {
  std::vector<int64_t> items(100'000);
  std::mt19937_64 rng(1);
  for (auto& v : items) v = static_cast<int64_t>(rng() % 1'000'000);
  for (auto _ : state) {
    // std::stable_sort works in place, so without a copy every pass after the first would sort
    // sorted data. The copying is timed as well.
    std::vector<int64_t> copy = items;
    std::stable_sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_StableSortStd);

}  // namespace

BENCHMARK_MAIN();
