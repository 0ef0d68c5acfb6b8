// The controller as a system service: Execute is the handler the dispatcher
// drives (status reports, stop and shutdown requests); it runs the
// composition root on a thread of its own.
//
// Thread rules: Execute runs on the dispatcher's thread and is the only
// writer of status reports; run meets it only through its result and the
// context.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/config/config.h"
#include "internal/service/dispatcher.h"

namespace trellanapp {

using RunFunction = std::function<base::Status(const base::Context&, const config::Config&, const base::Logger&)>;

struct ExecuteOptions {
  RunFunction run;                                // the composition root
  std::chrono::milliseconds stop_wait{15000};     // how long a stop waits for run
};

// Returns the service's exit code: 0 after a stop or a clean end, 1 after a
// configuration or run error, 2 when the env file cannot be read.
int Execute(service::ChangeRequests& requests, service::StatusSink& status, const ExecuteOptions& options);

// Hands the process to the dispatcher with Execute and Run; returns the exit code.
int RunService();

// "Configuration is unavailable..." as written to the log.
inline constexpr const char* kConfigurationUnavailable =
    "Configuration is unavailable. Run Amblen Trellan Setup to configure this machine.";

}  // namespace trellanapp
