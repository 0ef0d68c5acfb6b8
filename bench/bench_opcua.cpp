// OPC UA client against the node test server on 127.0.0.1: data-change
// notifications received per second, and the round trip of one write.
#include <benchmark/benchmark.h>

#include <memory>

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
  std::vector<opcua::MonitoredItemCreateRequest> items;
  for (int i = 0; i < kFastVariables; i++) {
    opcua::MonitoredItemCreateRequest m;
    m.item.node_id = opcua::NodeId::String(1, fmt::format("Fast.{}", i));
    m.client_handle = static_cast<uint32_t>(i + 1);
    m.sampling_interval_ms = 10;
    m.queue_size = 100;
    items.push_back(m);
  }
  if (!(*sub)->Monitor(base::Context::Background(), items)) return state.SkipWithError("monitor failed");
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

}  // namespace

BENCHMARK_MAIN();
