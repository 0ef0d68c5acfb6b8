// OPC UA client against the node test server on 127.0.0.1: data-change
// notifications received per second, and the round trip of one write. And
// an edge app's endpoint (client, subscription, the actor's mailbox, the
// event's JSON and one handler call per change, to a handler that does
// nothing) beside the client alone taking the same stream: the same
// subscription and items, the server publishing as fast as it can.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "bench/counting_invoker.h"
#include "internal/connectors/opcua/endpoint.h"
#include "internal/opcua/client.h"
#include "internal/opcua/nodeid.h"
#include "internal/opcua/testing.h"

namespace {

using namespace std::chrono_literals;

constexpr int kFastVariables = 1000;

// A quiet server for round trips, a busy one (kFastVariables changing every
// 10 ms) for notifications, so the one's load does not skew the other.
// Static owners stop the servers when the program exits.
std::unique_ptr<opcua::testing::TestServer> StartServer(int fast_variables) {
  opcua::testing::TestServer::Options o;
  o.fast_variables = fast_variables;
  auto s = opcua::testing::TestServer::Start(o);
  if (!s) {
    fmt::print(stderr, "opcua test server: {}\n", s.error().Text());
    return nullptr;
  }
  return std::move(*s);
}

opcua::testing::TestServer* QuietServer() {
  static auto server = StartServer(0);
  return server.get();
}

opcua::testing::TestServer* BusyServer() {
  static auto server = StartServer(kFastVariables);
  return server.get();
}

std::shared_ptr<opcua::Client> Connect(opcua::testing::TestServer* server, const char* policy,
                                       opcua::SecurityMode mode) {
  static auto cert = opcua::testing::MakeCertificate("urn:controller:bench-client");
  opcua::ClientOptions o;
  o.endpoint_url = server->Url();
  o.security_policy = policy;
  o.security_mode = mode;
  o.client_cert_der = cert.der;
  o.client_key = cert.key;
  auto c = opcua::Client::Create(o);
  if (!c || !(*c)->Connect(base::Context::Background())) return nullptr;
  return *c;
}

// What an endpoint subscribes to: every fast variable, sampled every 10 ms,
// with room for a publishing interval's changes.
constexpr uint32_t kEndpointSamplingMs = 10;
constexpr uint32_t kEndpointQueue = 100;

// The endpoint's items, built directly for the client (an endpoint drops
// the oldest change when an item's queue is full).
std::vector<opcua::MonitoredItemCreateRequest> FastVariableItems(bool discard_oldest) {
  std::vector<opcua::MonitoredItemCreateRequest> items;
  for (int i = 0; i < kFastVariables; i++) {
    opcua::MonitoredItemCreateRequest m;
    m.item.node_id = opcua::NodeId::String(1, fmt::format("Fast.{}", i));
    m.client_handle = static_cast<uint32_t>(i + 1);
    m.sampling_interval_ms = kEndpointSamplingMs;
    m.queue_size = kEndpointQueue;
    m.discard_oldest = discard_oldest;
    items.push_back(m);
  }
  return items;
}

void BM_OpcuaWriteRoundTrip(benchmark::State& state, const char* policy, opcua::SecurityMode mode) {
  if (!QuietServer()) return state.SkipWithError("no test server");
  auto c = Connect(QuietServer(), policy, mode);
  if (!c) return state.SkipWithError("connect failed");
  opcua::WriteRequest req;
  opcua::WriteValue wv;
  wv.node_id = opcua::ParseNodeId("ns=1;s=Double").value();
  req.nodes_to_write.push_back(wv);
  double v = 0;
  for (auto _ : state) {
    req.nodes_to_write[0].value.value = opcua::Variant(v++);
    auto res = c->Write(base::Context::Background(), req);
    if (!res || res->results.empty() || res->results[0].code != 0) return state.SkipWithError("write failed");
  }
  c->Close();
}
BENCHMARK_CAPTURE(BM_OpcuaWriteRoundTrip, None, "None", opcua::SecurityMode::kNone)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpcuaWriteRoundTrip, Basic256Sha256_SignAndEncrypt, "Basic256Sha256",
                  opcua::SecurityMode::kSignAndEncrypt)
    ->UseRealTime();

void BM_OpcuaDataChangeNotifications(benchmark::State& state, const char* policy, opcua::SecurityMode mode) {
  if (!BusyServer()) return state.SkipWithError("no test server");
  auto c = Connect(BusyServer(), policy, mode);
  if (!c) return state.SkipWithError("connect failed");
  auto q = std::make_shared<opcua::NotificationQueue>(32);
  opcua::SubscriptionParameters params;
  params.publishing_interval_ms = 50;
  auto sub = c->Subscribe(base::Context::Background(), params, q);
  if (!sub) return state.SkipWithError("subscribe failed");
  if (!(*sub)->Monitor(base::Context::Background(), FastVariableItems(/*discard_oldest=*/false))) {
    return state.SkipWithError("monitor failed");
  }
  int64_t received = 0;
  for (auto _ : state) {
    auto n = q->Pop(base::Context::Background());
    if (!n || !*n) return state.SkipWithError("queue closed");
    received += static_cast<int64_t>((*n)->items.size());
  }
  state.counters["notifications_per_s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  c->Close();
}
BENCHMARK_CAPTURE(BM_OpcuaDataChangeNotifications, None, "None", opcua::SecurityMode::kNone)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK_CAPTURE(BM_OpcuaDataChangeNotifications, Basic256Sha256_SignAndEncrypt, "Basic256Sha256",
                  opcua::SecurityMode::kSignAndEncrypt)
    ->UseRealTime()
    ->MinTime(3);


// The client alone, with the subscription an endpoint makes (its default
// parameters) and the endpoint's items.
void BM_OpcuaClientEndpointStream(benchmark::State& state) {
  if (!BusyServer()) return state.SkipWithError("no test server");
  auto c = Connect(BusyServer(), "None", opcua::SecurityMode::kNone);
  if (!c) return state.SkipWithError("connect failed");
  auto q = std::make_shared<opcua::NotificationQueue>(32);
  auto sub = c->Subscribe(base::Context::Background(), opcua::SubscriptionParameters{}, q);
  if (!sub) return state.SkipWithError("subscribe failed");
  if (!(*sub)->Monitor(base::Context::Background(), FastVariableItems(/*discard_oldest=*/true))) {
    return state.SkipWithError("monitor failed");
  }
  std::atomic<int64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto n = q->Pop(base::Context::Background());
      if (!n || !*n) return;
      received += static_cast<int64_t>((*n)->items.size());
    }
  });
  std::this_thread::sleep_for(1s);  // past the initial values
  const int64_t start = received;
  for (auto _ : state) std::this_thread::sleep_for(250ms);
  state.counters["notifications_per_s"] =
      benchmark::Counter(static_cast<double>(received - start), benchmark::Counter::kIsRate);
  stop = true;
  c->Close();  // closes the queue, which ends the reader
  reader.join();
}
BENCHMARK(BM_OpcuaClientEndpointStream)->UseRealTime()->MinTime(5)->Unit(benchmark::kMillisecond);

void BM_OpcuaEndpointHandler(benchmark::State& state) {
  if (!BusyServer()) return state.SkipWithError("no test server");
  dunmarrow::actor::Runtime rt;
  auto invoker = std::make_shared<CountingInvoker>();
  auto registry = std::make_shared<opcuaconn::OPCUAClientRegistry>();
  connectors::OPCUAEndpointSpec spec;
  spec.Name = "bench";
  spec.Endpoint = BusyServer()->Url();
  for (int i = 0; i < kFastVariables; i++) {
    connectors::OPCUASubscriptionSpec s;
    s.Handler = "noop";
    s.SamplingMS = kEndpointSamplingMs;
    s.QueueSize = kEndpointQueue;
    spec.Subscriptions[fmt::format("ns=1;s=Fast.{}", i)] = s;
  }
  std::atomic<int64_t> dropped{0};
  auto log = base::Logger::ToFunction(
      [&](std::string_view line) {
        if (line.find("mailbox full") != std::string_view::npos) ++dropped;
      },
      base::LogLevel::kWarn);
  if (!opcuaconn::StartOPCUAEndpoint(rt, {{invoker, nullptr}, registry}, "app", log, spec)) {
    return state.SkipWithError("start failed");
  }
  for (int i = 0; i < 1000 && invoker->calls == 0; ++i) std::this_thread::sleep_for(10ms);
  if (invoker->calls == 0) return state.SkipWithError("no notifications");
  std::this_thread::sleep_for(1s);  // past the initial values
  const int64_t start = invoker->calls, start_dropped = dropped;
  for (auto _ : state) std::this_thread::sleep_for(250ms);
  state.counters["notifications_per_s"] =
      benchmark::Counter(static_cast<double>(invoker->calls - start), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped - start_dropped);
  (void)opcuaconn::StopOPCUAEndpoint(rt, "app", "bench");
}
BENCHMARK(BM_OpcuaEndpointHandler)->UseRealTime()->MinTime(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
