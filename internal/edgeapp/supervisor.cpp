/*
 * Turns pushed configuration into running actors. SendConfigToSupervisor posts a reconcile message
 * and perhaps a policy message; the supervisor's handler passes them to SupervisorCore, which asks
 * the Manager what changed and then stops and starts trigger and connection actors to match. The
 * names of what started are kept in a record, since stopping works from that record and not from
 * the new definitions. NewWorkerPool separately builds the router and the workers that run handler
 * invocations through the Manager.
 */
#include "internal/edgeapp/supervisor.h"

#include "internal/connectors/modbus/port.h"
#include "internal/connectors/mqtt/broker.h"
#include "internal/connectors/opcua/endpoint.h"
#include "internal/connectors/snmp/device.h"

#include <map>
#include <mutex>

#include "internal/edgeapp/triggers/cron.h"
#include "internal/edgeapp/triggers/file_watch.h"
#include "internal/edgeapp/triggers/tail.h"

namespace edgeapp {

namespace actor = dunmarrow::actor;

namespace {

// The record of what runs, shared by the handler's closure and its state:
// the state is reset on a restart, the record is not.
struct SupervisorRecord {
  std::map<std::string, EdgeAppActors> bundles;  // touched on the supervisor's task only
};

// Does the supervisor's work for one message at a time. It has no lock of its own, so its methods
// must run on the supervisor's task.
class SupervisorCore {
 public:
  SupervisorCore(actor::Runtime& rt, std::shared_ptr<Manager> mgr, std::string routerID, SupervisorConfig cfg,
                 base::Logger logger)
      : rt_(rt), mgr_(std::move(mgr)), routerID_(std::move(routerID)), cfg_(std::move(cfg)), log_(std::move(logger)) {
    // Replaces a zero or negative interval before any trigger is given it; the start log line
    // reads the corrected value through pollInterval.
    if (cfg_.PollInterval <= std::chrono::milliseconds(0)) cfg_.PollInterval = std::chrono::seconds(1);
  }

  std::chrono::milliseconds pollInterval() const { return cfg_.PollInterval; }

  base::Status Handle(const actor::Message& m) {
    if (const auto* rec = m.Payload.As<MsgReconcileEdgeApps>()) {
      reconcile(rec->Bundles);
      return {};
    }
    if (const auto* pol = m.Payload.As<MsgUpdatePolicy>()) {
      ApplyPolicyUpdate(*mgr_, cfg_.ReplacePolicy, pol->Policy, log_);
      return {};
    }
    // The error goes back to the runtime as a failed message; the record is not touched.
    return base::Failf("supervisor: unknown message type {}", m.Payload.TypeName());
  }

 private:
  void reconcile(const std::vector<EdgeAppDefinition>& defs) {
    // The Manager works out the new set first; the loops below bring the actors in line with its
    // answer.
    ReconcileResult r = mgr_->Reconcile(defs);
    for (const auto& id : r.Stopped) stopAll(id);
    for (const auto& app : r.Restarted) {
      // Stops before starting: startAll overwrites the app's record, so the old actors' names
      // would be lost if they were not stopped first.
      stopAll(app->ID);
      startAll(*app);
    }
    for (const auto& app : r.Started) startAll(*app);
    for (const auto& id : r.Failed) {
      // An app that ran before and now fails still has actors in the record, and they must not
      // outlive it. Without a record there is nothing to stop.
      if (record_.bundles.contains(id)) stopAll(id);
    }
  }

  // Starts the app's triggers, then its connections in the order MQTT,
  // OPC UA, SNMP, Modbus. A failure never stops the remaining starts and
  // is never retried.
  void startAll(const CompiledEdgeApp& app) {
    // Collects just what really started, so stopAll does not try to stop an actor that failed to
    // start.
    EdgeAppActors started;
    // Counts everything the app asks for, to be compared with what started at the end.
    size_t declared = app.Triggers.size() + app.MQTT.size() + app.OPCUA.size() + app.SNMP.size() + app.Modbus.size();
    for (const auto& t : app.Triggers) {
      if (startTrigger(app.ID, t)) started.Triggers.push_back(t);
    }
    mqtt::MQTTBrokerDeps mqttDeps{connectorHost(), mgr_->MQTTRegistry()};
    for (const auto& broker : app.MQTT) {
      if (auto st = mqtt::StartMQTTBroker(rt_, mqttDeps, app.ID, log_, broker); !st) {
        log_.Error("start mqtt broker", {{"bundle", app.ID}, {"broker", broker.Name}, {"error", st.error()}});
        continue;
      }
      started.MQTTBrokers.push_back(broker.Name);
    }
    opcuaconn::OPCUAEndpointDeps opcuaDeps{connectorHost(), mgr_->OPCUARegistry()};
    for (const auto& ep : app.OPCUA) {
      if (auto st = opcuaconn::StartOPCUAEndpoint(rt_, opcuaDeps, app.ID, log_, ep); !st) {
        log_.Error("start opcua endpoint", {{"bundle", app.ID}, {"endpoint", ep.Name}, {"error", st.error()}});
        continue;
      }
      started.OPCUAEndpoints.push_back(ep.Name);
    }
    snmp::SNMPDeviceDeps snmpDeps{connectorHost(), mgr_->SNMPRegistry()};
    for (const auto& dev : app.SNMP) {
      if (auto st = snmp::StartSNMPDevice(rt_, snmpDeps, app.ID, log_, dev); !st) {
        log_.Error("start snmp device", {{"bundle", app.ID}, {"device", dev.Name}, {"error", st.error()}});
        continue;
      }
      started.SNMPDevices.push_back(dev.Name);
    }
    modbus::ModbusPortDeps deps{connectorHost(), mgr_->ModbusRegistry()};
    for (const auto& port : app.Modbus) {
      if (auto st = modbus::StartModbusPort(rt_, deps, app.ID, log_, port); !st) {
        log_.Error("start modbus port", {{"bundle", app.ID}, {"port", port.Name}, {"error", st.error()}});
        continue;
      }
      started.ModbusPorts.push_back(port.Name);
    }
    size_t count = started.Triggers.size() + started.MQTTBrokers.size() + started.OPCUAEndpoints.size() +
                   started.SNMPDevices.size() + started.ModbusPorts.size();
    // Flags an app that is only partly up. With two triggers and one broker declared, a broker
    // that fails gives 2 < 3, so true; an app that declares nothing gives 0 < 0, so false. Despite
    // the method's name, failed connections count too, as do triggers of an unknown kind.
    mgr_->RecordTriggerStart(app.ID, count < declared);
    // Stored even when nothing started, so every app that went through startAll has an entry.
    record_.bundles[app.ID] = std::move(started);
  }

  // Stops what the record lists for the app, triggers first and then connections. A failed stop is
  // logged and the rest go on. An id without a record is ignored.
  void stopAll(const std::string& id) {
    auto it = record_.bundles.find(id);
    if (it == record_.bundles.end()) return;
    // The record holds whole trigger specs because stopTrigger needs the kind, and the new
    // definition may no longer contain the trigger.
    for (const auto& t : it->second.Triggers) stopTrigger(id, t);
    for (const auto& broker : it->second.MQTTBrokers) {
      if (auto st = mqtt::StopMQTTBroker(rt_, id, broker); !st) {
        log_.Warn("stop mqtt broker", {{"bundle", id}, {"broker", broker}, {"error", st.error()}});
      }
    }
    for (const auto& ep : it->second.OPCUAEndpoints) {
      if (auto st = opcuaconn::StopOPCUAEndpoint(rt_, id, ep); !st) {
        log_.Warn("stop opcua endpoint", {{"bundle", id}, {"endpoint", ep}, {"error", st.error()}});
      }
    }
    for (const auto& dev : it->second.SNMPDevices) {
      if (auto st = snmp::StopSNMPDevice(rt_, id, dev); !st) {
        log_.Warn("stop snmp device", {{"bundle", id}, {"device", dev}, {"error", st.error()}});
      }
    }
    for (const auto& port : it->second.ModbusPorts) {
      if (auto st = modbus::StopModbusPort(rt_, id, port); !st) {
        log_.Warn("stop modbus port", {{"bundle", id}, {"port", port}, {"error", st.error()}});
      }
    }
    // Comes last because the loops above read through the iterator. The entry goes even when a
    // stop failed, so that stop is not tried again.
    record_.bundles.erase(it);
  }

  // What the connection actors need of the runtime: handler calls through
  // the Manager, cloud error records through its Dispatcher.
  connectors::ConnectionHost connectorHost() const { return {mgr_, mgr_->dispatcher()}; }

  // True when the trigger's actor was created; a failure is logged.
  bool startTrigger(const std::string& appID, const TriggerSpec& t) {
    if (t.Kind == "cron") {
      // Cron gets the router's id instead of the Manager: its ticks are sent to the worker pool.
      // The tail and file-watch triggers are handed the Manager and the poll interval.
      if (auto st = StartCronTrigger(rt_, routerID_, appID, log_, t); !st) {
        log_.Error("start cron trigger", {{"bundle", appID}, {"trigger", t.Name}, {"error", st.error()}});
        return false;
      }
      return true;
    }
    if (t.Kind == "tail") {
      if (auto st = StartTailTrigger(rt_, mgr_, appID, cfg_.PollInterval, log_, t); !st) {
        log_.Error("start tail trigger", {{"bundle", appID}, {"trigger", t.Name}, {"error", st.error()}});
        return false;
      }
      return true;
    }
    // Both kinds share one starter, which receives the whole spec and so can tell them apart.
    if (t.Kind == "fileCreated" || t.Kind == "fileDeleted") {
      if (auto st = StartFileWatchTrigger(rt_, mgr_, appID, cfg_.PollInterval, log_, t); !st) {
        log_.Error("start file-watch trigger",
                   {{"bundle", appID}, {"trigger", t.Name}, {"kind", t.Kind}, {"error", st.error()}});
        return false;
      }
      return true;
    }
    log_.Warn("unknown trigger kind", {{"bundle", appID}, {"trigger", t.Name}, {"kind", t.Kind}});
    // Reported as not started, which makes startAll flag the app.
    return false;
  }

  // Mirrors the kinds of startTrigger, so a new kind has to be added to both. No branch for
  // unknown kinds is needed, because those never enter the record.
  void stopTrigger(const std::string& appID, const TriggerSpec& t) {
    if (t.Kind == "cron") {
      if (auto st = StopCronTrigger(rt_, appID, t.Name); !st) {
        log_.Warn("stop cron trigger", {{"bundle", appID}, {"trigger", t.Name}, {"error", st.error()}});
      }
    } else if (t.Kind == "tail") {
      if (auto st = StopTailTrigger(rt_, appID, t.Name); !st) {
        log_.Warn("stop tail trigger", {{"bundle", appID}, {"trigger", t.Name}, {"error", st.error()}});
      }
    } else if (t.Kind == "fileCreated" || t.Kind == "fileDeleted") {
      if (auto st = StopFileWatchTrigger(rt_, appID, t.Name); !st) {
        log_.Warn("stop file-watch trigger", {{"bundle", appID}, {"trigger", t.Name}, {"error", st.error()}});
      }
    }
  }

  // Held by reference, so the runtime must outlive this object.
  actor::Runtime& rt_;
  std::shared_ptr<Manager> mgr_;
  std::string routerID_;
  SupervisorConfig cfg_;
  base::Logger log_;
  SupervisorRecord record_;
};

}  // namespace

void ApplyPolicyUpdate(Manager& mgr, const PolicyApplier& replace, const TrellanPolicy& policy,
                       const base::Logger& logger) {
  // The applier may be empty, and calling an empty std::function throws.
  if (replace) replace(policy);
  // Without a store the policy is applied but not kept. Storing comes second, so a failed write
  // does not hold up the new policy.
  if (const auto& store = mgr.configStore()) {
    if (auto st = store->WritePolicy(policy); !st) logger.Error("policy persist failed", {{"error", st.error()}});
  }
  logger.Info("trellan policy updated", {{"allowed_io_paths", policy.AllowedIOPaths.size()},
                                         {"allowed_exec_binaries", policy.AllowedExecBinaries.size()}});
}

base::Result<actor::ActorRef> NewSupervisor(actor::Runtime& rt, std::shared_ptr<Manager> mgr, std::string routerID,
                                            SupervisorConfig cfg, base::Logger logger) {
  // routerID and logger are copied rather than moved because the log line at the end uses them
  // again.
  auto core = std::make_shared<SupervisorCore>(rt, std::move(mgr), routerID, std::move(cfg), logger);
  // The core, with its record, is held by the handler, not by the state:
  // the runtime's restart resets the state, and must not forget which
  // trigger and connection actors run.
  auto ref = rt.CreateActor(
      kSupervisorID, std::any(), [core](const base::Context&, const std::any& state, const actor::Message& m)
          -> base::Result<std::any> {
        // A failed status becomes the handler's error; otherwise the state, an empty any, is
        // returned unchanged.
        if (auto st = core->Handle(m); !st) return std::unexpected(st.error());
        return state;
      },
      {actor::WithMailboxCapacity(64)});
  if (!ref) return base::FailWrap("create supervisor", ref.error());
  logger.Info("bundle supervisor started", {{"router", routerID}, {"poll_ms", core->pollInterval().count()}});
  return ref;
}

// Creates the workers first, then the router, and links them last, since the routing setup needs
// the ids of both. The first failure ends the set-up with an error.
base::Result<WorkerPool> NewWorkerPool(actor::Runtime& rt, std::shared_ptr<Manager> mgr, base::Logger logger,
                                       int64_t count) {
  if (count <= 0) count = 4;
  WorkerPool pool;
  for (int64_t i = 0; i < count; ++i) {
    std::string id = fmt::format("lua.bundle.worker.{}", i);
    auto w = rt.CreateActor(
        id, std::any(),
        [mgr, logger](const base::Context&, const std::any& state, const actor::Message& m) -> base::Result<std::any> {
          const auto* msg = m.Payload.As<MsgInvokeBundleHandler>();
          if (!msg) return base::Failf("bundle worker: unknown message type {}", m.Payload.TypeName());
          // A message without a context runs under the background context.
          const base::Context ctx = msg->Ctx.value_or(base::Context::Background());
          auto r = mgr->Invoke(ctx, msg->BundleID, msg->Handler, msg->Params, nullptr);
          // A failing handler is logged, not returned, so the message still counts as handled by
          // the worker. Only a payload of the wrong type makes the worker itself fail.
          if (!r) {
            logger.Warn("bundle handler failed",
                        {{"bundle", msg->BundleID}, {"handler", msg->Handler}, {"error", r.error()}});
          } else {
            logger.Debug("bundle handler invoked", {{"bundle", msg->BundleID},
                                                    {"handler", msg->Handler},
                                                    {"result_type", lua::HostTypeName(*r)}});
          }
          return state;
        },
        {actor::WithMailboxCapacity(64)});
    if (!w) return std::unexpected(base::Error::Wrap(fmt::format("bundle worker {}", i), w.error()));
    pool.WorkerIDs.push_back(std::move(id));
  }
  // The router's own handler does nothing with a message; the round-robin setup below is what
  // spreads messages over the workers.
  auto router = rt.CreateActor(
      kWorkerRouterID, std::any(),
      [](const base::Context&, const std::any& state, const actor::Message&) -> base::Result<std::any> { return state; },
      {actor::WithMailboxCapacity(256)});
  if (!router) return base::FailWrap("bundle router", router.error());
  if (auto st = rt.ConfigureRouter(kWorkerRouterID, "round_robin", pool.WorkerIDs); !st) {
    return base::FailWrap("bundle router config", st.error());
  }
  pool.Router = *router;
  logger.Info("bundle worker pool started", {{"workers", count}, {"strategy", "round_robin"}});
  return pool;
}

void SendConfigToSupervisor(actor::Runtime& rt, ConfigUpdate update, const base::Logger& logger) {
  const base::Context bg = base::Context::Background();
  auto ack = rt.Send(bg, kSupervisorID, MsgReconcileEdgeApps{std::move(update.Apps)});
  // The result tells whether the message was accepted. What the reconciliation then does is not
  // seen here.
  if (ack.Result != "accepted") logger.Warn("bundle reconcile send rejected", {{"result", ack.Result}});
  // Sent even if the reconciliation was refused, as the two do not depend on each other.
  if (update.Policy) {
    auto pack = rt.Send(bg, kSupervisorID, MsgUpdatePolicy{std::move(*update.Policy)});
    if (pack.Result != "accepted") logger.Warn("policy update send rejected", {{"result", pack.Result}});
  }
}

}  // namespace edgeapp
