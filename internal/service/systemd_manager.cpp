#include "internal/service/systemd_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

extern char** environ;

namespace service {
namespace {

namespace fs = std::filesystem;

const fs::path kUnitDir = "/etc/systemd/system";

struct Output {
  std::string out, err;
};

std::string readFd(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs systemctl with args; a non-zero exit fails with its error output.
base::Result<Output> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Failf("pipe: {}", std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    return base::Failf("pipe: {}", std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "systemctl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]), ::close(err[0]);
    return base::Failf("run systemctl: {}", std::strerror(rc));
  }
  Output o{readFd(out[0]), readFd(err[0])};
  ::close(out[0]), ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = trimmed(o.err);
    if (why.empty()) why = fmt::format("systemctl {} failed (status {})", args[1], status);
    return base::Fail(why);
  }
  return o;
}

base::Status writeFile(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) return base::Failf("write {}: {}", p.string(), std::strerror(errno));
  return {};
}

std::string unitFile(const std::string& name) { return name + ".service"; }

class SystemdService : public Service {
 public:
  explicit SystemdService(std::string name) : name_(std::move(name)) {}

  base::Status SetRecovery(const RecoveryActions& actions) override {
    const fs::path dir = kUnitDir / (unitFile(name_) + ".d");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::Failf("create {}: {}", dir.string(), ec.message());
    if (auto ok = writeFile(dir / "recovery.conf", SystemdRecoveryText(actions)); !ok) return ok;
    return reload();
  }
  base::Status Start() override { return status(systemctl({"start", "--no-block", unitFile(name_)})); }
  base::Status Stop() override {
    auto s = Query();
    if (!s) return std::unexpected(s.error());
    if (*s == State::kStopped) return base::Fail("the service has not been started");
    return status(systemctl({"stop", "--no-block", unitFile(name_)}));
  }
  base::Status Delete() override {
    (void)systemctl({"disable", unitFile(name_)});
    std::error_code ec;
    fs::remove_all(kUnitDir / (unitFile(name_) + ".d"), ec);
    if (!fs::remove(kUnitDir / unitFile(name_), ec) && ec) {
      return base::Failf("remove {}: {}", (kUnitDir / unitFile(name_)).string(), ec.message());
    }
    return reload();
  }
  base::Result<State> Query() override {
    auto o = systemctl({"show", "--property=ActiveState", "--value", unitFile(name_)});
    if (!o) return std::unexpected(o.error());
    const std::string s = trimmed(o->out);
    if (s == "active" || s == "reloading") return State::kRunning;
    if (s == "activating") return State::kStartPending;
    if (s == "deactivating") return State::kStopPending;
    return State::kStopped;
  }

 private:
  static base::Status status(const base::Result<Output>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
  }
  static base::Status reload() { return status(systemctl({"daemon-reload"})); }

  std::string name_;
};

class SystemdManager : public ServiceManager {
 public:
  base::Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    if (!fs::exists(kUnitDir / unitFile(name))) return base::Failf("unit {} not found", unitFile(name));
    return std::make_unique<SystemdService>(name);
  }
  base::Result<std::unique_ptr<Service>> Create(const std::string& name, const ServiceConfig& config) override {
    const fs::path unit = kUnitDir / unitFile(name);
    if (fs::exists(unit)) return base::Failf("unit {} already exists", unitFile(name));
    if (auto ok = writeFile(unit, SystemdUnitText(config)); !ok) return std::unexpected(ok.error());
    if (auto r = systemctl({"daemon-reload"}); !r) return std::unexpected(r.error());
    if (config.auto_start) {
      if (auto r = systemctl({"enable", unitFile(name)}); !r) return std::unexpected(r.error());
    }
    return std::make_unique<SystemdService>(name);
  }
};

// systemd expands "%" specifiers in ExecStart; a literal one is written twice.
std::string escapeSpecifiers(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

std::string SystemdUnitText(const ServiceConfig& c) {
  return fmt::format(
      "# {}\n"
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={}\n"
      "Environment={}={}\n"
      "KillMode=mixed\n"
      "TimeoutStopSec=20\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      c.description, c.display_name, escapeSpecifiers(c.binary_path), kServiceMarkerVar, kServiceMarkerValue);
}

std::string SystemdRecoveryText(const RecoveryActions& a) {
  // A restart after a crash, as the service manager's recovery does; a
  // service that ends by itself with an exit code is not restarted. This
  // systemd has one fixed restart delay, so the first one is taken, and no
  // start limit, since the last recovery action repeats without end.
  if (a.restart_delays.empty()) return "[Service]\nRestart=no\n";
  return fmt::format(
      "[Unit]\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Restart=on-abnormal\n"
      "RestartSec={}\n",
      a.restart_delays.front().count());
}

base::Result<std::unique_ptr<ServiceManager>> ConnectSystemd() {
  std::error_code ec;
  if (!fs::is_directory("/run/systemd/system", ec)) return base::Fail("systemd is not running on this machine");
  if (::access(kUnitDir.c_str(), W_OK) != 0) return base::Failf("{}: {}", kUnitDir.string(), std::strerror(errno));
  return std::make_unique<SystemdManager>();
}

}  // namespace service
