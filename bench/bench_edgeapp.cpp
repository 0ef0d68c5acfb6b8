// Edge-app handler runs, beside one bare engine run of the same handler
// (the service's Pool with its shared bindings, ExecuteCompiled of
// `return params.n` with no trellan host interface):
//   BareEngineRun            Acquire, ExecuteCompiled, Release;
//   ManagerInvoke            Manager::Invoke: lookup, params decoded, a run
//                            in the app's environment (the shared bindings
//                            and the app's trellan host interface);
//   ManagerInvokeMessage     Manager::InvokeMessage, what the link's call runs;
//   InvokeHandler            the local_edge_app_invoke handler over it: the
//                            params Struct to JSON text and back, the run,
//                            the result to a Struct;
//   ManagerInvokeMessageOnNewThread  the same on a new thread per call,
//                            as the link runs a call when none of its call
//                            threads is free;
//   CompileApp               compiling one app (its environment filed once),
//                            and its heap bytes;
//   WorkerPool/<workers>     sustained invocations through the round-robin
//                            worker pool "lua.bundle" with 1, 4 and 16 workers
//                            (items_per_second);
//   LinkInvoke/<timer>       a local_edge_app_invoke call from the fake
//                            platform to its answer, through a real
//                            controller on loopback, timed on the
//                            platform's I/O thread: p50 and p99 (µs), and
//                            no_app_p50_us, the same call to an app that
//                            does not exist (the link and dispatch alone).
//                            timer_polling: that thread polls for the
//                            answers, so the figures hold the controller and
//                            the loopback alone; timer_sleeping: it waits in
//                            epoll, and each figure includes its wake-up.
// The aim: LinkInvoke p50 within 2x the bare run plus 100 µs.
#include <malloc.h>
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
#include "internal/handlers/edge_app_invoke.h"
#include "internal/edgeapp/state_store.h"
#include "internal/scripting/dispatcher.h"
#include "internal/edgeapp/supervisor.h"
#include "tests/fakeplatform/fake_platform.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

namespace {

using namespace edgeapp;
using namespace std::chrono_literals;
namespace v1 = tarnwick::trellan::v1;

constexpr const char* kHandler = "return params.n";
constexpr const char* kMessageScript = "function exports.h(p) return p.n end";

// As the service builds it: the shared bindings with the service scripts'
// host functions (http, log, io).
std::shared_ptr<scripting::Pool> ThePool() {
  static auto pool = scripting::Pool::NewPoolWithDispatcher(
      config::LuaConfig{50, 50, 10}, std::make_shared<scripting::Dispatcher>(base::Logger(), nullptr), base::Logger());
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
  PreparedBindingsPtr Prepare(std::vector<lua::Binding> b) override { return inner_.Prepare(std::move(b)); }
  base::Result<lua::HostValue> Run(const base::Context& ctx, const lua::ProgramPtr& p, const PreparedBindingsPtr& b,
                                   lua::HostMap g) override {
    auto r = inner_.Run(ctx, p, b, std::move(g));
    done.fetch_add(1, std::memory_order_release);
    return r;
  }
  base::Result<lua::HostValue> CallExport(const base::Context& ctx, const lua::ProgramPtr& p,
                                          const PreparedBindingsPtr& b, lua::HostMap g, std::string_view m,
                                          std::string_view e, const lua::HostValue& a) override {
    return inner_.CallExport(ctx, p, b, std::move(g), m, e, a);
  }

 private:
  PoolRunner inner_;
};

struct Fixture {
  std::shared_ptr<CountingRunner> runner = std::make_shared<CountingRunner>(ThePool());
  std::shared_ptr<Manager> mgr;
  std::string dir = testsupport::MakeTempDir("bench_edgeapp_state_");
  // The service's host interface: state, configuration, commands and the
  // field connections' functions.
  Fixture() {
    auto d = std::make_shared<Dispatcher>(nullptr, SQLiteStateStore::Open(dir + "/state.sqlite3").value(),
                                          base::Logger(), std::make_shared<MemoryConfigStore>());
    d->WithPolicyHolder(std::make_shared<pathpolicy::PolicyHolder>());
    d->WithMQTTRegistry(std::make_shared<mqtt::MQTTClientRegistry>());
    d->WithModbusRegistry(std::make_shared<modbus::ModbusClientRegistry>());
    d->WithOPCUARegistry(std::make_shared<opcuaconn::OPCUAClientRegistry>());
    mgr = std::make_shared<Manager>(runner, d, base::Logger());
    EdgeAppDefinition app;
    app.ID = "bench";
    app.Version = "1";
    app.Handlers["h"] = kHandler;
    app.OnMessage = kMessageScript;
    mgr->Reconcile({app});
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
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

// What local_edge_app_invoke runs: the message script's top level, then the
// exported function.
void ManagerInvokeMessage(benchmark::State& state) {
  Fixture f;
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = f.mgr->InvokeMessage(ctx, "bench", "h", R"({"n":1})");
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(ManagerInvokeMessage);

class ManagerInvoker final : public handlers::EdgeAppInvoker {
 public:
  explicit ManagerInvoker(std::shared_ptr<Manager> m) : mgr_(std::move(m)) {}
  base::Result<lua::HostValue> InvokeMessage(const base::Context& ctx, const std::string& app_id,
                                             const std::string& function, const std::string& params_json) override {
    return mgr_->InvokeMessage(ctx, app_id, function, params_json);
  }

 private:
  std::shared_ptr<Manager> mgr_;
};

void InvokeHandler(benchmark::State& state) {
  Fixture f;
  auto handler = handlers::NewEdgeAppInvokeHandler(std::make_shared<ManagerInvoker>(f.mgr), base::Logger());
  auto ctx = base::Context::Background();
  v1::EdgeAppInvokeRequest req;
  req.set_edge_app_id("bench");
  req.set_function("h");
  (*req.mutable_params()->mutable_fields())["n"].set_number_value(1);
  for (auto _ : state) {
    auto r = handler(ctx, req);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(InvokeHandler);

// The same on a new thread per call, as the link runs a call when none of its
// call threads is free.
void ManagerInvokeMessageOnNewThread(benchmark::State& state) {
  Fixture f;
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    std::thread([&] {
      auto r = f.mgr->InvokeMessage(ctx, "bench", "h", R"({"n":1})");
      if (!r) state.SkipWithError(r.error().Text().c_str());
    }).join();
  }
}
BENCHMARK(ManagerInvokeMessageOnNewThread)->UseRealTime();

// What an app's own run environment costs once, at compilation: time and
// heap bytes per compiled app (the handler compiled, the host interface
// built and filed with the shared bindings).
void CompileApp(benchmark::State& state) {
  Fixture f;
  EdgeAppDefinition app;
  app.ID = "bench";
  app.Version = "2";
  app.Handlers["h"] = kHandler;
  std::vector<CompiledApp> kept;
  const size_t before = mallinfo2().uordblks;
  for (auto _ : state) kept.push_back(f.mgr->Compile(app).value());
  state.counters["heap_bytes_per_app"] = double(mallinfo2().uordblks - before) / double(kept.size());
}
BENCHMARK(CompileApp)->Iterations(200);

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

constexpr int kLinkInvokeCalls = 2000;

void LinkInvoke(benchmark::State& state, fakeplatform::TimerWait wait) {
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
  // Beside each call, one to an app that does not exist: what the link and
  // the dispatch cost without a script run. The platform times each round
  // trip on its own I/O thread, from the call's write to its answer.
  v1::ControllerBoundCall unknown = call;
  unknown.mutable_local_edge_app_invoke()->set_edge_app_id("absent");
  std::vector<double> us, bare_us;
  for (auto _ : state) {
    auto answers = platform.TimeCalls({call, unknown}, id + 1, 2 * kLinkInvokeCalls, 30s, wait);
    id += 2 * kLinkInvokeCalls;
    if (answers.size() != 2 * kLinkInvokeCalls || !answers[0].answer.has_result()) {
      state.SkipWithError("no answer");
      break;
    }
    for (size_t i = 0; i < answers.size(); ++i) {
      (i % 2 == 0 ? us : bare_us).push_back(std::chrono::duration<double, std::micro>(answers[i].elapsed).count());
    }
  }
  auto percentile = [](std::vector<double>& v, int p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * p / 100)];
  };
  state.counters["p50_us"] = percentile(us, 50);
  state.counters["p99_us"] = percentile(us, 99);
  state.counters["no_app_p50_us"] = percentile(bare_us, 50);
  controller.Signal(SIGTERM);
  controller.Wait(15s);
  std::filesystem::remove_all(dir);
}
BENCHMARK_CAPTURE(LinkInvoke, timer_polling, fakeplatform::TimerWait::kPolling)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LinkInvoke, timer_sleeping, fakeplatform::TimerWait::kSleeping)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
