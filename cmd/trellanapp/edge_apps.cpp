/*
 * Builds the edge-app runtime in two stages. Opening the stores renames files left under earlier
 * names, opens the state and configuration stores and loads the stored policy into the holder.
 * Starting then joins those stores, the script pool and the publisher into a dispatcher and a
 * manager, and puts a worker pool and a supervisor on the actor runtime. The policy holder is
 * shared throughout, so a policy replaced by the supervisor is the one the dispatcher and the SQL
 * guard consult. The publisher wrapper adds only a rate-limited warning about lost messages.
 */
#include "cmd/trellanapp/edge_apps.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/edgeapp/encrypted_config_store.h"
#include "internal/edgeapp/from_proto.h"
#include "internal/edgeapp/pool_runner.h"
#include "internal/edgeapp/sql_query.h"
#include "internal/edgeapp/supervisor.h"
#include "tarnwick/trellan/v1/wire.pb.h"

namespace trellanapp {

namespace v1 = tarnwick::trellan::v1;

namespace {

// Works on the text alone, without touching the disk: "/data/a.db" gives "/data", "/a.db" gives
// "/" and "a.db" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// stat follows symbolic links, so a link whose target is gone counts as missing. Any other stat
// failure also gives false.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Creates dir and its missing parents (0700), so a fresh machine starts.
base::Status MakeDirs(const std::string& dir) {
  std::string cur;
  // Each round extends cur by one path component. For "/var/lib" the search from index 1 finds the
  // slash at 4 and cur is "/var"; the next search finds none, cur becomes the whole path and the
  // loop ends.
  for (size_t pos = 0; pos != std::string::npos;) {
    size_t next = dir.find('/', pos + 1);
    cur = dir.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/" || cur == ".") continue;
    // EEXIST is the normal case on every start after the first, and for parents such as "/var".
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return base::Failf("mkdir {}: {}", cur, std::strerror(errno));
  }
  return {};
}

// Shares ownership of the manager, so the manager lives at least as long as the request handler
// that holds this adapter.
class ManagerInvoker final : public handlers::EdgeAppInvoker {
 public:
  explicit ManagerInvoker(std::shared_ptr<edgeapp::Manager> m) : mgr_(std::move(m)) {}
  base::Result<lua::HostValue> InvokeMessage(const base::Context& ctx, const std::string& app_id,
                                             const std::string& function, const std::string& params_json) override {
    return mgr_->InvokeMessage(ctx, app_id, function, params_json);
  }

 private:
  std::shared_ptr<edgeapp::Manager> mgr_;
};

// The app a serialised edge-app message belongs to.
std::string AppOf(std::string_view kind, std::string_view payload) {
  // The kind decides which protobuf type the bytes hold, so it must be checked before parsing. A
  // payload that does not parse, or a call that is neither an event nor a log, gives an empty id.
  if (kind == edgeapp::kKindGraphQL) {
    v1::CloudBoundCast cast;
    if (cast.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return cast.edge_app_graphql().edge_app_id();
    return "";
  }
  v1::CloudBoundCall call;
  if (!call.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return "";
  if (call.has_edge_app_event()) return call.edge_app_event().edge_app_id();
  if (call.has_edge_app_log()) return call.edge_app_log().edge_app_id();
  return "";
}

}  // namespace

void MigrateLegacyEdgeAppPath(const std::string& path, const std::string& legacyName, const base::Logger& log) {
  // rename replaces an existing target, so this check is what keeps an old file from overwriting
  // the current one.
  if (Exists(path)) return;
  const std::string legacy = DirOf(path) + "/" + legacyName;
  if (!Exists(legacy)) return;
  if (std::rename(legacy.c_str(), path.c_str()) != 0) {
    log.Warn("legacy edge-app path rename failed", {{"from", legacy}, {"to", path}, {"error", std::strerror(errno)}});
    return;
  }
  log.Info("migrated legacy edge-app path", {{"from", legacy}, {"to", path}});
}

base::Result<EdgeAppStores> OpenEdgeAppStores(const config::Config& cfg, pathpolicy::PolicyHolder& policy,
                                              const base::Logger& log) {
  // Both renames must come before the stores are opened: once a file exists at the new path, the
  // old one is no longer moved.
  MigrateLegacyEdgeAppPath(cfg.EdgeApp.StatePath, "bundle-state.sqlite3", log);
  MigrateLegacyEdgeAppPath(cfg.EdgeApp.ConfigPath, "bundle-config.json", log);

  EdgeAppStores stores;
  // SQLite creates a missing database file but not its folder.
  if (auto st = MakeDirs(DirOf(cfg.EdgeApp.StatePath)); !st) return base::FailWrap("bundle state store", st.error());
  auto state = edgeapp::SQLiteStateStore::Open(cfg.EdgeApp.StatePath);
  if (!state) return base::FailWrap("bundle state store", state.error());
  stores.state = *state;
  log.Info("bundle state store opened", {{"path", cfg.EdgeApp.StatePath}});

  // The client key is what the configuration store is opened with. Without a key path the
  // configuration lives in memory and is gone after a restart. A key that is configured but cannot
  // be read fails the start instead of falling back to memory.
  if (!cfg.TLS.ClientKeyPath.empty()) {
    auto key = edgeapp::ReadPEMPrivateKeyFile(cfg.TLS.ClientKeyPath);
    if (!key) return base::FailWrap("read mTLS key for config store", key.error());
    auto store = edgeapp::EncryptedConfigStore::Open(cfg.EdgeApp.ConfigPath, *key);
    if (!store) return base::FailWrap("bundle config store", store.error());
    stores.config = *store;
    log.Info("bundle config store opened (encrypted)", {{"path", cfg.EdgeApp.ConfigPath}});
  } else {
    stores.config = std::make_shared<edgeapp::MemoryConfigStore>();
    log.Info("bundle config store opened (in-memory; no mTLS)");
  }

  // The policy is read from the configuration store, so this has to follow its opening. A failure
  // here still returns the stores.
  if (auto st = pathpolicy::LoadPolicyFromStore(&policy, stores.config.get()); !st) {
    log.Warn("policy load failed; running default-deny until cloud pushes", {{"error", st.error()}});
  }
  return stores;
}

EdgeAppPublisher::EdgeAppPublisher(std::shared_ptr<DirectCloudPublisher> inner, bool bufferEnabled, base::Logger log)
    : inner_(std::move(inner)), bufferEnabled_(bufferEnabled), log_(std::move(log)) {}

base::Status EdgeAppPublisher::EnqueueWithPriority(const base::Context& ctx, std::string_view kind,
                                                   std::string_view payload, int64_t priority) {
  // This check only decides about the warning. The message goes to inner_ in either case, and the
  // caller gets the status from there.
  if (!bufferEnabled_) {
    auto sender = inner_->CurrentSender();
    if (!sender || !sender->Connected()) noteDrop(kind, payload);
  }
  return inner_->EnqueueWithPriority(ctx, kind, payload, priority);
}

void EdgeAppPublisher::noteDrop(std::string_view kind, std::string_view payload) {
  const std::string app = AppOf(kind, payload);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    // try_emplace stores now only for an app not seen before, whose first drop is therefore logged
    // at once. Payloads without a known app share the entry of the empty id.
    auto [it, fresh] = lastDropLog_.try_emplace(app, now);
    if (!fresh) {
      // The stored time is left alone here, so the minute counts from the last logged drop and a
      // steady stream cannot silence the warning. Drops at 0, 40 and 70 seconds are logged at 0
      // and 70.
      if (now - it->second < std::chrono::minutes(1)) return;
      it->second = now;
    }
  }
  log_.Warn("edge-app message dropped: link down and offline buffer disabled", {{"bundle", app}, {"kind", kind}});
}

std::shared_ptr<handlers::EdgeAppInvoker> InvokerOver(std::shared_ptr<edgeapp::Manager> mgr) {
  return std::make_shared<ManagerInvoker>(std::move(mgr));
}

base::Result<EdgeApps> StartEdgeApps(dunmarrow::actor::Runtime& rt, std::shared_ptr<scripting::Pool> pool,
                                     std::shared_ptr<edgeapp::Publisher> publisher, const EdgeAppStores& stores,
                                     std::shared_ptr<pathpolicy::PolicyHolder> policy, const config::Config& cfg,
                                     int64_t luaWorkers, const base::Logger& log,
                                     std::shared_ptr<sqldb::Pool> sqlCache) {
  EdgeApps out;
  // The dispatcher comes first because the manager's constructor takes it.
  out.dispatcher = std::make_shared<edgeapp::Dispatcher>(std::move(publisher), stores.state, log, stores.config);
  out.manager = std::make_shared<edgeapp::Manager>(std::make_shared<edgeapp::PoolRunner>(std::move(pool)),
                                                   out.dispatcher, log);
  out.manager->WithConfigStore(stores.config);
  // Manager and dispatcher must get the same registry instance to work on the same clients. The
  // Modbus, OPC UA and SNMP registries below follow this pattern.
  auto mqttRegistry = std::make_shared<mqtt::MQTTClientRegistry>();
  out.manager->WithMQTTRegistry(mqttRegistry);
  out.dispatcher->WithMQTTRegistry(mqttRegistry);
  out.dispatcher->WithPolicyHolder(policy);
  // Without a cache the dispatcher is given no SQL support at all.
  if (sqlCache) {
    // SQLite files only inside the policy's folders, and never the
    // service's own databases.
    edgeapp::SQLiteGuard guard;
    // A callback rather than a copied list: it reads the holder when it is called, so it sees a
    // policy put in later by ReplacePolicy.
    guard.allowedFolders = [policy] { return policy->AllowedIOPaths(); };
    guard.serviceFiles = {cfg.EdgeApp.StatePath, cfg.OfflineBuffer.Path, cfg.EdgeApp.ConfigPath};
    out.dispatcher->WithSQL(std::make_shared<edgeapp::SQLDispatcher>(std::move(sqlCache), stores.config, log,
                                                                     std::chrono::seconds(30), std::move(guard)));
  }
  auto modbusRegistry = std::make_shared<modbus::ModbusClientRegistry>();
  out.manager->WithModbusRegistry(modbusRegistry);
  out.dispatcher->WithModbusRegistry(modbusRegistry);
  auto opcuaRegistry = std::make_shared<opcuaconn::OPCUAClientRegistry>();
  out.manager->WithOPCUARegistry(opcuaRegistry);
  out.dispatcher->WithOPCUARegistry(opcuaRegistry);
  auto snmpRegistry = std::make_shared<snmp::SNMPClientRegistry>();
  out.manager->WithSNMPRegistry(snmpRegistry);
  out.dispatcher->WithSNMPRegistry(snmpRegistry);
  out.dispatcher->WithCommandLookup(
      [m = std::weak_ptr<edgeapp::Manager>(out.manager)](const std::string& id, const std::string& name) {
        auto mgr = m.lock();
        return mgr ? mgr->LookupCommand(id, name) : std::nullopt;
      });

  // Zero or a negative setting means "as many as the Lua workers": with Workers 0 and luaWorkers
  // 4, four are started.
  const int64_t workers = cfg.EdgeApp.Workers >= 1 ? cfg.EdgeApp.Workers : luaWorkers;
  auto wp = edgeapp::NewWorkerPool(rt, out.manager, log, workers);
  if (!wp) return base::FailWrap("bundle worker pool", wp.error());
  edgeapp::SupervisorConfig sc;
  sc.PollInterval = std::chrono::milliseconds(cfg.EdgeApp.PollMS);
  sc.ReplacePolicy = [policy](const edgeapp::TrellanPolicy& p) { policy->Replace(p); };
  // The supervisor needs the id of the pool's router, so the pool has to be created before it.
  auto sup = edgeapp::NewSupervisor(rt, out.manager, wp->Router.ID(), sc, log);
  if (!sup) return base::FailWrap("bundle supervisor", sup.error());
  return out;
}

}  // namespace trellanapp
