// Polls of one 10-register group over loopback TCP: through the port's
// locked client with decoding (what a poll task does per read), beside a
// bare libmodbus loop reading the same registers. The server is a libmodbus
// responder on a thread of its own, fast enough that the clients' own costs
// show (the pymodbus server of the tests would dominate both).
#include <modbus.h>
#include <unistd.h>

#include <thread>

#include <benchmark/benchmark.h>

#include "internal/connectors/modbus/locked_client.h"
#include "tests/support/free_port.h"

namespace {

// Serves one connection at a time, for ever (the process ends it).
uint16_t ServerPort() {
  static const uint16_t port = [] {
    const uint16_t p = testsupport::FreeTCPPort();
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", p);
    int listener = modbus_tcp_listen(ctx, 1);
    if (listener < 0) std::abort();
    std::thread([ctx, listener] {
      modbus_mapping_t* map = modbus_mapping_new(0, 0, 100, 0);
      for (int i = 0; i < 100; ++i) map->tab_registers[i] = static_cast<uint16_t>(i);
      uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
      for (int s = listener;;) {
        if (modbus_tcp_accept(ctx, &s) < 0) continue;
        for (;;) {
          int n = modbus_receive(ctx, query);
          if (n < 0) break;
          if (n > 0) modbus_reply(ctx, query, n, map);
        }
        modbus_close(ctx);
      }
    }).detach();
    return p;
  }();
  return port;
}

void BM_BareLibmodbus(benchmark::State& state) {
  const uint16_t port = ServerPort();
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) != 0) {
    state.SkipWithError("libmodbus connect failed");
    modbus_free(ctx);
    return;
  }
  uint16_t regs[10];
  for (auto _ : state) {
    if (modbus_read_registers(ctx, 0, 10, regs) != 10) state.SkipWithError("libmodbus read failed");
    benchmark::DoNotOptimize(regs);
  }
  state.SetItemsProcessed(state.iterations());
  modbus_close(ctx);
  modbus_free(ctx);
}
BENCHMARK(BM_BareLibmodbus)->UseRealTime();

void BM_PortPoll(benchmark::State& state) {
  const uint16_t port = ServerPort();
  modbus::ClientConfig cfg;
  cfg.URL = "tcp://127.0.0.1:" + std::to_string(port);
  auto client = modbus::Client::Build(cfg);
  if (!client || !(*client)->Open(base::Context::Background())) {
    state.SkipWithError("connect failed");
    return;
  }
  modbus::LockedModbusClient locked(std::move(*client), nullptr);
  const connectors::ModbusReadSpec read{"block", "holding", 0, 10, "raw", "", "", 0};
  for (auto _ : state) {
    lua::HostMap values;
    auto v = modbus::ExecuteRead(locked, 1, read);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    values.emplace(read.Label, std::move(*v));
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PortPoll)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
