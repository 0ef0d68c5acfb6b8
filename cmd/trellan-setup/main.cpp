// amblen-trellan-setup: configures this machine from a connect bundle and
// starts the controller's service.
//
//   amblen-trellan-setup                        interactive
//   amblen-trellan-setup --start-if-configured  silent: start the service when configured
//   amblen-trellan-setup --elevated             the instance started with administrator rights
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/trellan-setup/flow.h"
#include "cmd/trellan-setup/operations.h"
#include "cmd/trellan-setup/terminal.h"
#include "internal/config/config.h"
#include "internal/service/service_manager.h"

// POSIX leaves this declaration to the program. It is passed to the spawn call so that sudo gets
// this process's environment.
extern char** environ;

namespace {

using setup::Icon;

constexpr const char* kNeedsAdmin = "Administrator access is required. Run Amblen Trellan Setup as administrator.";
constexpr const char* kNotStarted =
    "Setup was not started. Approve administrator access when you are ready to configure the trellan.";
constexpr const char* kNoDataDir = "Could not locate the system data directory.";
constexpr const char* kLocked = "Another setup is running, or its lock cannot be acquired. Try again after it finishes.";
constexpr const char* kInstructions =
    "Select the downloaded provisioning bundle to configure this trellan. Existing configuration will be kept. Setup "
    "may take up to 90 seconds. If you are not ready, cancel the file picker and run Amblen Trellan Setup later.";
constexpr const char* kConfigured =
    "Amblen Trellan is configured and its system service is running. Confirm that it appears connected in the "
    "platform, then test your integration. Keep the original bundle protected.";

// Interactive may ask for root through sudo. Silent shows no messages and answers by exit code
// alone. Elevated reports missing root instead of calling sudo again, which rules out an endless
// chain of restarts.
enum class Mode { kInteractive, kSilent, kElevated };

// Starts this program again through sudo with "--elevated" and waits for it,
// since it shares this terminal. False when it could not be started.
bool startElevated() {
  char self[PATH_MAX];
  // readlink writes no terminator, so one byte of the buffer is held back for the one added below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  // argv needs pointers to writable characters, which string literals do not give, hence the local
  // strings.
  std::string sudo = "sudo", flag = "--elevated";
  char* argv[] = {sudo.data(), self, flag.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "sudo", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // A signal can interrupt the wait while the child still runs; only then is it repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// Held for the whole run: one setup at a time on this machine.
bool takeLock(const std::string& data_dir, int& fd) {
  // A data folder made here is private to root, as the service makes it.
  std::error_code ec;
  // create_directories returns true only when it made the folder, so the permissions of one that
  // already existed stay untouched.
  if (!std::filesystem::exists(data_dir, ec) && std::filesystem::create_directories(data_dir, ec)) {
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
  }
  // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise go on
  // holding the lock. The lock belongs to the open descriptor and not to the file's existence, so
  // a setup.lock left by an earlier run blocks nobody.
  fd = ::open((std::filesystem::path(data_dir) / "setup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // LOCK_NB makes a second setup fail at once instead of waiting. fd stays open on failure, and
  // the caller closes it.
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

base::Status startService() {
  auto mgr = service::Connect();
  if (!mgr) return std::unexpected(mgr.error());
  return setup::StartAndWatch(**mgr);
}

int run(Mode mode) {
  setup::Terminal term(stdin, stdout);
  const bool silent = mode == Mode::kSilent;

  // Comes before the lock is taken: the elevated child needs that lock itself, and a parent that
  // held it while waiting would make the child fail.
  if (::geteuid() != 0) {
    if (silent) return 1;
    if (mode == Mode::kElevated) {
      term.Message(kNeedsAdmin, Icon::kError);
      return 1;
    }
    if (!startElevated()) term.Message(kNotStarted, Icon::kInformation);
    return 0;
  }

  const std::string data_dir = config::DataDir();
  if (data_dir.empty()) {
    if (!silent) term.Message(kNoDataDir, Icon::kError);
    return 1;
  }
  int lock_fd = -1;
  if (!takeLock(data_dir, lock_fd)) {
    // A negative descriptor means that the open failed; otherwise the file was opened but the lock
    // was refused.
    if (lock_fd >= 0) ::close(lock_fd);
    if (!silent) term.Message(kLocked, Icon::kError);
    return 1;
  }
  const std::string env_file = config::JoinPath(data_dir, "controller.env");
  const std::string cert_dir = config::JoinPath(data_dir, "certs");

  int code = 0;
  if (silent) {
    auto configured = setup::Configured(env_file);
    // A machine that is not configured is no failure here: nothing is started and the code stays
    // 0. The error check must come first, as *configured may be read only on success.
    if (!configured || (*configured && !startService())) code = 1;
  } else {
    term.Message(kInstructions, Icon::kInformation);
    // Given in the order of Flow's fields. The references to env_file, cert_dir and term stay
    // valid because the flow runs within this block.
    const setup::Flow flow{
        [&] { return setup::Configured(env_file); },
        [&] { return term.ChooseBundle(); },
        [](const std::string& path) { return setup::ReadBundle(path); },
        [&](const std::string& text) {
          // Only this step is wrapped in the progress display, as it can take up to 90 seconds.
          return term.WithProgress([&] { return setup::ProvisionBundle(text, env_file, cert_dir); });
        },
        [] { return startService(); },
    };
    if (auto ok = flow.Run(); !ok) {
      // Cancelling is the user's choice, so it is shown as information and not as an error.
      term.Message(ok.error().Text(), ok.error().Is(setup::ErrCancelled()) ? Icon::kInformation : Icon::kError);
    } else {
      term.Message(kConfigured, Icon::kInformation);
    }
  }
  ::flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  Mode mode = Mode::kInteractive;
  // Code 2 marks a wrong command line, as against 1 for a run that failed; nothing on the machine
  // has been touched at that point.
  if (args.size() > 1) return 2;
  if (args.size() == 1) {
    if (args[0] == "--start-if-configured") {
      mode = Mode::kSilent;
    } else if (args[0] == "--elevated") {
      mode = Mode::kElevated;
    } else {
      return 2;
    }
  }
  return run(mode);
}
