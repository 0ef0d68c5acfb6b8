// MQTT messages per second from mosquitto_pub into an app handler that does
// nothing (the broker's client, routing, the actor's mailbox and one
// handler call each), beside mosquitto_sub taking the same messages from the
// same broker. Each iteration is one burst of kBurst QoS 0 messages; a
// message dropped at a full mailbox is counted, not handled.
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/counting_invoker.h"
#include "internal/connectors/mqtt/broker.h"
#include "tests/mqtt/mosquitto_peer.h"

namespace {

using namespace std::chrono_literals;
constexpr int kBurst = 20000;

testsupport::MosquittoBroker& Broker() {
  static testsupport::MosquittoBroker broker;
  return broker;
}

std::vector<std::string> PubArgs(const std::string& topic) {
  return {"-h", "127.0.0.1", "-p", std::to_string(Broker().port()), "-t", topic, "-m", "payload-of-some-bytes",
          "-q", "0", "--repeat", std::to_string(kBurst), "-V", "mqttv5"};
}

void BM_MosquittoSub(benchmark::State& state) {
  if (!Broker().ready()) return state.SkipWithError("mosquitto did not start");
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::RunningProcess sub("/usr/bin/mosquitto_sub",
                                    {"-h", "127.0.0.1", "-p", std::to_string(Broker().port()), "-t", "bench/sub", "-C",
                                     std::to_string(kBurst), "-W", "30", "-V", "mqttv5"});
    std::this_thread::sleep_for(300ms);
    state.ResumeTiming();
    testsupport::RunProcess("/usr/bin/mosquitto_pub", PubArgs("bench/sub"));
    auto r = sub.Wait(30s);
    if (r.exit_code != 0) state.SkipWithError("mosquitto_sub missed messages");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_MosquittoSub)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BrokerHandler(benchmark::State& state) {
  if (!Broker().ready()) return state.SkipWithError("mosquitto did not start");
  dunmarrow::actor::Runtime rt;
  auto invoker = std::make_shared<CountingInvoker>();
  auto registry = std::make_shared<mqtt::MQTTClientRegistry>();
  connectors::MQTTBrokerSpec spec;
  spec.Name = "bench";
  spec.URL = Broker().url();
  spec.Subscriptions = connectors::StringMap{{"bench/app", "noop"}};
  auto log = base::Logger::ToFunction([](std::string_view) {}, base::LogLevel::kError);
  if (!mqtt::StartMQTTBroker(rt, {{invoker, nullptr}, registry}, "app", log, spec)) {
    return state.SkipWithError("start failed");
  }
  for (int i = 0; i < 500 && !(registry->Get("app", "bench") && (*registry->Get("app", "bench"))->Connected()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);
  int64_t handled = 0;
  for (auto _ : state) {
    const int64_t before = invoker->calls;
    testsupport::RunProcess("/usr/bin/mosquitto_pub", PubArgs("bench/app"));
    // Until the mailbox is empty: no call for 50 ms.
    for (int64_t last = -1; last != invoker->calls;) {
      last = invoker->calls;
      std::this_thread::sleep_for(50ms);
    }
    handled += invoker->calls - before;
  }
  state.SetItemsProcessed(handled);
  state.counters["dropped"] = static_cast<double>(state.iterations() * kBurst - handled);
  (void)mqtt::StopMQTTBroker(rt, "app", "bench");
}
BENCHMARK(BM_BrokerHandler)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
