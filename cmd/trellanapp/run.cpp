#include "cmd/trellanapp/run.h"

#include <algorithm>

#include "cmd/trellanapp/version.h"

namespace trellanapp {

base::Status Run(const base::Context& ctx, const config::Config& cfg, const base::Logger& log) {
  const int64_t lua_workers = std::max<int64_t>(2, cfg.Lua.PoolSize / 2);

  log.Info("starting amblen-trellan", {{"version", kVersion},
                                       {"host", cfg.Host},
                                       {"port", cfg.Port},
                                       {"platform_host", cfg.Edge.Host},
                                       {"platform_port", cfg.Edge.Port},
                                       {"platform_tls", cfg.Edge.TLS},
                                       {"lua_workers", lua_workers}});
  ctx.Wait();
  log.Info("shutting down");
  return {};
}

}  // namespace trellanapp
