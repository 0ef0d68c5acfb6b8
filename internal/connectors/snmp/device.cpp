/*
 * Runs one SNMP device as a connection actor. StartSNMPDevice packs what the tasks share into one
 * const DeviceContext and hands a loop and a message callback to the common actor code. The loop
 * turns the spec into client settings, opens the session and starts a thread per poll group; each
 * poll's result travels as a message to the actor, where it becomes the event for the group's
 * handler. Failures within a poll are filed under their labels and do not end the loop. At the end
 * the poll threads are joined before the client is unregistered and closed.
 */
#include "internal/connectors/snmp/device.h"

#include <charconv>
#include <thread>

#include "base/text.h"
#include "internal/connectors/common/connection_actor.h"
#include "internal/connectors/common/fixed_rate.h"
#include "internal/connectors/snmp/validate.h"
#include "internal/connectors/snmp/values.h"

namespace snmp {

namespace actor = dunmarrow::actor;
using connectors::SNMPDeviceSpec;
using connectors::SNMPPollGroupSpec;

namespace {

// Everything one device's tasks share; fixed once the actor is created.
struct DeviceContext {
  // Not owned: the runtime must outlive the poll threads, which deliver through this pointer.
  actor::Runtime* rt;
  SNMPDeviceDeps deps;
  std::string appID;
  std::string actorID;
  base::Logger log;
  SNMPDeviceSpec spec;

  void CloudError(const std::string& message, const base::Error& err) const {
    connectors::EmitConnectionError(deps.host, appID, message, "device", spec.Name, err.Text());
  }
};

// Parsing into a uint16_t makes from_chars do the range check: "65535" passes, "65536" fails. The
// end check refuses trailing text such as "80x"; out is written on success only.
bool DecimalPort(std::string_view s, int64_t& out) {
  uint16_t n = 0;
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = n;
  return true;
}

// "host:port" or "[v6]:port" taken apart, as a URL authority would be.
bool SplitHostPort(const std::string& hp, std::string& host, std::string& port) {
  // For "[fe80::1]:1161" the bracket closes at 8, so host is the 7 characters from 1 and port
  // starts at 10. "[fe80::1]" without a port returns false.
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
    return port.find(':') == std::string::npos;
  }
  // Exactly one colon is accepted; with more, as in "fe80::1", it could be a bare IPv6 address, so
  // nothing is split.
  const size_t colon = hp.find(':');
  if (colon == std::string::npos || hp.find(':', colon + 1) != std::string::npos) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return true;
}

void RunLoop(const base::Context& ctx, const std::shared_ptr<const DeviceContext>& dc) {
  const auto& spec = dc->spec;
  auto cfg = BuildSNMPClientConfig(spec);
  base::Result<std::unique_ptr<Client>> built = cfg ? Client::Build(*cfg) : std::unexpected(cfg.error());
  // No retry here, unlike a failed open below: the spec stays the same for the actor's life.
  if (!built) {
    dc->log.Error("snmp build client failed", {{"actor", dc->actorID}, {"host", spec.Host}, {"error", built.error()}});
    dc->CloudError("snmp build client failed", built.error());
    return;
  }
  std::unique_ptr<Client> client = std::move(*built);
  // An agent that cannot be reached (a v3 engine that does not answer its
  // discovery, a name that does not resolve) is tried again every few
  // seconds; the platform hears of the first failure of each streak only.
  for (bool first = true;; first = false) {
    auto st = client->Open(ctx);
    if (st) break;
    // Checked before logging, so an open cut short by a stop is not reported as a connect failure.
    if (ctx.Done()) return;
    dc->log.Error("snmp connect failed", {{"actor", dc->actorID}, {"host", spec.Host}, {"error", st.error()}});
    if (first) dc->CloudError("snmp connect failed", st.error());
    if (ctx.WaitFor(dc->deps.reopenEvery)) return;
  }
  if (ctx.Done()) return;  // stopped while the agent was being reached
  // Copied now because client is moved into the locked client below and is null afterwards.
  const ClientConfig settings = client->config();
  // The reopen observer runs under the client's mutex: it only logs.
  auto streak = std::make_shared<bool>(false);
  // The flag sits behind a shared_ptr because a bool captured by value would be const in this
  // lambda. It starts false as the session has just opened, so the first failed reopen reaches the
  // platform and a success arms the next report.
  auto locked = std::make_shared<LockedSNMPClient>(std::move(client), [dc, streak](const base::Status& st) {
    if (st) {
      if (*streak) dc->log.Info("snmp device reconnected", {{"actor", dc->actorID}, {"host", dc->spec.Host}});
      *streak = false;
      return;
    }
    dc->log.Error("snmp connect failed", {{"actor", dc->actorID}, {"host", dc->spec.Host}, {"error", st.error()}});
    if (!*streak) dc->CloudError("snmp connect failed", st.error());
    *streak = true;
  }, dc->deps.reopenEvery);
  // Kept so that the removal below can compare against the very pointer that was registered.
  std::shared_ptr<SNMPClient> entry = locked;
  if (dc->deps.registry) dc->deps.registry->Register(dc->appID, spec.Name, entry);
  dc->log.Info("snmp device ready", {{"actor", dc->actorID},
                                     {"target", settings.Target},
                                     {"port", static_cast<int64_t>(settings.Port)},
                                     {"version", spec.Version}});
  std::vector<std::thread> polls;
  for (const auto& g : spec.PollGroups) {
    // ctx is captured by reference, which holds because the threads are joined before this
    // function returns. g points into the spec inside dc, and each thread keeps its own reference
    // to dc.
    polls.emplace_back([&ctx, dc, locked, &g] {
      connectors::RunAtFixedRate(ctx, std::chrono::milliseconds(g.IntervalMs), [&] {
        connectors::DeliverReading(*dc->rt, dc->actorID, PollSNMPGroup(*locked, g), dc->log,
                                   "snmp mailbox full; dropping poll result", {{"group", g.Name}});
      });
    });
  }
  // Relies on RunAtFixedRate returning once ctx is done. Until then the threads still use ctx and
  // the client.
  for (auto& t : polls) t.join();
  if (dc->deps.registry) {
    // Removes the entry only if it is still this run's client; one registered since under the same
    // name stays.
    dc->deps.registry->UnregisterIf(dc->appID, spec.Name,
                                    [&](const std::shared_ptr<SNMPClient>& e) { return e == entry; });
  }
  // A script may still hold the shared client, so it is closed explicitly; its later requests then
  // fail instead of reopening the session.
  locked->Close();
}

void HandleResult(const DeviceContext& dc, const actor::Message& m) {
  const auto* r = m.Payload.As<SNMPPollResult>();
  // A payload of another type yields null and the message is ignored.
  if (!r) return;
  connectors::InvokeWithEvent(dc.deps.host, dc.appID, r->Handler, SNMPEvent(dc.spec.Name, *r), dc.log,
                              "snmp handler failed", {{"device", dc.spec.Name}, {"group", r->Group}});
}

}  // namespace

std::string SNMPActorID(const std::string& appID, const std::string& device) {
  return connectors::ConnectionActorID("snmp", appID, device);
}

SNMPTarget SplitSNMPHostPort(const std::string& host, int64_t port) {
  std::string h, p;
  int64_t n = 0;
  // Both steps must succeed, otherwise the host is kept whole: "h:99999" with port 0 gives
  // "h:99999" and 161, not "h".
  if (SplitHostPort(host, h, p) && DecimalPort(p, n)) return {h, n};
  return {host, port == 0 ? 161 : port};
}

base::Result<ClientConfig> BuildSNMPClientConfig(const SNMPDeviceSpec& spec) {
  ClientConfig cfg;
  const SNMPTarget t = SplitSNMPHostPort(spec.Host, spec.Port);
  // Must precede the cast to uint16_t, which would turn 65537 into 1. Only the spec's own port can
  // fail here, as one parsed from the host already fits.
  if (t.Port < 0 || t.Port > 65535) return base::Failf("port {} is out of range", t.Port);
  cfg.Target = t.Host;
  // Brackets are still there when the host was "[fe80::1]" with no port after it, since the split
  // refuses that form.
  if (cfg.Target.size() > 2 && cfg.Target.front() == '[' && cfg.Target.back() == ']') {
    cfg.Target = cfg.Target.substr(1, cfg.Target.size() - 2);
  }
  cfg.Port = static_cast<uint16_t>(t.Port);
  cfg.Timeout = std::chrono::milliseconds(spec.TimeoutMs > 0 ? spec.TimeoutMs : 2000);
  cfg.Retries = spec.Retries > 0 ? static_cast<int>(spec.Retries) : 3;
  const std::string version = LowerVersion(spec.Version);
  // No version means v2c, which needs the community alone; the v3 block is not looked at.
  if (version.empty() || version == "v2c") {
    cfg.Community = spec.Community;
    return cfg;
  }
  if (version != "v3") return base::Failf("unknown version {}", base::Quote(spec.Version));
  if (!spec.V3) return base::Fail("v3 block is required for v3");
  cfg.V3 = true;
  const auto& v3 = *spec.V3;
  cfg.USM.User = v3.User;
  cfg.USM.AuthProtocol = NormalizeSNMPAuthProtocol(v3.AuthProtocol);
  cfg.USM.AuthKey = v3.AuthKey;
  cfg.USM.PrivProtocol = NormalizeSNMPPrivProtocol(v3.PrivProtocol);
  cfg.USM.PrivKey = v3.PrivKey;
  cfg.USM.ContextName = v3.ContextName;
  // An empty protocol passes unchecked. The check uses the normalized name, while the error quotes
  // the spelling in the spec.
  if (!cfg.USM.AuthProtocol.empty() && !KnownSNMPAuthProtocol(cfg.USM.AuthProtocol)) {
    return base::Failf("unknown v3 auth protocol {}", base::Quote(v3.AuthProtocol));
  }
  if (!cfg.USM.PrivProtocol.empty() && !KnownSNMPPrivProtocol(cfg.USM.PrivProtocol)) {
    return base::Failf("unknown v3 priv protocol {}", base::Quote(v3.PrivProtocol));
  }
  return cfg;
}

SNMPPollResult PollSNMPGroup(SNMPClient& client, const SNMPPollGroupSpec& g) {
  // The timestamp is taken before the requests, so it marks the start of the poll however long the
  // walks last.
  SNMPPollResult r{g.Name, g.Handler, {}, {}, {}, std::chrono::system_clock::now()};
  if (g.OIDs && !g.OIDs->empty()) {
    // Filled in step, so labels[i] belongs to oids[i]; the matching below depends on it.
    std::vector<std::string> labels, oids;
    for (const auto& [label, oid] : *g.OIDs) {
      labels.push_back(label);
      oids.push_back(oid);
    }
    auto resp = client.Get(oids);
    if (!resp) {
      // The request failed as a whole, so each of its labels gets the same text. The walks are
      // still tried.
      for (const auto& l : labels) r.Errors.insert_or_assign(l, resp.error().Text());
    } else {
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i >= resp->VarBinds.size()) {
          r.Errors.insert_or_assign(labels[i], "missing varbind");
        } else if (const auto* ex = std::get_if<Exception>(&resp->VarBinds[i].Val)) {
          r.Errors.insert_or_assign(labels[i], std::string(ExceptionWord(*ex)));
        } else {
          r.OIDValues.insert_or_assign(labels[i], EventValue(resp->VarBinds[i].Val));
        }
      }
      // An error status names the varbind it is about (1-based), or none.
      if (resp->ErrorStatus != 0) {
        const std::string word = ErrorStatusWord(resp->ErrorStatus);
        const int64_t idx = resp->ErrorIndex;
        // Runs after the values are stored, so it has to take them back. With status 5 and index 2
        // over labels a, b, c, only i = 1 passes: b loses its value and gets the word. Index 0
        // marks all three.
        for (size_t i = 0; i < labels.size(); ++i) {
          if (idx != 0 && static_cast<int64_t>(i) + 1 != idx) continue;
          r.OIDValues.erase(labels[i]);
          r.Errors.insert_or_assign(labels[i], word);
        }
      }
    }
  }
  if (g.WalkPrefixes) {
    for (const auto& [label, prefix] : *g.WalkPrefixes) {
      auto walked = client.BulkWalkAll(prefix);
      if (!walked) {
        // Errors is shared with the GET, so a label used in both keeps the walk's error. A failed
        // walk leaves no entry in WalkValues, whereas an empty one leaves an empty list.
        r.Errors.insert_or_assign(label, walked.error().Text());
        continue;
      }
      std::vector<SNMPWalkPair> pairs;
      pairs.reserve(walked->size());
      for (const auto& vb : *walked) pairs.push_back({vb.OID, EventValue(vb.Val)});
      r.WalkValues[label] = std::move(pairs);
    }
  }
  return r;
}

lua::HostMap SNMPEvent(const std::string& device, const SNMPPollResult& r) {
  lua::HostMap walks;
  for (const auto& [label, pairs] : r.WalkValues) {
    lua::HostList list;
    list.reserve(pairs.size());
    // A list of pairs rather than a map keyed by OID, so that the handler sees the walk's order.
    for (const auto& p : pairs) list.push_back(lua::HostMap{{"oid", p.OID}, {"value", p.Value}});
    walks.emplace(label, std::move(list));
  }
  return {{"device", device},
          {"group", r.Group},
          {"values", r.OIDValues},
          {"walks", std::move(walks)},
          {"errors", r.Errors},
          {"timestamp", connectors::EventTime(r.Ts)}};
}

base::Status StartSNMPDevice(actor::Runtime& rt, SNMPDeviceDeps deps, const std::string& appID, base::Logger logger,
                             const SNMPDeviceSpec& spec) {
  // The name is part of the actor's ID and of the registry key.
  if (spec.Name.empty()) return base::Fail("startSNMPDevice: name is required");
  // logger is copied here and moved only in the last call. Both callbacks hold dc, so the context
  // lives as long as either of them.
  auto dc = std::make_shared<const DeviceContext>(
      DeviceContext{&rt, std::move(deps), appID, SNMPActorID(appID, spec.Name), logger, spec});
  connectors::ConnectionActorSpec a;
  a.actorID = dc->actorID;
  a.createWhat = "snmp device";
  a.startedMsg = "snmp device actor started";
  a.stoppedMsg = "snmp device actor stopped";
  a.lateLoopMsg = "snmp poll loop did not exit in time";
  a.startedAttrs = {{"host", spec.Host}, {"groups", spec.PollGroups.size()}};
  a.loop = [dc](const base::Context& ctx) { RunLoop(ctx, dc); };
  a.handle = [dc](const actor::Message& m) { HandleResult(*dc, m); };
  return connectors::StartConnectionActor(rt, std::move(a), std::move(logger));
}

base::Status StopSNMPDevice(actor::Runtime& rt, const std::string& appID, const std::string& device) {
  // Must build the ID the same way as the start does, or the actor is not found.
  return connectors::StopConnectionActor(rt, SNMPActorID(appID, device));
}

}  // namespace snmp
