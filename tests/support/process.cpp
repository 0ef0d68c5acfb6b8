/*
 * Forks and executes programs with piped output, and gathers what they write while waiting for
 * them. fill is the one reader of the pipes: it appends standard output both to the buffer that
 * ReadLine consumes and to the full record that Wait returns, so lines already read still appear
 * in the result. Wait keeps draining while the child runs, because a full pipe would block it.
 * Once reaped_ is set, neither Signal nor the destructor touches the PID, which the system may
 * have reused.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options,
            int* out_fd, int* err_fd) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Strings and pointer arrays are built before the fork, because the child of a multithreaded
  // process may make only async-signal-safe calls until exec. The string vectors must not change
  // once their data() pointers are taken.
  std::vector<std::string> env_strings;
  auto env = options.env;
  if (!env.count("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  if (!env.count("HOME")) env["HOME"] = "/tmp";
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = program;
  argv.push_back(prog.data());
  std::vector<std::string> arg_copy = args;
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The copies made by dup2 lose the close-on-exec flag, so descriptors 1 and 2 survive the exec
    // while the original pipe ends close.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // A test runner may have blocked signals; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(127);
    execve(prog.c_str(), argv.data(), envp.data());
    // A program that cannot be executed shows up as exit code 127; _exit skips the exit handlers
    // and stream buffers inherited from the parent.
    _exit(127);
  }
  // The parent must drop its write ends, or the read ends would never report end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  *out_fd = out_pipe[0];
  *err_fd = err_pipe[0];
  return pid;
}

}  // namespace

RunningProcess::RunningProcess(const std::string& program, const std::vector<std::string>& args,
                               const ProcessOptions& options) {
  pid_ = spawn(program, args, options, &out_fd_, &err_fd_);
}

RunningProcess::~RunningProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Reads whatever is available on both pipes until the deadline or until
// something arrived on stdout. Returns false when both pipes are closed.
bool RunningProcess::fill(Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    // Time-outs and interrupted polls both go round again, and the deadline check above ends the
    // wait.
    if (poll(fds, n, static_cast<int>(left)) <= 0) continue;
    bool got_out = false;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      const bool is_out = fds[i].fd == out_fd_;
      if (r <= 0) {
        close(fds[i].fd);
        (is_out ? out_fd_ : err_fd_) = -1;
        // The end of standard output also ends the wait, so ReadLine sees the closed descriptor at
        // once even if standard error stays open.
        if (is_out) got_out = true;
        continue;
      }
      if (is_out) {
        out_buf_.append(buf, static_cast<size_t>(r));
        out_all_.append(buf, static_cast<size_t>(r));
        got_out = true;
      } else {
        err_all_.append(buf, static_cast<size_t>(r));
      }
    }
    if (got_out) return true;
  }
}

std::optional<std::string> RunningProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    // Tested after the buffer, so whole lines that arrived before the end or the deadline are
    // still handed out. An unterminated last line is not; it appears only in Wait's result.
    if (Clock::now() >= deadline || out_fd_ < 0) return std::nullopt;
    fill(deadline);
  }
}

std::optional<std::string> RunningProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Lines that do not match are consumed and cannot be read again with ReadLine. One deadline
    // covers them all, so steady unrelated output cannot extend the wait.
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (line->find(text) != std::string::npos) return line;
  }
}

void RunningProcess::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

ProcessResult RunningProcess::Wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      result.timed_out = true;
      break;
    }
    // Short slices of at most 20 ms alternate draining with the exit check above.
    fill(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
    // With both pipes closed fill returns immediately, so this sleep keeps the loop from spinning.
    if (out_fd_ < 0 && err_fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  while (out_fd_ >= 0 || err_fd_ >= 0) fill(Clock::now() + std::chrono::milliseconds(200));
  // A timed-out child keeps exit code -1 and normally reports SIGKILL as its signal.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = out_all_;
  result.err = err_all_;
  return result;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  RunningProcess p(program, args, options);
  return p.Wait(options.timeout);
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) + "/" +
                     prefix + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl then holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}

}  // namespace testsupport
