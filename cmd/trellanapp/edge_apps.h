// The edge-app runtime's part of the composition root: its stores, the
// host interface, the Manager, the worker pool and the supervisor, and the
// adapters that join them to the request handlers and the publisher.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "cmd/trellanapp/publisher.h"
#include "dunmarrow/src/actor/runtime.h"
#include "internal/config/config.h"
#include "internal/edgeapp/config_store.h"
#include "internal/edgeapp/manager.h"
#include "internal/edgeapp/publisher.h"
#include "internal/edgeapp/state_store.h"
#include "internal/handlers/edge_app_invoke.h"
#include "internal/pathpolicy/policy_holder.h"
#include "internal/scripting/pool.h"
#include "internal/sqldb/cache.h"
#include "tarnwick/trellan/v1/config.pb.h"

namespace trellanapp {

// Moves a file left under an earlier name beside path to path, when path
// does not exist yet. Never fails the start: a rename failure is a warning.
void MigrateLegacyEdgeAppPath(const std::string& path, const std::string& legacyName, const base::Logger& log);

struct EdgeAppStores {
  std::shared_ptr<edgeapp::StateStore> state;
  std::shared_ptr<edgeapp::ConfigStore> config;
};

// Steps 12, 13, 15 and 16 of the start: the legacy names, the state store
// ("bundle state store: %w"), the configuration store ("read mTLS key for
// config store: %w", "bundle config store: %w") and the stored policy put in
// force (a failure is logged and the policy stays empty).
base::Result<EdgeAppStores> OpenEdgeAppStores(const config::Config& cfg, pathpolicy::PolicyHolder& policy,
                                              const base::Logger& log);

// The publisher as the edge-app runtime sees it. With the offline buffer
// off and the link down a message is dropped (the script still sees
// success); that loss is logged once a minute per app.
class EdgeAppPublisher final : public edgeapp::Publisher {
 public:
  EdgeAppPublisher(std::shared_ptr<DirectCloudPublisher> inner, bool bufferEnabled, base::Logger log);
  base::Status EnqueueWithPriority(const base::Context& ctx, std::string_view kind, std::string_view payload,
                                   int64_t priority) override;

 private:
  void noteDrop(std::string_view kind, std::string_view payload);

  std::shared_ptr<DirectCloudPublisher> inner_;
  const bool bufferEnabled_;
  base::Logger log_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastDropLog_;  // guarded by mu_
};

// The edge-app Manager as the invoke handler's EdgeAppInvoker.
std::shared_ptr<handlers::EdgeAppInvoker> InvokerOver(std::shared_ptr<edgeapp::Manager> mgr);

struct EdgeApps {
  std::shared_ptr<edgeapp::Dispatcher> dispatcher;
  std::shared_ptr<edgeapp::Manager> manager;
};

// Steps 17 to 20: the host interface, the Manager, the worker pool ("bundle
// worker pool: %w") and the supervisor ("bundle supervisor: %w").
base::Result<EdgeApps> StartEdgeApps(dunmarrow::actor::Runtime& rt, std::shared_ptr<scripting::Pool> pool,
                                     std::shared_ptr<edgeapp::Publisher> publisher, const EdgeAppStores& stores,
                                     std::shared_ptr<pathpolicy::PolicyHolder> policy, const config::Config& cfg,
                                     int64_t luaWorkers, const base::Logger& log,
                                     std::shared_ptr<sqldb::Pool> sqlCache = nullptr);


}  // namespace trellanapp
