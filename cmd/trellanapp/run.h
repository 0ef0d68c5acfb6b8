#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/config/config.h"

namespace trellanapp {

// Runs the service until ctx ends (nil) or a long-lived task fails (its error).
base::Status Run(const base::Context& ctx, const config::Config& cfg, const base::Logger& log);

}  // namespace trellanapp
