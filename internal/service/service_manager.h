// The system service manager as the service-control commands and the setup
// program use it: connect, open or create the controller's service, set its
// recovery, start, stop, delete, query. Two implementations: systemd, and a
// file-backed fake for tests, chosen by Connect.
//
// Thread rules: a manager and its services are used from one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace service {

inline constexpr const char* kServiceName = "TarnwickController";
inline constexpr const char* kDisplayName = "Ovrane Amblen Trellan";
inline constexpr const char* kDescription = "Ovrane on-premise integration trellan";

// Set in the environment of the service by its unit: the one test of
// whether the service manager started this process.
inline constexpr const char* kServiceMarkerVar = "TRELLAN_SERVICE_MANAGER";
inline constexpr const char* kServiceMarkerValue = "systemd";

// When set, Connect returns the file-backed fake rooted at this folder.
inline constexpr const char* kFakeManagerDirVar = "TRELLAN_FAKE_SERVICE_MANAGER_DIR";

enum class State { kStopped, kStartPending, kStopPending, kRunning };
std::string_view StateName(State s);  // "stopped", "start-pending", "stop-pending", "running"

struct ServiceConfig {
  std::string display_name;
  std::string description;
  std::string binary_path;  // already quoted for the command line when it holds a blank
  bool auto_start = true;
};

struct RecoveryActions {
  std::vector<std::chrono::seconds> restart_delays;  // one restart action per entry
  std::chrono::seconds reset_period{0};               // failure count resets after this
};

// The recovery that install sets: restarts after 5, 10 and 30 s, reset after a day.
RecoveryActions DefaultRecovery();

// Quotes path with double quotes when it holds a blank or a tab.
std::string QuoteBinaryPath(const std::string& path);

class Service {
 public:
  virtual ~Service() = default;
  virtual base::Status SetRecovery(const RecoveryActions& actions) = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;    // sends the stop request; fails when not running
  virtual base::Status Delete() = 0;  // marks for deletion
  virtual base::Result<State> Query() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Fails when no service of that name is installed.
  virtual base::Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;
  virtual base::Result<std::unique_ptr<Service>> Create(const std::string& name, const ServiceConfig& config) = 0;
};

// The fake when kFakeManagerDirVar is set, else systemd.
base::Result<std::unique_ptr<ServiceManager>> Connect();

}  // namespace service
