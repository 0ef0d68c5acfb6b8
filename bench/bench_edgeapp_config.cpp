// trellan.config.get over the encrypted configuration store with 100 apps of
// 20 values each (aim: under 50 µs a call), beside the in-memory store:
//   StoreGet        one EncryptedConfigStore::Get (stat, cached parse, one
//                   AES-GCM open, one JSON decode);
//   MemoryGet       the same read from MemoryConfigStore;
//   HostConfigGet   trellan.config.get called through its host binding, as a
//                   script's call reaches it (argument and result codecs included).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/edgeapp/encrypted_config_store.h"
#include "internal/edgeapp/host_interface.h"
#include "lua/embed/environment.h"
#include "tests/support/key_pem.h"

namespace {

namespace fs = std::filesystem;
using namespace edgeapp;

template <class Store>
void Fill(Store& s) {
  for (int a = 0; a < 100; ++a) {
    ConfigMap values;
    for (int v = 0; v < 20; ++v) values[fmt::format("value{}", v)] = lua::HostValue(fmt::format("setting-{}-{}", a, v));
    if (!s.WriteEdgeApp(fmt::format("app-{}", a), values)) std::abort();
  }
}

std::shared_ptr<EncryptedConfigStore> Encrypted() {
  static std::shared_ptr<EncryptedConfigStore> store = [] {
    const fs::path dir = fs::temp_directory_path() / fmt::format("bench_edgeapp_config_{}", ::getpid());
    fs::remove_all(dir);
    auto s = EncryptedConfigStore::Open((dir / "edge-app-config.json").string(), testsupport::NewP256KeyPEM()).value();
    Fill(*s);
    return s;
  }();
  return store;
}

void StoreGet(benchmark::State& state) {
  auto s = Encrypted();
  int i = 0;
  for (auto _ : state) {
    auto v = s->Get(fmt::format("app-{}", i % 100), fmt::format("value{}", i % 20));
    if (!v || !*v) state.SkipWithError("missing value");
    ++i;
  }
}
BENCHMARK(StoreGet);

void MemoryGet(benchmark::State& state) {
  MemoryConfigStore s;
  Fill(s);
  int i = 0;
  for (auto _ : state) {
    auto v = s.Get(fmt::format("app-{}", i % 100), fmt::format("value{}", i % 20));
    if (!v || !*v) state.SkipWithError("missing value");
    ++i;
  }
}
BENCHMARK(MemoryGet);

void HostConfigGet(benchmark::State& state) {
  Dispatcher d(nullptr, nullptr, base::Logger(), Encrypted());
  auto env = lua::NewEnvironment(d.RegisterFor("app-42", "info", {})).value();
  auto ctx = base::Context::Background();
  lua::HostValue args[] = {lua::HostValue("value7"), lua::HostValue()};
  for (auto _ : state) {
    auto v = lua::InvokeHost(&ctx, env.get(), "trellan.config.get", args);
    if (!v || !v->IsString()) state.SkipWithError("missing value");
  }
}
BENCHMARK(HostConfigGet);

}  // namespace

BENCHMARK_MAIN();
