#include "internal/service/service_manager.h"

#include <cstdlib>

#include "internal/service/fake_manager.h"
#include "internal/service/systemd_manager.h"

namespace service {

std::string_view StateName(State s) {
  switch (s) {
    case State::kStopped: return "stopped";
    case State::kStartPending: return "start-pending";
    case State::kStopPending: return "stop-pending";
    case State::kRunning: return "running";
  }
  return "stopped";
}

RecoveryActions DefaultRecovery() {
  using std::chrono::seconds;
  return {{seconds(5), seconds(10), seconds(30)}, seconds(86400)};
}

std::string QuoteBinaryPath(const std::string& path) {
  if (path.find_first_of(" \t") == std::string::npos) return path;
  return "\"" + path + "\"";
}

base::Result<std::unique_ptr<ServiceManager>> Connect() {
  if (const char* dir = std::getenv(kFakeManagerDirVar); dir != nullptr && *dir != '\0') {
    return ConnectFake(dir);
  }
  return ConnectSystemd();
}

}  // namespace service
