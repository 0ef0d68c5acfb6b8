#include "cmd/trellanapp/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/trellanapp/actor_wiring.h"
#include "cmd/trellanapp/edge_apps.h"
#include "cmd/trellanapp/edge_renew_caller.h"
#include "cmd/trellanapp/publisher.h"
#include "cmd/trellanapp/status_wiring.h"
#include "cmd/trellanapp/version.h"
#include "dunmarrow/src/actor/runtime.h"
#include "internal/actorsys/replay_actor.h"
#include "internal/actorsys/replay_manager.h"
#include "internal/connectors/common/connection_actor.h"
#include "internal/handlers/dispatcher.h"
#include "internal/handlers/edge_app_invoke.h"
#include "internal/handlers/file_handler.h"
#include "internal/handlers/http_handler.h"
#include "internal/handlers/sql_handler.h"
#include "internal/edgeapp/routes/http_handler.h"
#include "internal/httpserver/health.h"
#include "internal/httpserver/server.h"
#include "internal/outbox/noop_outbox.h"
#include "internal/outbox/sqlite_outbox.h"
#include "internal/pathpolicy/policy_holder.h"
#include "internal/provision/renewer_actor.h"
#include "internal/scripting/dispatcher.h"
#include "internal/scripting/pool.h"
#include "internal/status/health_handler_reader.h"
#include "internal/status/trellan_status.h"
#include "internal/tlsutil/tlsutil.h"
#include "internal/transport/edge_ws_transport.h"
#include "internal/transport/manager.h"
#include "internal/transport/url.h"

namespace trellanapp {

namespace {

// What run has acquired, released in reverse order of registration whatever
// ends run. A resource is released only after every task and actor that
// uses it has stopped: those stops are registered after the resources.
class ReleaseSteps {
 public:
  ReleaseSteps() = default;
  ReleaseSteps(const ReleaseSteps&) = delete;
  ReleaseSteps& operator=(const ReleaseSteps&) = delete;
  ~ReleaseSteps() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// The first result of the long-lived tasks, or the end of the run's context.
class FirstResult {
 public:
  void Put(base::Status st) {
    std::lock_guard lock(mu_);
    if (!first_) first_ = std::move(st);
    cv_.notify_all();
  }
  // nullopt when ctx ended first.
  std::optional<base::Status> Wait(const base::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return first_.has_value() || ctx.Done(); });
    // The link task ends because the context ended: that is the stop.
    if (ctx.Done() && (!first_ || first_->has_value())) return std::nullopt;
    return first_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> first_;
};

// The data folder holds the default outbox, state and configuration files;
// a fresh machine has none yet.
void ensureDataDir(const base::Logger& log) {
  namespace fs = std::filesystem;
  const fs::path dir = config::DataDir();
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  if (fs::create_directories(dir, ec); ec) {
    log.Warn("data folder could not be created", {{"path", dir.string()}, {"error", ec.message()}});
    return;
  }
  ::chmod(dir.c_str(), 0700);
}

}  // namespace

base::Status Run(const base::Context& parent, const config::Config& cfg, const base::Logger& log) {
  ReleaseSteps release;
  const int64_t lua_workers = std::max<int64_t>(2, cfg.Lua.PoolSize / 2);
  ensureDataDir(log);

  // 1. The run's own context; the tasks run under it.
  auto [ctx, cancel] = base::WithCancel(parent);
  release.Add(cancel);

  // 2. The one actor runtime of the process, its events in the log. Its
  // actors are stopped (after step 33) before the resources they use are
  // closed.
  std::shared_ptr<dunmarrow::actor::Runtime> runtime = NewTrellanRuntime(log);

  // 3. Outbox.
  std::shared_ptr<outbox::Outbox> ob;
  if (cfg.OfflineBuffer.Enabled) {
    auto sqlite = outbox::NewSQLiteOutbox(cfg.OfflineBuffer, log);
    if (!sqlite) return base::FailWrap("outbox init", sqlite.error());
    ob = std::move(*sqlite);
    release.Add([ob, log] {
      if (auto st = ob->Close(); !st) log.Warn("outbox close", {{"error", st.error()}});
    });
  } else {
    ob = outbox::NewNoopOutbox();
  }

  // 4. The edge apps' publisher; its sender is set in step 25.
  auto publisher = std::make_shared<DirectCloudPublisher>(ob, log);

  // 5. The policy holder: empty until a policy is pushed, so file calls are
  // refused until then.
  auto policy = std::make_shared<pathpolicy::PolicyHolder>();
  // 6-7. The service scripts' host functions and the Pool.
  auto script_pool =
      scripting::Pool::NewPoolWithDispatcher(cfg.Lua, std::make_shared<scripting::Dispatcher>(log, policy), log);
  release.Add([script_pool] { script_pool->Close(); });
  // 8. Middleware workers and the gateway the proxy asks.
  auto workers = NewMiddlewarePool(*runtime, script_pool, log, lua_workers);
  if (!workers) return base::FailWrap("middleware pool", workers.error());
  auto middleware = std::make_shared<ActorMiddlewareGateway>(*runtime, *workers);
  // 9. The configuration broker the workers listen to.
  if (auto st = SetupPubSub(*runtime, workers->ids, log); !st) return base::FailWrap("pub/sub setup", st.error());
  // 10. The database handle cache of the process, shared by the platform's
  // SQL calls and the edge apps' queries.
  auto sql_cache = std::make_shared<sqldb::Pool>();
  release.Add([sql_cache] { sql_cache->Close(); });

  // 11. The request handlers into the dispatcher. An arm without a handler
  // answers "<arm> handler not registered".
  auto dispatcher = std::make_shared<handlers::Dispatcher>();
  dispatcher->HTTP = handlers::NewHTTPHandler(handlers::NewHTTPCallClient(), log);
  dispatcher->SQLWire = handlers::NewSQLWireHandler(sql_cache, log, script_pool);
  dispatcher->File = handlers::NewFileHandler([policy] { return policy->AllowedIOPaths(); }, cfg.SkeldBaseURL, log);
  // The handlers reach the edge apps, whose publisher reaches the link that
  // holds this dispatcher: emptied once the tasks have ended, which breaks
  // the circle so that all of it is freed.
  release.Add([dispatcher] { *dispatcher = handlers::Dispatcher(); });

  // 12-20. The edge-app stores, host interface, Manager, worker pool and
  // supervisor.
  auto edge_stores = OpenEdgeAppStores(cfg, *policy, log);
  if (!edge_stores) return std::unexpected(edge_stores.error());
  release.Add([state = edge_stores->state, log] {
    if (auto st = state->Close(); !st) log.Warn("state store close", {{"error", st.error()}});
  });
  auto edge_apps = StartEdgeApps(*runtime, script_pool,
                                 std::make_shared<EdgeAppPublisher>(publisher, cfg.OfflineBuffer.Enabled, log),
                                 *edge_stores, policy, cfg, lua_workers, log, sql_cache);
  if (!edge_apps) return std::unexpected(edge_apps.error());

  // 21. Platform invocations of edge-app functions, and configuration
  // pushes, which the supervisor applies (apps first, then the policy).
  dispatcher->EdgeAppInvoke = handlers::NewEdgeAppInvokeHandler(InvokerOver(edge_apps->manager), log);
  // Status reports: one source for the process, stamped by every accepted
  // configuration update.
  auto trellan_status = std::make_shared<status::TrellanStatus>();
  dispatcher->Config = [log, rt = runtime.get(), trellan_status](
                           const base::Context& call_ctx, const tarnwick::trellan::v1::ControllerConfigUpdate& update) {
    if (call_ctx.Done()) return;
    trellan_status->ConfigReceived(std::chrono::system_clock::now());
    PublishConfigUpdate(*rt, &update, log);
  };

  // 22. TLS: the files are checked once here so that a broken setup stops
  // the start; the link reads them again at every dial.
  auto tls = tlsutil::NewTLSConfig(cfg.TLS);
  if (!tls) return base::FailWrap("mTLS setup", tls.error());
  if (*tls) log.Info("mTLS enabled", {{"ca_cert", cfg.TLS.CACertPath}, {"client_cert", cfg.TLS.ClientCertPath}});

  // 23. Platform URL.
  const std::string base_url = transport::PlatformBaseURL(cfg.Edge.TLS, cfg.Edge.Host, cfg.Edge.Port);
  auto ws_url = transport::RewriteToWSScheme(base_url, cfg.Edge.WSPath);
  if (!ws_url) return base::FailWrap("derive edge ws url", ws_url.error());

  // 24. Transport and its Manager.
  auto link = std::make_shared<transport::EdgeWSTransport>(*ws_url, cfg.TLS, log);
  auto manager = std::make_shared<transport::Manager>(link, dispatcher, ob, log);

  // 25. From here on edge-app messages try the link first.
  publisher->SetSender(actorsys::ManagerCloudSender(manager));
  // The sender closes a ring of owners (publisher, link, handlers, edge-app
  // Manager, publisher); emptying the slot on every way out opens it.
  struct ClearSender {
    DirectCloudPublisher& p;
    ~ClearSender() { p.SetSender(nullptr); }
  } clear_sender{*publisher};

  // 26. Local HTTP server and health endpoints.
  auto server = std::make_shared<httpserver::Server>(cfg, manager, middleware, ob, log);
  auto link_state = std::make_shared<httpserver::ManagerLinkState>(manager);
  auto health = std::make_shared<httpserver::HealthHandler>(link_state, ob, kVersion, log);
  health->SetOutboxEnabled(cfg.OfflineBuffer.Enabled);
  health->SetTransportState(link_state);
  server->RegisterHealthRoutes(health);

  // 27. Status wiring: the link's reports read the health endpoint's
  // snapshot and the edge apps' health.
  // The link holds its readers weakly: this one lives as long as the run.
  auto status_reader = std::make_shared<status::HealthHandlerReader>(health);
  WireStatusReports(*link, trellan_status, status_reader, edge_apps->manager);
  // 28. Edge-app routes under "/apps/".
  server->RegisterEdgeAppRoutes(edgeapp::HTTPRouteHandler(edge_apps->manager, log).AsHandler());

  // 29. Replay of the outbox.
  if (cfg.OfflineBuffer.Enabled) {
    auto replay = actorsys::NewReplayActor(*runtime, ob, actorsys::ReplayLinkOverManager(manager), log,
                                           cfg.OfflineBuffer);
    if (!replay) return base::FailWrap("replay actor", replay.error());
  }

  // 30. Certificate renewal keeps the link's client certificate fresh; a
  // renewal that found the link down is retried as soon as it is up again.
  std::shared_ptr<provision::RenewerService> renewer;
  if (cfg.TLS.Enabled()) {
    auto renewer_cfg = provision::RenewerConfigForTLS(cfg.TLS.CACertPath, cfg.TLS.ClientCertPath,
                                                      cfg.TLS.ClientKeyPath, cfg.TLS.TenantCACertPath);
    renewer_cfg.Caller = std::make_shared<EdgeRenewCaller>(link);
    renewer_cfg.Logger = log;
    auto started = provision::StartRenewer(*runtime, std::move(renewer_cfg));
    if (!started) return base::FailWrap("start cert renewer", started.error());
    renewer = std::move(*started);
    // Weakly: the renewer's caller holds the link, so a strong hold here
    // would keep both alive past the run.
    link->SetOnConnected([weak = std::weak_ptr<provision::RenewerService>(renewer)] {
      if (auto r = weak.lock()) r->NotifyConnected();
    });
  }

  // 31.
  log.Info("starting amblen-trellan", {{"version", kVersion},
                                       {"host", cfg.Host},
                                       {"port", cfg.Port},
                                       {"platform_host", cfg.Edge.Host},
                                       {"platform_port", cfg.Edge.Port},
                                       {"platform_tls", cfg.Edge.TLS},
                                       {"lua_workers", lua_workers}});

  // The actors stop after the tasks (step 33) and before the resources
  // above are released.
  release.Add([runtime = std::move(runtime), renewer = std::move(renewer), log]() mutable {
    renewer.reset();
    runtime.reset();
    // The actors' end cancelled the field connections' loops; none may
    // still be at work while the process exits.
    if (!connectors::AwaitConnectionLoops(std::chrono::seconds(5))) log.Warn("field connection loops still running");
  });

  // 32. The long-lived tasks. Both are stopped and awaited before run
  // returns and the release steps close what they use: the HTTP server
  // gives open requests 10 s, the link gives up its connection at once.
  // The discovery task ends with the context.
  FirstResult results;
  std::thread link_task([manager, ctx, &results] { results.Put(manager->Run(ctx)); });
  std::thread http_task([server, ctx, &results] { results.Put(server->ListenAndServe(ctx)); });
  std::thread discovery_task = StartDiscovery(
      ctx, trellan_status, [server]() -> std::optional<discovery::ListenerAddress> {
        auto addr = server->ListeningAddr();
        return addr ? discovery::ParseListenerAddress(*addr) : std::nullopt;
      }, log, cfg.Discovery);

  // 33. The first task result, or the end of the context.
  std::optional<base::Status> first = results.Wait(ctx);
  if (!first) log.Info("shutting down");
  cancel();
  http_task.join();
  link_task.join();
  discovery_task.join();
  return first.value_or(base::Status{});
}

}  // namespace trellanapp
