// Failure reporting of the foreground run, set up from DISABLE_SENTRY and
// SENTRY_DSN.
#pragma once

#include <memory>

#include "base/log.h"
#include "internal/sentry/sentry.h"

namespace trellanapp {

// The client, or null when reporting is off (disabled, no DSN, a bad DSN).
std::unique_ptr<sentry::Client> InitSentry(const base::Logger& log);

}  // namespace trellanapp
