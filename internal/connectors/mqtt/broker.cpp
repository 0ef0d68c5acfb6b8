/*
 * Runs one MQTT broker connection as an actor. StartMQTTBroker parses the URL, fills a shared
 * BrokerState and creates the actor; its start hook writes the TLS files, builds the client with
 * one route per subscription, and registers it. A received message goes from its route into the
 * actor's mailbox, and the actor's handler then passes it to the Lua handler named by that
 * subscription. The stop hook undoes the start: it unregisters the client, closes it and then
 * deletes the TLS files.
 */
#include "internal/connectors/mqtt/broker.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/text.h"
#include "internal/connectors/common/connection_actor.h"
#include "internal/connectors/mqtt/validate.h"

namespace mqtt {

namespace actor = dunmarrow::actor;
namespace fs = std::filesystem;
using connectors::MQTTBrokerSpec;

namespace {

// The TLS material of one broker as files the client reads: a private
// folder (0700) of 0600 files, removed when the broker stops.
class TLSFolder {
 public:
  // The error_code overload keeps a failed removal from throwing out of the destructor. dir_ is
  // empty if no folder was made, and then nothing is removed.
  ~TLSFolder() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  base::Result<TLSFiles> Write(const connectors::MQTTTLSSpec& tls) {
    std::string tmpl = (fs::temp_directory_path() / "trellan-mqtt-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer;
    // afterwards tmpl holds the real path.
    if (!mkdtemp(tmpl.data())) return base::Failf("make folder: {}", std::strerror(errno));
    // Stored before the first file is written, so the destructor also cleans up when a later write
    // fails.
    dir_ = tmpl;
    TLSFiles out;
    out.InsecureSkipVerify = tls.InsecureSkipVerify;
    auto put = [&](const std::string& name, const std::string& pem, std::string& path) -> base::Status {
      // An absent part gets no file and its path stays empty. With just a CA certificate, CAFile
      // is set while CertFile and KeyFile are empty.
      if (pem.empty()) return {};
      path = dir_ + "/" + name;
      // The mask makes the stream create the file as 0600 from the start, so the key is not
      // readable by others between creation and the permissions call below.
      const mode_t old = umask(0077);
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      umask(old);
      f << pem;
      f.close();
      // Tested after close, because buffered data may fail to reach the disk as late as that.
      if (!f) return base::Failf("write {}", name);
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
      return {};
    };
    if (auto st = put("ca.pem", tls.CACertPEM, out.CAFile); !st) return std::unexpected(st.error());
    if (auto st = put("client.pem", tls.ClientCertPEM, out.CertFile); !st) return std::unexpected(st.error());
    if (auto st = put("client.key", tls.ClientKeyPEM, out.KeyFile); !st) return std::unexpected(st.error());
    return out;
  }

 private:
  std::string dir_;
};

// Everything one broker's actor and client share.
struct BrokerState {
  // Not owned: the runtime must outlive this broker.
  actor::Runtime* rt;
  MQTTBrokerDeps deps;
  std::string appID;
  std::string actorID;
  base::Logger log;
  MQTTBrokerSpec spec;
  BrokerURL url;
  // The URL as passed through RedactURL; log entries use this one, not the URL from the spec.
  std::string logURL;
  // Messages the mailbox refused, counted across all subscriptions of this broker.
  std::atomic<uint64_t> dropped{0};

  // Held just while the two pointers below are stored or taken, not during registration or
  // closing.
  std::mutex mu;
  std::shared_ptr<Client> client;     // guarded by mu
  std::unique_ptr<TLSFolder> folder;  // guarded by mu
};

base::Status StartHook(const std::shared_ptr<BrokerState>& s) {
  ClientConfig cfg = ClientSettings(s->appID, s->spec);
  cfg.ServerURI = s->url.ClientURI();
  cfg.RetryEvery = s->deps.retryEvery;
  // Local until the client exists: each early return below destroys it, which deletes the files
  // already written.
  auto folder = std::make_unique<TLSFolder>();
  if (s->url.Secure()) {
    // A TLS block with the flag off and both certificates empty is handled like no block at all,
    // so no folder is created. For a URL that is not secure, TLS settings are not looked at.
    const bool hasBlock = s->spec.TLS && (s->spec.TLS->InsecureSkipVerify || !s->spec.TLS->CACertPEM.empty() ||
                                          !s->spec.TLS->ClientCertPEM.empty());
    if (hasBlock) {
      if (s->spec.TLS->InsecureSkipVerify) {
        s->log.Warn("mqtt broker started with insecureSkipVerify=true", {{"broker", s->spec.Name}});
      }
      auto files = folder->Write(*s->spec.TLS);
      if (!files) return base::FailWrap("mqtt connect: tls", files.error());
      cfg.TLS = *files;
    } else {
      cfg.TLS = TLSFiles{};  // the system's trusted roots
    }
  }
  const int qos = SubscriptionQoS(s->spec);
  std::weak_ptr<BrokerState> weak = s;
  // Dereferencing is valid because StartMQTTBroker fills in an empty set when the spec has none.
  for (const auto& [filter, handler] : *s->spec.Subscriptions) {
    cfg.Subscriptions.push_back({filter, qos});
    // The filter and handler name are copied into the route. The state is held by plain pointer,
    // since a shared one would form a cycle: the state owns the client, whose routes would own the
    // state.
    cfg.Routes.emplace_back(filter, [s = s.get(), filter, handler](const Received& r) {
      MQTTMessage m{r.Topic, r.Payload, r.QoS, r.Retained, handler};
      // The count is raised after a refused delivery, so the log field adds 1 to include the
      // message being dropped.
      if (!connectors::DeliverReading(*s->rt, s->actorID, std::move(m), s->log, "mqtt mailbox full; dropping message",
                                      {{"topic", r.Topic}, {"sub_filter", filter}, {"dropped", s->dropped + 1}})) {
        ++s->dropped;
      }
    });
  }
  // The client never outlives the state: the stop hook closes it first.
  BrokerState* raw = s.get();
  cfg.DefaultRoute = [raw](const Received& r) {
    raw->log.Debug("mqtt unmatched message", {{"actor", raw->actorID}, {"topic", r.Topic}});
  };
  cfg.OnUp = [raw] { raw->log.Info("mqtt broker connected", {{"actor", raw->actorID}, {"url", raw->logURL}}); };
  cfg.OnSubscribeError = [raw](const std::string& e) {
    raw->log.Error("mqtt subscribe failed", {{"actor", raw->actorID}, {"error", e}});
  };
  cfg.OnConnectError = [raw](const std::string& e) {
    raw->log.Warn("mqtt broker connect error", {{"actor", raw->actorID}, {"url", raw->logURL}, {"error", e}});
  };
  // Copied for the last log line, because cfg is moved into the client next.
  const std::string clientID = cfg.ClientID;
  // The callbacks may run before the client is stored below, as they use other fields of the state
  // and not the client pointer.
  auto client = Client::Create(std::move(cfg));
  if (!client) return std::unexpected(client.error());
  {
    std::lock_guard lock(s->mu);
    s->client = *client;
    s->folder = std::move(folder);
  }
  if (s->deps.registry) s->deps.registry->Register(s->appID, s->spec.Name, *client);
  s->log.Debug("mqtt broker actor started", {{"actor", s->actorID},
                                             {"url", s->logURL},
                                             {"client_id", clientID},
                                             {"subs", s->spec.Subscriptions->size()}});
  return {};
}

// Both pointers are taken out under the lock, so a second call finds no client to close, and the
// slow work runs without the lock.
void StopHook(const std::shared_ptr<BrokerState>& s) {
  std::shared_ptr<Client> client;
  std::unique_ptr<TLSFolder> folder;
  {
    std::lock_guard lock(s->mu);
    client = std::exchange(s->client, nullptr);
    folder = std::move(s->folder);
  }
  if (s->deps.registry) {
    // Removes the entry only if it is still this client, so a newer client registered under the
    // same name stays.
    s->deps.registry->UnregisterIf(s->appID, s->spec.Name, [&](const std::shared_ptr<Client>& c) { return c == client; });
  }
  if (client) {
    // A fresh context with a time limit bounds how long a stuck disconnect can hold up the stop. A
    // failure is logged and the stop carries on.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), connectors::kLoopExitWait);
    if (auto st = client->Close(ctx); !st) s->log.Warn("mqtt disconnect error", {{"actor", s->actorID}, {"error", st.error()}});
    cancel();
  }
  // After the close, since the client reads these files while it is running.
  folder.reset();
  s->log.Debug("mqtt broker actor stopped", {{"actor", s->actorID}});
}

// Builds the table the Lua handler receives. The broker's name is added so that one handler can
// serve several brokers; QoS is widened to Lua's 64-bit integer.
void Dispatch(const BrokerState& s, const MQTTMessage& m) {
  lua::HostMap event{{"topic", m.Topic},
                     {"payload", m.Payload},
                     {"qos", static_cast<int64_t>(m.QoS)},
                     {"retained", m.Retained},
                     {"broker", s.spec.Name}};
  connectors::InvokeWithEvent(s.deps.host, s.appID, m.Handler, event, s.log, "mqtt handler failed",
                              {{"broker", s.spec.Name}, {"topic", m.Topic}});
}

}  // namespace

// Start and stop both take the actor's id from here, so they agree on it.
std::string MQTTActorID(const std::string& appID, const std::string& broker) {
  return connectors::ConnectionActorID("mqtt", appID, broker);
}

// Covers what depends on the app and spec alone; StartHook adds the address, TLS, routes and
// callbacks. With no client id, app "a1" and broker "b" give "trellan-bundle-a1-b". A keepalive of
// 0 or less becomes 30 seconds, and 70000 becomes 65535.
ClientConfig ClientSettings(const std::string& appID, const MQTTBrokerSpec& spec) {
  ClientConfig c;
  c.ClientID = spec.ClientID.empty() ? "trellan-bundle-" + appID + "-" + spec.Name : spec.ClientID;
  // The protocol field has 16 bits: larger values are held at its maximum.
  c.KeepAlive = spec.KeepaliveSeconds <= 0 ? 30 : static_cast<int>(std::min<int64_t>(spec.KeepaliveSeconds, 65535));
  c.Username = spec.Username;
  c.Password = spec.Password;
  if (spec.Will) {
    c.WillMessage = Will{spec.Will->Topic, spec.Will->Payload, static_cast<int>(spec.Will->QoS), spec.Will->Retain};
  }
  return c;
}

// A QoS of 0 counts as unset and becomes 1, while 1 and 2 are kept. The result applies to all
// filters of the broker.
int SubscriptionQoS(const MQTTBrokerSpec& spec) { return spec.QoS == 0 ? 1 : static_cast<int>(spec.QoS); }

base::Status StartMQTTBroker(actor::Runtime& rt, MQTTBrokerDeps deps, const std::string& appID, base::Logger logger,
                             const MQTTBrokerSpec& spec) {
  // A bad URL fails here, before an actor exists, so there is nothing to undo.
  auto url = ParseMQTTURL(spec.URL);
  if (!url) return base::FailWrap(fmt::format("mqtt broker {}: invalid url", base::Quote(spec.Name)), url.error());
  // Shared by the three lambdas below, which keeps the state alive as long as the actor holds
  // them.
  auto s = std::make_shared<BrokerState>();
  s->rt = &rt;
  s->deps = std::move(deps);
  s->appID = appID;
  s->actorID = MQTTActorID(appID, spec.Name);
  s->log = logger;
  s->spec = spec;
  if (!s->spec.Subscriptions) s->spec.Subscriptions.emplace();
  s->url = *url;
  s->logURL = RedactURL(spec.URL);
  auto handler = [s](const base::Context&, const std::any& st, const actor::Message& m) -> base::Result<std::any> {
    // Other payload types are ignored. The actor's own state value is passed through unchanged,
    // because everything needed is in s.
    if (const auto* msg = m.Payload.As<MQTTMessage>()) Dispatch(*s, *msg);
    return st;
  };
  auto startHook = [s](const base::Context&, const std::string&) -> base::Status {
    auto st = StartHook(s);
    // Logged here as well as returned, so the log names the actor that failed to start.
    if (!st) s->log.Error("mqtt broker start failed", {{"actor", s->actorID}, {"error", st.error()}});
    return st;
  };
  auto stopHook = [s](const base::Context&, const std::string&) -> base::Status {
    StopHook(s);
    return {};
  };
  auto ref = rt.CreateActor(s->actorID, std::any(), handler,
                            {actor::WithMailboxCapacity(connectors::kConnectionMailbox),
                             actor::WithStartHook(startHook), actor::WithStopHook(stopHook)});
  if (!ref) return base::FailWrap("create mqtt broker " + base::Quote(s->actorID), ref.error());
  return {};
}

base::Status StopMQTTBroker(actor::Runtime& rt, const std::string& appID, const std::string& broker) {
  return connectors::StopConnectionActor(rt, MQTTActorID(appID, broker));
}

}  // namespace mqtt
