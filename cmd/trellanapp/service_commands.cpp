/*
 * Carries out the service commands by connecting to the service manager, opening the named service
 * and acting on it. Uninstall, start and stop share one helper for the first two steps, while
 * install connects by itself because finding the service already there is a success for it.
 * Failures go to standard error and become the exit code; outcomes go to standard output.
 */
#include "cmd/trellanapp/service_commands.h"

#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/trellanapp/app.h"
#include "internal/config/config.h"
#include "internal/service/service_manager.h"

namespace trellanapp {
namespace {

using service::kDisplayName;
using service::kServiceName;

base::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length. A result that
  // fills the buffer may have been cut short and counts as a failure.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return base::Failf("readlink /proc/self/exe: {}", std::strerror(errno));
  return std::string(buf, static_cast<size_t>(n));
}

// Returns the exit code so that a caller can print and leave in one statement.
int failWith(const std::string& text) {
  fmt::print(stderr, "{}\n", text);
  return kExitFailure;
}

// Connects and opens the service; prints the failure and returns null on error.
std::unique_ptr<service::Service> openInstalled(std::unique_ptr<service::ServiceManager>& mgr, int& code) {
  // Set to failure first, so both early returns carry it; it becomes kExitOK only once the service
  // is open.
  code = kExitFailure;
  auto m = service::Connect();
  if (!m) {
    failWith(fmt::format("could not connect to service manager: {}", m.error()));
    return nullptr;
  }
  mgr = std::move(*m);
  auto s = mgr->Open(kServiceName);
  if (!s) {
    failWith(fmt::format("service {} is not installed", base::Quote(kServiceName)));
    return nullptr;
  }
  code = kExitOK;
  return std::move(*s);
}

}  // namespace

int InstallService() {
  auto exe = executablePath();
  if (!exe) return failWith(fmt::format("could not determine executable path: {}", exe.error()));
  auto mgr = service::Connect();
  if (!mgr) return failWith(fmt::format("could not connect to service manager: {}", mgr.error()));
  // Installing twice is harmless: the second call exits with 0 and leaves the existing service's
  // settings as they are.
  if (auto existing = (*mgr)->Open(kServiceName)) {
    fmt::print("Service is already installed.\n");
    return kExitOK;
  }
  const service::ServiceConfig cfg{kDisplayName, service::kDescription, service::QuoteBinaryPath(*exe), true};
  auto svc = (*mgr)->Create(kServiceName, cfg);
  if (!svc) return failWith(fmt::format("could not create service: {}", svc.error()));
  // The service already exists at this point, so missing recovery actions only bring a warning and
  // the install still succeeds.
  if (auto ok = (*svc)->SetRecovery(service::DefaultRecovery()); !ok) {
    fmt::print(stderr, "warning: could not set recovery actions: {}\n", ok.error());
  }
  fmt::print("Service {} installed.\nConfig file: {}\nStart with: controller start\n", base::Quote(kDisplayName),
             config::EnvFilePath());
  return kExitOK;
}

int UninstallService() {
  // Declared before svc so that it is destroyed after it: the manager outlives the service opened
  // through it.
  std::unique_ptr<service::ServiceManager> mgr;
  int code = 0;
  auto svc = openInstalled(mgr, code);
  if (!svc) return code;
  (void)svc->Stop();  // a stopped service refuses; it is deleted all the same
  // Leaves a service that was running some time to wind down before the delete; the wait is taken
  // even when Stop failed.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (auto ok = svc->Delete(); !ok) return failWith(fmt::format("could not delete service: {}", ok.error()));
  fmt::print("Service {} removed.\n", base::Quote(kDisplayName));
  return kExitOK;
}

int StartService() {
  std::unique_ptr<service::ServiceManager> mgr;
  int code = 0;
  auto svc = openInstalled(mgr, code);
  if (!svc) return code;
  if (auto ok = svc->Start(); !ok) return failWith(fmt::format("could not start service: {}", ok.error()));
  fmt::print("Service {} started.\n", base::Quote(kDisplayName));
  return kExitOK;
}

int StopService() {
  std::unique_ptr<service::ServiceManager> mgr;
  int code = 0;
  auto svc = openInstalled(mgr, code);
  if (!svc) return code;
  // Unlike in UninstallService, a refused stop is the command's own failure and exits with 1.
  if (auto ok = svc->Stop(); !ok) return failWith(fmt::format("could not stop service: {}", ok.error()));
  fmt::print("Service {} stopped.\n", base::Quote(kDisplayName));
  return kExitOK;
}

}  // namespace trellanapp
