// Edge-app routes and tail triggers through a real controller: wrk at 16
// connections against a route with a trivial handler (compare with
// bench_edgeapp's LinkInvoke, the same handler run by local_edge_app_invoke,
// and with no_app_*, the same server answering 404 without a handler run),
// and lines per second through a tail trigger into a handler that does
// nothing but flag the last line.
#include <signal.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/fakeplatform/fake_platform.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

namespace {

namespace v1 = tarnwick::trellan::v1;
namespace edgev1 = tarnwick::edge::v1;
using namespace std::chrono_literals;

// A controller process linked to a fake platform that lives in this process. platform is declared
// before process, so it is listening when the constructor body reads its port and is destroyed
// after process.
struct Controller {
  explicit Controller(const std::string& dir, int port) {
    testsupport::ProcessOptions options;
    options.env["PROGRAMDATA"] = dir;
    options.env["PLATFORM_URL"] = "ws://127.0.0.1:" + std::to_string(platform.port());
    options.env["PORT"] = std::to_string(port);
    options.env["HOST"] = "127.0.0.1";
    options.env["LOG_LEVEL"] = "warn";
    options.env["EDGE_APP_POLL_MS"] = "10";
    process = std::make_unique<testsupport::RunningProcess>(CONTROLLER_BIN, std::vector<std::string>{}, options);
    // The constructor does not throw when 20 s pass without a connection; both benchmarks test
    // connected before they send a config.
    connected = platform.WaitForConnections(1, 20s);
  }
  ~Controller() {
    // Members are destroyed only after this body, so the platform is still up while the controller
    // has its 15 s to exit.
    process->Signal(SIGTERM);
    process->Wait(15s);
  }
  fakeplatform::FakePlatform platform;
  std::unique_ptr<testsupport::RunningProcess> process;
  bool connected = false;
};

// One iteration is two wrk runs of 5 s against the same controller, first the app's route and then
// an absent app, so it lasts about 10 s.
void RouteWrk(benchmark::State& state) {
  const std::string dir = testsupport::MakeTempDir("bench_routes_");
  const int port = testsupport::FreeTCPPort();
  Controller c(dir, port);
  if (!c.connected) return state.SkipWithError("controller did not connect");
  v1::ControllerConfigUpdate u;
  auto* app = u.add_edge_apps();
  app->set_id("bench");
  app->set_version("1");
  (*app->mutable_handlers())["h"] = "return 'ok'";
  auto* r = app->add_http();
  r->set_method("GET");
  r->set_path("/h");
  r->set_handler("h");
  // Neither curl nor wrk sends credentials, so the route has to accept requests without them.
  r->mutable_auth()->set_mode("none");
  c.platform.SendConfig(u);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/apps/bench/h";
  // The route answers 200 only once the controller has taken in the config. curl asks up to 200
  // times, 20 ms apart, and the first 200 ends the wait, which keeps start-up out of the wrk
  // figures.
  for (int i = 0; i < 200; ++i) {
    auto probe = testsupport::RunProcess("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", url});
    if (probe.out == "200") break;
    std::this_thread::sleep_for(20ms);
  }
  // req/s and p99 (µs) of wrk at 16 connections against a URL.
  auto wrk = [](const std::string& target) {
    auto out = testsupport::RunProcess("/usr/bin/wrk", {"-t", "4", "-c", "16", "-d", "5s", "--latency", target});
    // A figure whose pattern is not found in wrk's output stays 0.
    std::pair<double, double> got{0, 0};
    std::smatch m;
    if (std::regex_search(out.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) got.first = std::stod(m[1]);
    // wrk picks the unit by size, so the value is brought to microseconds: 850us stays 850, 1.25ms
    // becomes 1250 and 2s becomes 2000000.
    if (std::regex_search(out.out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) {
      double v = std::stod(m[1]);
      if (m[2] == "ms") v *= 1000;
      if (m[2] == "s") v *= 1e6;
      got.second = v;
    }
    return got;
  };
  for (auto _ : state) {
    auto [rps, p99] = wrk(url);
    state.counters["req_per_s"] = rps;
    state.counters["p99_us"] = p99;
    // The same server answering 404 for an app that does not exist: the
    // HTTP side alone, without a handler run.
    auto [bareRps, bareP99] = wrk("http://127.0.0.1:" + std::to_string(port) + "/apps/absent/h");
    state.counters["no_app_req_per_s"] = bareRps;
    state.counters["no_app_p99_us"] = bareP99;
  }
  std::filesystem::remove_all(dir);
}
// The load comes from child processes, so wall time is used; this process's own CPU time would say
// little.
BENCHMARK(RouteWrk)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Each round appends a block of lines closed by "end" and waits for the one event that the handler
// publishes for that last line.
void TailLines(benchmark::State& state) {
  const std::string dir = testsupport::MakeTempDir("bench_tail_");
  Controller c(dir, testsupport::FreeTCPPort());
  if (!c.connected) return state.SkipWithError("controller did not connect");
  std::atomic<int> done{0};
  // Counts calls that carry an edge-app event. Whatever the call, the answer is an empty result
  // with the call's own id, which is how the caller matches it.
  c.platform.SetCallResponder([&](const edgev1::Call& call) -> std::optional<edgev1::EdgeEnvelope> {
    v1::CloudBoundCall req;
    if (req.ParseFromString(call.body()) && req.has_edge_app_event()) done.fetch_add(1);
    edgev1::EdgeEnvelope env;
    env.mutable_result()->set_id(call.id());
    return env;
  });
  const std::string log = dir + "/in.log";
  // The log exists, empty, before the config names it, so the trigger has a file to open.
  std::ofstream(log) << "";
  v1::ControllerConfigUpdate u;
  auto* app = u.add_edge_apps();
  app->set_id("bench");
  app->set_version("1");
  (*app->mutable_handlers())["h"] = "if params.line == 'end' then trellan.publish('done', {}) end";
  auto* t = app->add_triggers();
  t->set_kind("tail");
  t->set_name("t");
  t->set_handler("h");
  t->set_path(log);
  c.platform.SendConfig(u);
  std::this_thread::sleep_for(1s);  // the trigger opens the file
  const int lines = static_cast<int>(state.range(0));
  int rounds = 0;
  for (auto _ : state) {
    std::string text;
    // The text is built before the clock starts, so only the append and the tailing are timed.
    for (int i = 0; i < lines; ++i) text += "2026-01-01T00:00:00Z INFO line " + std::to_string(i) + "\n";
    text += "end\n";
    // done is not reset between rounds, so round n waits until it reaches n.
    const int want = ++rounds;
    auto t0 = std::chrono::steady_clock::now();
    // The temporary stream is closed at the end of this statement, so the whole block is in the
    // file before the wait starts. Append mode keeps the earlier rounds' lines.
    std::ofstream(log, std::ios::app) << text;
    while (done.load() < want && std::chrono::steady_clock::now() - t0 < 120s) std::this_thread::sleep_for(1ms);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    // The closing "end" line is not counted: 50000 lines in 2 s give 25000 per second.
    state.counters["lines_per_s"] = lines / secs;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(TailLines)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
