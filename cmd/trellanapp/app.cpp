/*
 * Turns the process arguments into one action and its exit code. Flags that only print come first,
 * then a named command, then the service run, and the foreground run is what remains. The
 * foreground run loads the env file, then the configuration, then sets up logging, signals and
 * error reporting, and stays in Run until that returns. Problems before the logger exists go to
 * stderr, later ones to the log.
 */
#include "cmd/trellanapp/app.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "base/log.h"
#include "cmd/trellanapp/configure.h"
#include "cmd/trellanapp/flags.h"
#include "cmd/trellanapp/help.h"
#include "cmd/trellanapp/run.h"
#include "cmd/trellanapp/sentry_init.h"
#include "cmd/trellanapp/service_commands.h"
#include "cmd/trellanapp/service_execute.h"
#include "cmd/trellanapp/signal_context.h"
#include "cmd/trellanapp/version.h"
#include "internal/config/config.h"
#include "internal/licenses/licenses.h"
#include "internal/service/dispatcher.h"

namespace trellanapp {
namespace {

using Command = std::function<int(const std::vector<std::string>& rest)>;

int printVersion() {
  fmt::print("amblen-trellan {}\n", kVersion);
  return kExitOK;
}

int licenseReport(const std::string& format) {
  auto report = licenses::GetLicenseInfo(format);
  if (!report) {
    fmt::print(stderr, "Error getting license info: {}\n", report.error());
    return kExitFailure;
  }
  fmt::print("{}\n", *report);
  return kExitOK;
}

// Built on the first call and kept for the life of the process. Each entry gets the words after
// the command name; those that take no arguments ignore them, and "licenses" without a format
// means "summary".
const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"help", [](const auto&) { PrintHelp(); return kExitOK; }},
      {"version", [](const auto&) { return printVersion(); }},
      {"licenses", [](const auto& rest) { return licenseReport(rest.empty() ? "summary" : rest[0]); }},
      {"configure", [](const auto& rest) { return RunConfigure(rest); }},
      {"install", [](const auto&) { return InstallService(); }},
      {"uninstall", [](const auto&) { return UninstallService(); }},
      {"start", [](const auto&) { return StartService(); }},
      {"stop", [](const auto&) { return StopService(); }},
  };
  return table;
}

constexpr std::chrono::seconds kSentryFlushLimit{2};

// Any failure of stat counts as absent, and a directory counts as present.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int runForeground(const std::string& config_flag) {
  // The flag is passed on through the environment and replaces a CONFIG_PATH already set, so it
  // has to come before EnvFilePath is called.
  if (!config_flag.empty()) ::setenv("CONFIG_PATH", config_flag.c_str(), 1);

  const std::string env_file = config::EnvFilePath();
  // A missing env file is no error: the configuration is then loaded without it. A file that is
  // there but cannot be loaded ends the run.
  if (exists(env_file)) {
    if (auto ok = config::LoadEnvFile(env_file); !ok) {
      fmt::print(stderr, "error loading config file {}: {}\n", env_file, ok.error());
      return kExitFailure;
    }
  }

  auto cfg = config::Load();
  if (!cfg) {
    fmt::print(stderr, "configuration error: {}\n", cfg.error());
    return kExitFailure;
  }

  // The level comes from the configuration, so no logger can exist before Load has succeeded.
  const base::Logger log = base::Logger::ToStdout(base::ParseLogLevel(cfg->LogLevel));
  // The signal mask is set before the reporter's thread starts, so that
  // thread never takes the interrupt.
  auto [ctx, release] = SignalContext();
  const auto reporter = InitSentry(log);
  auto result = Run(ctx, *cfg, log);
  if (!result) {
    // The reporter may be null, in which case the error is only logged. Otherwise the flush gives
    // the report up to 2 s to leave before the process exits.
    if (reporter) {
      reporter->CaptureError(result.error());
      reporter->Flush(kSentryFlushLimit);
    }
    log.Error("fatal error", {{"error", result.error()}});
    return kExitFailure;
  }
  release();
  if (reporter) reporter->Flush(kSentryFlushLimit);
  return kExitOK;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  bool version = false, help = false;
  std::string licenses, config_path;
  FlagSet flags("controller");
  flags.BoolVar(&version, "version", false, "Print version and exit");
  flags.BoolVar(&help, "help", false, "Print help and exit");
  flags.StringVar(&licenses, "licenses", "", "Show license information (summary|full|json)");
  flags.StringVar(&config_path, "config", "", "Path to env file (overrides CONFIG_PATH and default)");
  // Bound to the same variable as "version", so either spelling sets it.
  flags.BoolVar(&version, "v", false, "Print version and exit");

  if (auto ok = flags.Parse(args); !ok) {
    // A request for help found while parsing is a success, exit code 0; other parse errors give 2.
    return ok.error().Is(ErrHelp()) ? kExitOK : kExitUsage;
  }
  // Help wins over version, and both win over licenses and commands when several are given.
  if (help) {
    PrintHelp();
    return kExitOK;
  }
  if (version) return printVersion();
  if (!licenses.empty()) return licenseReport(licenses);

  const auto& rest = flags.Args();
  if (!rest.empty()) {
    const auto& table = commands();
    auto it = table.find(rest[0]);
    if (it == table.end()) {
      fmt::print(stderr, "unknown command: {}\n", rest[0]);
      return kExitUsage;
    }
    // The command name is dropped: {"licenses", "json"} calls the entry with {"json"}.
    return it->second(std::vector<std::string>(rest.begin() + 1, rest.end()));
  }

  // Under the service manager the process exits with the service's code,
  // which is how systemd learns it; the config flag does not apply there.
  if (service::StartedByServiceManager()) return RunService();
  return runForeground(config_path);
}

}  // namespace trellanapp
