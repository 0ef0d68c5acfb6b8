/*
 * Runs a Modbus port as an actor with a loop beside it. StartModbusPort puts what both need into
 * one constant PortContext; RunLoop builds and opens the client, shares it through the registry
 * and starts a thread per poll group. Each poll posts a ModbusPollResult to the actor, where
 * HandleResult turns it into the event for the script handler. Shutdown runs in reverse: the poll
 * threads are joined, the registry entry is removed and the client is closed.
 */
#include "internal/connectors/modbus/port.h"

#include <thread>

#include "base/text.h"
#include "internal/connectors/common/connection_actor.h"
#include "internal/connectors/common/fixed_rate.h"
#include "internal/connectors/modbus/validate.h"

namespace modbus {

namespace actor = dunmarrow::actor;
using connectors::ModbusPollGroupSpec;
using connectors::ModbusPortSpec;
using connectors::ModbusSlaveSpec;

namespace {

// Everything one port's tasks share; fixed once the actor is created.
struct PortContext {
  // Not owned: the runtime must outlive the port's tasks, which deliver through this pointer.
  actor::Runtime* rt;
  ModbusPortDeps deps;
  std::string appID;
  std::string actorID;
  base::Logger log;
  ModbusPortSpec spec;

  void CloudError(const std::string& message, const base::Error& err) const {
    connectors::EmitConnectionError(deps.host, appID, message, "port", spec.Name, err.Text());
  }
};

// Makes all reads of a group into one message. A failed read adds an error under its label and the
// loop goes on, so the event can hold values and errors side by side. The timestamp is taken
// before the first read, so slow reads don't shift it.
void PollOnce(const PortContext& pc, ModbusClient& client, const ModbusSlaveSpec& slave, const ModbusPollGroupSpec& g) {
  ModbusPollResult r{slave.Name, g.Name, g.Handler, {}, {}, std::chrono::system_clock::now()};
  for (const auto& read : g.Reads) {
    auto v = ExecuteRead(client, static_cast<uint8_t>(slave.UnitID), read);
    if (v) r.Values.emplace(read.Label, std::move(*v));
    else r.Errors.emplace(read.Label, v.error().Text());
  }
  connectors::DeliverReading(*pc.rt, pc.actorID, std::move(r), pc.log, "modbus mailbox full; dropping poll result",
                             {{"slave", slave.Name}, {"group", g.Name}});
}

void RunPollGroup(const base::Context& ctx, const PortContext& pc, ModbusClient& client, const ModbusSlaveSpec& slave,
                  const ModbusPollGroupSpec& g) {
  connectors::RunAtFixedRate(ctx, std::chrono::milliseconds(g.IntervalMs), [&] { PollOnce(pc, client, slave, g); });
}

void RunLoop(const base::Context& ctx, const std::shared_ptr<const PortContext>& pc) {
  const auto& spec = pc->spec;
  auto cfg = BuildModbusClientConfig(spec);
  // A bad configuration is folded into the same result as a failed build, so both are reported by
  // the one branch below. Neither is retried: the loop ends, as the spec can't change while the
  // port runs.
  base::Result<std::unique_ptr<Client>> built = cfg ? Client::Build(*cfg) : std::unexpected(cfg.error());
  if (!built) {
    pc->log.Error("modbus build client failed", {{"actor", pc->actorID}, {"error", built.error()}});
    pc->CloudError("modbus build client failed", built.error());
    return;
  }
  std::unique_ptr<Client> client = std::move(*built);
  // A device that is away at start is tried again every few seconds; the
  // platform hears of the first failure of each streak only.
  for (bool first = true;; first = false) {
    auto st = client->Open(ctx);
    if (st) break;
    // Checked before logging, so an Open that fails once a stop was asked for is not reported as a
    // device fault.
    if (ctx.Done()) return;
    pc->log.Error("modbus open failed", {{"actor", pc->actorID}, {"transport", spec.Transport}, {"error", st.error()}});
    if (first) pc->CloudError("modbus open failed", st.error());
    // A true result means that the stop came during the wait; nothing is registered yet, so the
    // loop can simply return.
    if (ctx.WaitFor(pc->deps.reopenEvery)) return;
  }
  // The reopen observer runs under the client's mutex: it only logs.
  auto streak = std::make_shared<bool>(false);
  // The flag remembers that the current outage was already reported. Two failed reopens, a success
  // and another failure give three error log lines but two cloud errors, for the first and the
  // last failure. It needs no lock of its own because LockedModbusClient calls the observer under
  // its mutex.
  auto locked = std::make_shared<LockedModbusClient>(std::move(client), [pc, streak](const base::Status& st) {
    if (st) {
      *streak = false;
      pc->log.Info("modbus port reconnected", {{"actor", pc->actorID}, {"transport", pc->spec.Transport}});
      return;
    }
    pc->log.Error("modbus open failed",
                  {{"actor", pc->actorID}, {"transport", pc->spec.Transport}, {"error", st.error()}});
    if (!*streak) pc->CloudError("modbus open failed", st.error());
    *streak = true;
  }, pc->deps.reopenEvery);
  if (pc->deps.registry) pc->deps.registry->Register(pc->appID, spec.Name, {locked, spec});
  pc->log.Info("modbus port ready",
               {{"actor", pc->actorID}, {"transport", spec.Transport}, {"slaves", spec.Slaves.size()}});
  std::vector<std::thread> polls;
  for (const auto& slave : spec.Slaves) {
    for (const auto& g : slave.PollGroups) {
      // ctx, slave and g are captured by reference. That holds because the threads are joined
      // before this function returns, and because slave and g live in the spec that pc keeps
      // alive.
      polls.emplace_back([&ctx, pc, locked, &slave, &g] { RunPollGroup(ctx, *pc, *locked, slave, g); });
    }
  }
  // Waits until every poll group has ended, so no poll is using the client when it is closed
  // below.
  for (auto& t : polls) t.join();
  if (pc->deps.registry) {
    // Removes the entry only if it still holds this loop's client, so an entry registered since
    // then under the same name stays in place.
    pc->deps.registry->UnregisterIf(pc->appID, spec.Name,
                                    [&](const ModbusRegistryEntry& e) { return e.Client == locked; });
  }
  // Scripts may still hold the shared pointer from the registry; closing makes their later
  // requests fail instead of reopening the connection.
  locked->Close();
}

void HandleResult(const PortContext& pc, const actor::Message& m) {
  const auto* r = m.Payload.As<ModbusPollResult>();
  // Messages with another payload type are ignored.
  if (!r) return;
  lua::HostMap event{{"port", pc.spec.Name},
                     {"slave", r->Slave},
                     {"group", r->Group},
                     {"values", r->Values},
                     {"errors", r->Errors},
                     {"timestamp", connectors::EventTime(r->Ts)}};
  connectors::InvokeWithEvent(pc.deps.host, pc.appID, r->Handler, event, pc.log, "modbus handler failed",
                              {{"port", pc.spec.Name}, {"slave", r->Slave}, {"group", r->Group}});
}

}  // namespace

std::string ModbusActorID(const std::string& appID, const std::string& port) {
  return connectors::ConnectionActorID("modbus", appID, port);
}

base::Result<std::string> BuildModbusURL(const ModbusPortSpec& spec) {
  if (spec.Transport == "rtu") return "rtu://" + spec.SerialPath;
  if (spec.Transport == "tcp" || spec.Transport == "rtuovertcp") {
    if (spec.Host.find(':') != std::string::npos) return spec.Transport + "://" + spec.Host;
    return fmt::format("{}://{}:{}", spec.Transport, spec.Host, spec.Port == 0 ? 502 : spec.Port);
  }
  return base::Failf("unknown transport {}", base::Quote(spec.Transport));
}

base::Result<ClientConfig> BuildModbusClientConfig(const ModbusPortSpec& spec) {
  auto url = BuildModbusURL(spec);
  if (!url) return std::unexpected(url.error());
  ClientConfig cfg;
  cfg.URL = *url;
  cfg.Timeout = std::chrono::milliseconds(spec.TimeoutMs > 0 ? spec.TimeoutMs : 1000);
  if (spec.Transport == "rtu") {
    // Line settings that are zero or negative leave the defaults of ClientConfig in place.
    if (spec.BaudRate > 0) cfg.BaudRate = spec.BaudRate;
    if (spec.DataBits > 0) cfg.DataBits = spec.DataBits;
    if (spec.StopBits > 0) cfg.StopBits = spec.StopBits;
    auto parity = NormalizeParity(spec.Parity);
    if (!parity) return std::unexpected(parity.error());
    // An empty parity means none, 'N'; otherwise the first letter of the normalised name is used.
    cfg.Parity = parity->empty() ? 'N' : (*parity)[0];
  }
  return cfg;
}

base::Status StartModbusPort(actor::Runtime& rt, ModbusPortDeps deps, const std::string& appID, base::Logger logger,
                             const ModbusPortSpec& spec) {
  if (spec.Name.empty()) return base::Fail("startModbusPort: name is required");
  // The loop and the message handler each keep a shared pointer to this context, so it lives until
  // the last of them is gone. The logger is copied here because it is moved into the actor at the
  // end.
  auto pc = std::make_shared<const PortContext>(
      PortContext{&rt, std::move(deps), appID, ModbusActorID(appID, spec.Name), logger, spec});
  connectors::ConnectionActorSpec a;
  a.actorID = pc->actorID;
  a.createWhat = "modbus port";
  a.startedMsg = "modbus port actor started";
  a.stoppedMsg = "modbus port actor stopped";
  a.lateLoopMsg = "modbus poll loop did not exit in time";
  a.startedAttrs = {{"transport", spec.Transport}, {"slaves", spec.Slaves.size()}};
  a.loop = [pc](const base::Context& ctx) { RunLoop(ctx, pc); };
  a.handle = [pc](const actor::Message& m) { HandleResult(*pc, m); };
  return connectors::StartConnectionActor(rt, std::move(a), std::move(logger));
}

// Rebuilds the ID that StartModbusPort used, so app and port name must be the same as at the
// start.
base::Status StopModbusPort(actor::Runtime& rt, const std::string& appID, const std::string& port) {
  return connectors::StopConnectionActor(rt, ModbusActorID(appID, port));
}

}  // namespace modbus
