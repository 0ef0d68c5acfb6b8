// What the field connectors need of the edge-app runtime, kept here so the
// connectors depend only on this folder: one handler run per reading
// (Invoker, met by the edge-app Manager) and log lines on behalf of an app
// (LogEmitter, met by the edge-app Dispatcher).
//
// Both are called from any task; implementations are safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "lua/embed/host_value.h"

namespace connectors {

class Invoker {
 public:
  virtual ~Invoker() = default;
  // Runs handler of app edgeAppID with the parameters as JSON text (empty:
  // none) and the extra globals (may be null); the handler's first result.
  virtual base::Result<lua::HostValue> Invoke(const base::Context& ctx, const std::string& edgeAppID,
                                              const std::string& handler, std::string_view paramsJSON,
                                              const lua::HostMap* extraGlobals = nullptr) = 0;
};

class LogEmitter {
 public:
  virtual ~LogEmitter() = default;
  // Writes a log record for the app at level ("debug", "info", "warning",
  // "error"), forwarded to the platform whatever the app's own threshold.
  virtual void EmitLog(const std::string& edgeAppID, const std::string& level, const std::string& message,
                       const lua::HostMap& attrs) = 0;
};

}  // namespace connectors
