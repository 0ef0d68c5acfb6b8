/*
 * Decides from the environment whether failure reporting runs, with the off switch checked before
 * the DSN. Every way of staying off gives null rather than an error, so reporting never stops the
 * start. Only a missing DSN does so without a log line.
 */
#include "cmd/trellanapp/sentry_init.h"

#include <cstdlib>
#include <string>

#include "base/text.h"
#include "cmd/trellanapp/version.h"

namespace trellanapp {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Case is ignored: "TRUE" and "1" disable, while "yes" or "0" do not.
bool disabled(std::string v) {
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true" || v == "1";
}

}  // namespace

std::unique_ptr<sentry::Client> InitSentry(const base::Logger& log) {
  if (disabled(env("DISABLE_SENTRY"))) {
    log.Info("sentry disabled via DISABLE_SENTRY");
    return nullptr;
  }
  const std::string dsn = env("SENTRY_DSN");
  if (dsn.empty()) return nullptr;
  const std::string environment = std::string(kVersion) == "dev" ? "development" : "production";
  auto client = sentry::Client::Start({dsn, std::string("controller@") + kVersion, environment});
  if (!client) {
    log.Warn("sentry init failed", {{"error", client.error()}});
    return nullptr;
  }
  log.Info("sentry enabled", {{"environment", environment}});
  return std::move(*client);
}

}  // namespace trellanapp
