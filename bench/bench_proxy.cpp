// The local proxy under load: wrk against the local HTTP server (router,
// middleware ask through the actor workers, the platform call over the
// link), the fake platform answering at once, with 2, 16 and 64
// connections; beside it the same calls made directly on the link's Manager
// by as many threads, without HTTP or middleware. Prints requests per
// second, p99 latency and the proxy's share of the direct rate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/trellanapp/actor_wiring.h"
#include "internal/httpserver/server.h"
#include "internal/outbox/noop_outbox.h"
#include "internal/scripting/dispatcher.h"
#include "internal/scripting/pool.h"
#include "internal/transport/edge_ws_transport.h"
#include "internal/transport/manager.h"
#include "tests/fakeplatform/fake_platform.h"

namespace {

namespace edgev1 = tarnwick::edge::v1;
namespace v1 = tarnwick::trellan::v1;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Used for both sides. wrk receives it in whole seconds, so a fraction would be cut off there:
// 2500 ms would become -d2s, while direct() would still run the full time.
constexpr auto kRunFor = 3s;

// Zero stands for no measurement: viaWrk leaves a field at 0 when its line is missing from the
// output.
struct Figures {
  double per_second = 0;
  double p99_ms = 0;
};

// The platform's answer: 200 and a small JSON body, at once.
std::optional<edgev1::EdgeEnvelope> answer(const edgev1::Call& call) {
  v1::CloudBoundResponse resp;
  resp.mutable_proxy()->set_status_code(200);
  resp.mutable_proxy()->set_body("{\"ok\":true}");
  edgev1::EdgeEnvelope env;
  // The result carries the id of the call it answers, which ties it to that call when many are
  // under way on one link.
  env.mutable_result()->set_id(call.id());
  env.mutable_result()->set_body(resp.SerializeAsString());
  return env;
}

// Method and path match the request wrk sends in viaWrk, so both sides ask the platform for the
// same thing.
v1::CloudBoundCall proxyCall() {
  v1::CloudBoundCall call;
  auto* p = call.mutable_proxy();
  p->set_method("GET");
  p->set_path("/api/items");
  (*p->mutable_headers())["Accept"] = "*/*";
  (*p->mutable_headers())["User-Agent"] = "wrk";
  return call;
}

Figures direct(transport::Manager& m, int threads) {
  std::atomic<bool> stop{false};
  // One vector per thread, sized before the threads start, so they can record without a lock; the
  // vectors are merged only after the joins.
  std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
  std::vector<std::thread> ts;
  const auto call = proxyCall();
  const auto t0 = Clock::now();
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      while (!stop) {
        const auto s = Clock::now();
        // A failed call leaves no sample but its time still passes, so failures lower the rate.
        if (!m.Call(base::Context::Background(), call)) continue;
        lat[static_cast<size_t>(i)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      }
    });
  }
  std::this_thread::sleep_for(kRunFor);
  stop = true;
  for (auto& t : ts) t.join();
  // Taken after the joins, because calls still running when stop was set finish and are counted
  // too.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.per_second = static_cast<double>(all.size()) / secs;
  // Index of the 99th percentile in the sorted list: 1000 samples give 1000 * 99 / 100 = 990.
  if (!all.empty()) f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

// Converts the units the regex in viaWrk lets through: 850 us becomes 0.85 and 1.2 s becomes 1200,
// while ms stays as it is.
double toMillis(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

Figures viaWrk(uint16_t port, int connections) {
  // wrk refuses more threads than connections, hence the minimum: 2 connections run as -t2 -c2, 64
  // as -t4 -c64. Its error output is merged in, so the messages printed below can show the cause.
  const std::string cmd = fmt::format("wrk -t{} -c{} -d{}s --latency http://127.0.0.1:{}/api/items 2>&1",
                                      std::min(connections, 4), connections,
                                      std::chrono::duration_cast<std::chrono::seconds>(kRunFor).count(), port);
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.per_second = std::stod(m[1]);
  // This line appears only because of --latency, which makes wrk print its latency distribution.
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = toMillis(m[1], m[2]);
  if (f.per_second == 0) fmt::print(stderr, "wrk gave no figures:\n{}\n", out);
  // wrk adds a line with this text when responses had other statuses; the figures are returned all
  // the same, so the warning is the only sign.
  if (out.find("Non-2xx") != std::string::npos) fmt::print(stderr, "wrk saw failures:\n{}\n", out);
  return f;
}

}  // namespace

int main() {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    fmt::print("bench_proxy: wrk is not installed; skipped\n");
    // Returns success, so a machine without wrk does not count as a failed run.
    return 0;
  }
  fakeplatform::Options po;
  po.record = false;
  fakeplatform::FakePlatform platform(po);
  // Set before the link is started, so the first call already finds its responder.
  platform.SetCallResponder(answer);

  const base::Logger log;  // silent
  auto ob = std::shared_ptr<outbox::Outbox>(outbox::NewNoopOutbox());
  auto link = std::make_shared<transport::EdgeWSTransport>(platform.url(), config::TLSConfig{}, log);
  auto manager = std::make_shared<transport::Manager>(link, nullptr, ob, log);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Run holds its thread until ctx is cancelled, so it gets a thread of its own; the lambda keeps
  // its own copies of the manager and the context.
  std::thread link_task([manager, ctx = ctx] { (void)manager->Run(ctx); });
  while (!manager->Connected()) std::this_thread::sleep_for(1ms);

  // The middleware stage as the service runs it: five workers, no routes.
  auto runtime = trellanapp::NewTrellanRuntime(log);
  auto pool = scripting::Pool::NewPoolWithDispatcher({50, 50, 10},
                                                     std::make_shared<scripting::Dispatcher>(log, nullptr), log);
  auto ids = trellanapp::NewMiddlewarePool(*runtime, pool, log, 5);
  if (!ids) return 1;
  auto gateway = std::make_shared<trellanapp::ActorMiddlewareGateway>(*runtime, *ids);

  config::Config cfg;
  cfg.Host = "127.0.0.1";
  // Port 0 lets the system choose a free port; the real one is read back from ListeningAddr once
  // the server listens.
  cfg.Port = 0;
  auto server = std::make_shared<httpserver::Server>(cfg, manager, gateway, ob, log);
  std::thread http_task([server, ctx = ctx] { (void)server->ListenAndServe(ctx); });
  server->WaitListening(5s);
  const std::string addr = server->ListeningAddr().value_or(":0");
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  fmt::print("{:<14} {:>12} {:>10} {:>12} {:>10} {:>8}\n", "connections", "proxy req/s", "p99 ms", "direct/s",
             "p99 ms", "share");
  for (int c : {2, 16, 64}) {
    // The two measurements run one after the other over the same manager, so they do not compete;
    // c is the number of threads here and of connections for wrk.
    const Figures d = direct(*manager, c);
    const Figures p = viaWrk(port, c);
    fmt::print("{:<14} {:>12.0f} {:>10.2f} {:>12.0f} {:>10.2f} {:>8.2f}\n", c, p.per_second, p.p99_ms, d.per_second,
               d.p99_ms, d.per_second > 0 ? p.per_second / d.per_second : 0.0);
  }
  // One cancel ends both tasks. It must come before the joins, which would otherwise wait forever,
  // and both threads must be joined before their objects are destroyed.
  cancel();
  http_task.join();
  link_task.join();
  return 0;
}
