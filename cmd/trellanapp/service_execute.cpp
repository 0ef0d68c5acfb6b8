/*
 * Runs the service body on a thread of its own while the calling thread answers the service
 * manager's requests and reports each change of state. The run's result comes back through a
 * shared, locked slot, and a wake-up on the request queue tells the loop to look there. A stop
 * request cancels the run's context and waits a bounded time for that result. Configuration is
 * loaded before the thread starts, so a broken one ends in kStopped without ever reporting
 * kRunning.
 */
#include "cmd/trellanapp/service_execute.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cmd/trellanapp/run.h"

namespace trellanapp {
namespace {

using service::State;

// "controller.log" in "logs" beside the env file, opened for appending;
// standard error when it cannot be opened.
std::FILE* openLogFile(const std::string& env_file) {
  const std::filesystem::path dir = std::filesystem::path(env_file).parent_path() / "logs";
  ::mkdir(dir.c_str(), 0755);  // a failure shows in the open below
  const int fd = ::open((dir / "controller.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return stderr;
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    ::close(fd);
    return stderr;
  }
  return f;
}

// What run hands back, and when. Shared with the run thread, which may
// outlive Execute after a stop that it does not honour in time.
struct RunOutcome {
  std::mutex mu;
  std::optional<base::Status> result;
};

}  // namespace

int Execute(service::ChangeRequests& requests, service::StatusSink& status, const ExecuteOptions& options) {
  status.Report({State::kStartPending, false});

  const std::string env_file = config::EnvFilePath();
  std::FILE* log_file = openLogFile(env_file);
  bool keep_log_open = false;  // the run thread may still write to it
  auto close_log = [&] {
    if (log_file != stderr && !keep_log_open) std::fclose(log_file);
  };
  // For messages from before the logger exists; the flush puts each line in the file at once.
  auto plain_line = [&](const std::string& line) {
    fmt::print(log_file, "{}\n", line);
    std::fflush(log_file);
  };

  if (auto ok = config::LoadEnvFile(env_file); !ok) {
    plain_line(kConfigurationUnavailable);
    status.Report({State::kStopped, false});
    close_log();
    // An env file that cannot be loaded exits with 2, which tells it apart from a configuration
    // error or a failed run, both 1.
    return 2;
  }
  auto cfg = config::Load();
  if (!cfg) {
    plain_line(fmt::format("configuration error: {}", cfg.error()));
    status.Report({State::kStopped, false});
    close_log();
    return 1;
  }
  const base::Logger log = base::Logger::ToFile(log_file, base::ParseLogLevel(cfg->LogLevel));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto outcome = std::make_shared<RunOutcome>();
  std::thread runner([ctx = ctx, cfg = *cfg, log, outcome, run = options.run, &requests] {
    base::Status r = run(ctx, cfg, log);
    {
      std::lock_guard lock(outcome->mu);
      outcome->result = std::move(r);
    }
    // Comes after the result is stored, so the loop finds it when woken.
    requests.Wake();
  });
  status.Report({State::kRunning, true});

  auto finished = [&]() -> std::optional<base::Status> {
    std::lock_guard lock(outcome->mu);
    return outcome->result;
  };
  int code = 0;
  for (;;) {
    // Checked before each wait, so a run that has already ended is noticed without another
    // request. Ending by itself without an error leaves the code at 0.
    if (auto r = finished()) {
      if (!*r) {
        log.Error("service error", {{"error", r->error()}});
        code = 1;
      }
      status.Report({State::kStopped, false});
      runner.join();
      break;
    }
    // Bounds the wait, so the result is looked at again at least about every half second even when
    // no request arrives.
    auto req = requests.Pop(std::chrono::milliseconds(500));
    if (!req) continue;
    if (req->kind == service::RequestKind::kInterrogate) {
      status.Report(req->current);
      continue;
    }
    if (req->kind != service::RequestKind::kStop && req->kind != service::RequestKind::kShutdown) continue;

    status.Report({State::kStopPending, false});
    cancel();
    const auto deadline = std::chrono::steady_clock::now() + options.stop_wait;
    // Waits in slices of at most 100 ms, and requests taken meanwhile are dropped. The added
    // millisecond makes up for the cast rounding down: with 0.4 ms left it gives 0 + 1 = 1 ms
    // instead of a zero wait, and with 250 ms left the 100 ms limit applies.
    while (!finished() && std::chrono::steady_clock::now() < deadline) {
      (void)requests.Pop(std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(100),
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()) +
              std::chrono::milliseconds(1)));
    }
    status.Report({State::kStopped, false});
    // Asked again because the loop may have ended on the deadline; joining an unfinished run would
    // block past stop_wait.
    if (finished()) {
      runner.join();
    } else {
      runner.detach();  // the process ends with Execute's return
      keep_log_open = true;
    }
    // A requested stop exits with 0, whatever the run returned and even if it did not end in time.
    code = 0;
    break;
  }
  cancel();
  close_log();
  return code;
}

int RunService() {
  return service::RunDispatcher([](service::ChangeRequests& requests, service::StatusSink& status) {
    return Execute(requests, status, ExecuteOptions{Run, std::chrono::milliseconds(15000)});
  });
}

}  // namespace trellanapp
