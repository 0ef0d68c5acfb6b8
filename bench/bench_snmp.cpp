// Polls of one 10-OID group against the snmpd of the tests on loopback UDP:
// through the device's locked client (what a poll task does: one GET, the
// varbinds matched to their labels and converted), over v2c and v3
// authPriv, beside the snmpget tool run in a loop for the same 10 OIDs (a
// process per GET, as a script around the tool would do it).
#include <benchmark/benchmark.h>

#include "internal/connectors/snmp/device.h"
#include "internal/connectors/snmp/locked_client.h"
#include "tests/snmp/snmpd_peer.h"
#include "tests/support/process.h"

namespace {

using testsupport::SnmpAgent;

SnmpAgent& Agent() {
  static SnmpAgent agent;  // stopped when the process ends
  return agent;
}

connectors::SNMPPollGroupSpec TenOIDs() {
  connectors::SNMPPollGroupSpec g;
  g.Name = "ten";
  g.IntervalMs = 1000;
  g.Handler = "h";
  connectors::StringMap oids;
  for (int i : {1, 2, 3, 4, 5, 6, 8}) oids["sys" + std::to_string(i)] = ".1.3.6.1.2.1.1." + std::to_string(i) + ".0";
  oids["text"] = std::string(SnmpAgent::kBase) + ".1.0";
  oids["int"] = std::string(SnmpAgent::kBase) + ".3.0";
  oids["counter"] = std::string(SnmpAgent::kBase) + ".4.0";
  g.OIDs = oids;
  return g;
}

void Poll(benchmark::State& state, bool v3) {
  if (!Agent().ready()) return state.SkipWithError("snmpd did not start");
  connectors::SNMPDeviceSpec d;
  d.Name = "bench";
  d.Host = Agent().host();
  if (v3) {
    d.Version = "v3";
    d.V3 = connectors::SNMPV3Spec{SnmpAgent::kUser, "SHA256", SnmpAgent::kAuthPass, "AES", SnmpAgent::kPrivPass, ""};
  } else {
    d.Community = SnmpAgent::kCommunity;
  }
  auto cfg = snmp::BuildSNMPClientConfig(d);
  auto client = cfg ? snmp::Client::Build(*cfg) : std::unexpected(cfg.error());
  if (!client || !(*client)->Open(base::Context::Background())) return state.SkipWithError("open failed");
  snmp::LockedSNMPClient locked(std::move(*client));
  const auto group = TenOIDs();
  for (auto _ : state) {
    auto r = snmp::PollSNMPGroup(locked, group);
    if (!r.Errors.empty()) {
      return state.SkipWithError(("poll failed: " + r.Errors.begin()->first + ": " +
                                  r.Errors.begin()->second.AsString()).c_str());
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DevicePollV2c(benchmark::State& state) { Poll(state, false); }
BENCHMARK(BM_DevicePollV2c)->UseRealTime();

void BM_DevicePollV3AuthPriv(benchmark::State& state) { Poll(state, true); }
BENCHMARK(BM_DevicePollV3AuthPriv)->UseRealTime();

void BM_SnmpgetLoop(benchmark::State& state) {
  if (!Agent().ready()) return state.SkipWithError("snmpd did not start");
  std::vector<std::string> args{"-v2c", "-c", SnmpAgent::kCommunity, "-m", "", "-Oqv", Agent().host()};
  const auto group = TenOIDs();
  for (const auto& [label, oid] : *group.OIDs) args.push_back(oid);
  for (auto _ : state) {
    auto r = testsupport::RunProcess("/usr/bin/snmpget", args);
    if (r.exit_code != 0) return state.SkipWithError(("snmpget failed: " + r.err).c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnmpgetLoop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
