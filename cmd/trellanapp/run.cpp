#include "cmd/trellanapp/run.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "cmd/trellanapp/edge_apps.h"
#include "cmd/trellanapp/edge_renew_caller.h"
#include "cmd/trellanapp/publisher.h"
#include "cmd/trellanapp/status_wiring.h"
#include "cmd/trellanapp/version.h"
#include "dunmarrow/src/actor/runtime.h"
#include "internal/actorsys/replay_actor.h"
#include "internal/actorsys/replay_manager.h"
#include "internal/handlers/dispatcher.h"
#include "internal/handlers/edge_app_invoke.h"
#include "internal/handlers/file_handler.h"
#include "internal/handlers/http_handler.h"
#include "internal/outbox/noop_outbox.h"
#include "internal/outbox/sqlite_outbox.h"
#include "internal/pathpolicy/policy_holder.h"
#include "internal/provision/renewer_actor.h"
#include "internal/scripting/dispatcher.h"
#include "internal/scripting/pool.h"
#include "internal/status/service_health.h"
#include "internal/status/trellan_status.h"
#include "internal/tlsutil/tlsutil.h"
#include "internal/transport/edge_ws_transport.h"
#include "internal/transport/manager.h"
#include "internal/transport/url.h"

namespace trellanapp {

base::Status Run(const base::Context& ctx, const config::Config& cfg, const base::Logger& log) {
  const int64_t lua_workers = std::max<int64_t>(2, cfg.Lua.PoolSize / 2);

  // The one actor runtime of the process. It goes before the outbox is
  // closed, so no replay pass outlives the database.
  auto runtime = std::make_unique<dunmarrow::actor::Runtime>();

  std::shared_ptr<outbox::Outbox> ob;
  if (cfg.OfflineBuffer.Enabled) {
    auto sqlite = outbox::NewSQLiteOutbox(cfg.OfflineBuffer, log);
    if (!sqlite) return base::FailWrap("outbox init", sqlite.error());
    ob = std::move(*sqlite);
  } else {
    ob = outbox::NewNoopOutbox();
  }

  // The files are checked once here so that a broken setup stops the start;
  // the link reads them again at every dial.
  auto tls = tlsutil::NewTLSConfig(cfg.TLS);
  if (!tls) return base::FailWrap("mTLS setup", tls.error());
  if (*tls) log.Info("mTLS enabled", {{"ca_cert", cfg.TLS.CACertPath}, {"client_cert", cfg.TLS.ClientCertPath}});

  const std::string base_url = transport::PlatformBaseURL(cfg.Edge.TLS, cfg.Edge.Host, cfg.Edge.Port);
  auto ws_url = transport::RewriteToWSScheme(base_url, cfg.Edge.WSPath);
  if (!ws_url) return base::FailWrap("derive edge ws url", ws_url.error());

  auto link = std::make_shared<transport::EdgeWSTransport>(*ws_url, cfg.TLS, log);
  // Step 11: the request handlers into the dispatcher. An arm without a
  // handler answers "<arm> handler not registered".
  // Empty until a policy is pushed: file calls are refused until then.
  auto policy = std::make_shared<pathpolicy::PolicyHolder>();
  // Steps 4, 6 and 7: the edge-app publisher (its sender is set once the
  // link's front exists), the service scripts' host functions and the Pool.
  auto publisher = std::make_shared<DirectCloudPublisher>(ob, log);
  auto script_pool =
      scripting::Pool::NewPoolWithDispatcher(cfg.Lua, std::make_shared<scripting::Dispatcher>(log, policy), log);
  auto dispatcher = std::make_shared<handlers::Dispatcher>();
  dispatcher->HTTP = handlers::NewHTTPHandler(handlers::NewHTTPCallClient(), log);
  dispatcher->File = handlers::NewFileHandler([policy] { return policy->AllowedIOPaths(); }, cfg.SkeldBaseURL, log);

  // Steps 12 to 20: the edge-app stores, host interface, Manager, worker
  // pool and supervisor.
  auto edge_stores = OpenEdgeAppStores(cfg, *policy, log);
  if (!edge_stores) return std::unexpected(edge_stores.error());
  auto edge_apps = StartEdgeApps(*runtime, script_pool,
                                 std::make_shared<EdgeAppPublisher>(publisher, cfg.OfflineBuffer.Enabled, log),
                                 *edge_stores, policy, cfg, lua_workers, log);
  if (!edge_apps) return std::unexpected(edge_apps.error());

  // Step 21: platform invocations of edge-app functions, and configuration
  // pushes, which the supervisor applies (apps first, then the policy).
  dispatcher->EdgeAppInvoke = handlers::NewEdgeAppInvokeHandler(InvokerOver(edge_apps->manager), log);
  // Status reports: one source for the process, stamped by every accepted
  // configuration update.
  auto trellan_status = std::make_shared<status::TrellanStatus>();
  dispatcher->Config = [log, rt = runtime.get(), trellan_status](
                           const base::Context& call_ctx, const tarnwick::trellan::v1::ControllerConfigUpdate& update) {
    if (call_ctx.Done()) return;
    trellan_status->ConfigReceived(std::chrono::system_clock::now());
    SendConfigToEdgeApps(*rt, update, log);
  };
  auto manager = std::make_shared<transport::Manager>(link, dispatcher, ob, log);
  // Step 25: set once, before any task that could publish runs.
  publisher->SetSender(actorsys::ManagerCloudSender(manager));
  // The sender closes a ring of owners (publisher, link, handlers, edge-app
  // Manager, publisher); emptying the slot on every way out opens it.
  struct ClearSender {
    DirectCloudPublisher& p;
    ~ClearSender() { p.SetSender(nullptr); }
  } clear_sender{*publisher};

  // The link's reports read the service's health and the edge apps'.
  auto service_health = std::make_shared<status::ServiceHealthReader>(
      kVersion, std::chrono::steady_clock::now(), ob, cfg.OfflineBuffer.Enabled,
      [l = link.get()] { return l->ConnectionUptime(); });
  WireStatusReports(*link, trellan_status, service_health, edge_apps->manager);

  if (cfg.OfflineBuffer.Enabled) {
    auto replay = actorsys::NewReplayActor(*runtime, ob, actorsys::ReplayLinkOverManager(manager), log,
                                           cfg.OfflineBuffer);
    if (!replay) return base::FailWrap("replay actor", replay.error());
  }

  // Renewal keeps the link's client certificate fresh; it writes the files
  // the link reads at its next dial.
  std::shared_ptr<provision::RenewerService> renewer;
  if (cfg.TLS.Enabled()) {
    auto renewer_cfg = provision::RenewerConfigForTLS(cfg.TLS.CACertPath, cfg.TLS.ClientCertPath,
                                                      cfg.TLS.ClientKeyPath, cfg.TLS.TenantCACertPath);
    renewer_cfg.Caller = std::make_shared<EdgeRenewCaller>(link);
    renewer_cfg.Logger = log;
    auto started = provision::StartRenewer(*runtime, std::move(renewer_cfg));
    if (!started) return base::FailWrap("start cert renewer", started.error());
    renewer = std::move(*started);
  }

  log.Info("starting amblen-trellan", {{"version", kVersion},
                                       {"host", cfg.Host},
                                       {"port", cfg.Port},
                                       {"platform_host", cfg.Edge.Host},
                                       {"platform_port", cfg.Edge.Port},
                                       {"platform_tls", cfg.Edge.TLS},
                                       {"lua_workers", lua_workers}});

  std::thread link_task([manager, ctx] { (void)manager->Run(ctx); });
  // Discovery: no local HTTP server yet, so the listener is never bound.
  std::thread discovery_task =
      StartDiscovery(ctx, trellan_status, [] { return std::optional<discovery::ListenerAddress>(); }, log,
                     cfg.Discovery);

  ctx.Wait();
  log.Info("shutting down");
  // The link gives up its connection as soon as ctx ends.
  link_task.join();
  discovery_task.join();
  // The actors go first, so no handler run outlives the stores it uses.
  runtime.reset();
  if (auto st = edge_stores->state->Close(); !st) log.Warn("state store close", {{"error", st.error()}});
  script_pool->Close();
  if (auto st = ob->Close(); !st) log.Warn("outbox close", {{"error", st.error()}});
  return {};
}

}  // namespace trellanapp
