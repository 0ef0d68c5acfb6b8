// Edge-app handler runs, beside one bare engine run of the same handler
// (the service's Pool, ExecuteCompiled of `return params.n` with no host
// interface):
//   BareEngineRun            Acquire, ExecuteCompiled, Release;
//   ManagerInvoke            Manager::Invoke: lookup, the app's trellan host
//                            interface built and added, params decoded, run;
//   WorkerPool/<workers>     sustained invocations through the round-robin
//                            worker pool "lua.bundle" with 1, 4 and 16 workers
//                            (items_per_second);
//   LinkInvoke               a local_edge_app_invoke call from the fake
//                            platform to its answer, through a real
//                            controller on loopback: p50 and p99 (µs).
// The aim: LinkInvoke p50 within 2x the bare run plus 100 µs.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "dunmarrow/src/actor/runtime.h"
#include "internal/edgeapp/pool_runner.h"
#include "internal/edgeapp/supervisor.h"
#include "tests/fakeplatform/fake_platform.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

namespace {

using namespace edgeapp;
using namespace std::chrono_literals;
namespace v1 = tarnwick::trellan::v1;
using Clock = std::chrono::steady_clock;

constexpr const char* kHandler = "return params.n";

std::shared_ptr<scripting::Pool> ThePool() {
  static auto pool = scripting::Pool::NewPoolWithDispatcher(config::LuaConfig{50, 50, 10}, nullptr, base::Logger());
  return pool;
}

void BareEngineRun(benchmark::State& state) {
  auto pool = ThePool();
  auto program = scripting::CompileScript(kHandler, "bench/h").value();
  auto ctx = base::Context::Background();
  scripting::Globals globals{{"params", lua::HostValue(lua::HostMap{{"n", lua::HostValue(1.0)}})}};
  for (auto _ : state) {
    auto e = pool->Acquire().value();
    auto r = e->ExecuteCompiled(ctx, program, globals);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    pool->Release(std::move(e));
  }
}
BENCHMARK(BareEngineRun);

// Counts finished runs, so the pool benchmark knows when its work is done.
class CountingRunner final : public ScriptRunner {
 public:
  explicit CountingRunner(std::shared_ptr<scripting::Pool> p) : inner_(std::move(p)) {}
  std::atomic<int64_t> done{0};
  base::Result<lua::ProgramPtr> Compile(std::string_view s, std::string_view c) override { return inner_.Compile(s, c); }
  base::Result<lua::HostValue> Run(const base::Context& ctx, const lua::ProgramPtr& p, std::vector<lua::Binding> b,
                                   const lua::HostMap& g) override {
    auto r = inner_.Run(ctx, p, std::move(b), g);
    done.fetch_add(1, std::memory_order_release);
    return r;
  }
  base::Result<lua::HostValue> CallExport(const base::Context& ctx, const lua::ProgramPtr& p,
                                          std::vector<lua::Binding> b, std::string_view m, std::string_view e,
                                          const lua::HostValue& a) override {
    return inner_.CallExport(ctx, p, std::move(b), m, e, a);
  }

 private:
  PoolRunner inner_;
};

struct Fixture {
  std::shared_ptr<CountingRunner> runner = std::make_shared<CountingRunner>(ThePool());
  std::shared_ptr<Manager> mgr;
  Fixture() {
    auto d = std::make_shared<Dispatcher>(nullptr, nullptr, base::Logger(), std::make_shared<MemoryConfigStore>());
    mgr = std::make_shared<Manager>(runner, d, base::Logger());
    EdgeAppDefinition app;
    app.ID = "bench";
    app.Version = "1";
    app.Handlers["h"] = kHandler;
    mgr->Reconcile({app});
  }
};

void ManagerInvoke(benchmark::State& state) {
  Fixture f;
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = f.mgr->Invoke(ctx, "bench", "h", R"({"n":1})", nullptr);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(ManagerInvoke);

void WorkerPool(benchmark::State& state) {
  Fixture f;
  dunmarrow::actor::Runtime rt;
  const int64_t workers = state.range(0);
  auto pool = NewWorkerPool(rt, f.mgr, base::Logger(), workers).value();
  const auto bg = base::Context::Background();
  const int64_t batch = 2000;
  for (auto _ : state) {
    const int64_t target = f.runner->done.load() + batch;
    int64_t sent = 0;
    while (sent < batch) {
      auto ack = rt.Send(bg, kWorkerRouterID, MsgInvokeBundleHandler{std::nullopt, "bench", "h", R"({"n":1})"});
      if (ack.Result == "accepted") {
        ++sent;
      } else {
        std::this_thread::yield();  // a full mailbox: let the workers catch up
      }
    }
    while (f.runner->done.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(WorkerPool)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

void LinkInvoke(benchmark::State& state) {
  fakeplatform::FakePlatform platform;
  const std::string dir = testsupport::MakeTempDir("bench_edgeapp_");
  testsupport::ProcessOptions options;
  options.env["PROGRAMDATA"] = dir;
  options.env["PLATFORM_URL"] = "ws://127.0.0.1:" + std::to_string(platform.port());
  options.env["PORT"] = std::to_string(testsupport::FreeTCPPort());
  options.env["HOST"] = "127.0.0.1";
  options.env["LOG_LEVEL"] = "warn";
  testsupport::RunningProcess controller(CONTROLLER_BIN, {}, options);
  if (!platform.WaitForConnections(1, 20s)) {
    state.SkipWithError("controller did not connect");
    return;
  }
  v1::ControllerConfigUpdate u;
  auto* app = u.add_edge_apps();
  app->set_id("bench");
  app->set_version("1");
  app->set_on_message("function exports.h(p) return p.n end");
  platform.SendConfig(u);

  v1::ControllerBoundCall call;
  auto* inv = call.mutable_local_edge_app_invoke();
  inv->set_edge_app_id("bench");
  inv->set_function("h");
  (*inv->mutable_params()->mutable_fields())["n"].set_number_value(1);
  uint64_t id = 0;
  // Until the push is applied the calls answer "bundle not found".
  for (int i = 0; i < 200; ++i) {
    platform.SendCall(++id, call);
    auto a = platform.WaitForAnswer(id, 5s);
    if (a && a->has_result()) break;
    std::this_thread::sleep_for(10ms);
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    platform.SendCall(++id, call);
    auto a = platform.WaitForAnswer(id, 5s);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!a || !a->has_result()) state.SkipWithError("no answer");
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  controller.Signal(SIGTERM);
  controller.Wait(15s);
  std::filesystem::remove_all(dir);
}
BENCHMARK(LinkInvoke)->Iterations(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
