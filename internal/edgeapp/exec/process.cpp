#include "internal/edgeapp/exec/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace edgeapp::exec {

namespace {

// Closes a descriptor once, when the holder goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

base::Error Errno(std::string_view what, int err) { return base::Error(fmt::format("{}: {}", what, std::strerror(err))); }

struct Pipe {
  Fd read, write;
};

base::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Errno("pipe", errno));
  Pipe p;
  p.read.Reset(fds[0]);
  p.write.Reset(fds[1]);
  return p;
}

std::vector<char*> CStrings(const std::string* first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  out.reserve(rest.size() + 2);
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& s : rest) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

int Spawn(pid_t* pid, const ProcessSpec& spec, int outFd, int errFd) {
  SpawnSetup s;
  int rc = 0;
  if ((rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) != 0) return rc;
  if ((rc = posix_spawn_file_actions_adddup2(&s.actions, outFd, 1)) != 0) return rc;
  if ((rc = posix_spawn_file_actions_adddup2(&s.actions, errFd, 2)) != 0) return rc;
  // The service's own descriptors (sockets, databases) stay with the
  // service, whether or not whoever opened them asked for close-on-exec.
  if ((rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) != 0) return rc;
  if ((rc = posix_spawn_file_actions_addchdir_np(&s.actions, spec.workDir.c_str())) != 0) return rc;
  // Its own process group, so that one kill reaches everything it starts;
  // no blocked signals, and default handling for what the service ignores
  // (SIGPIPE above all).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto argv = CStrings(&spec.path, spec.args);
  auto envp = CStrings(nullptr, spec.env);
  return posix_spawn(pid, spec.path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
}

// True once the child has ended; the child stays a zombie (it is not
// reaped), so its pid, and with it the process group's id, cannot be
// reused while the group is still being killed.
bool Exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// How long the outputs may stay open after the killed program has gone: only
// a descendant that left the process group can still hold them.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(200);

}  // namespace

size_t CappedBuffer::Write(std::string_view bytes) {
  if (kept_.size() < max_) {
    const size_t room = max_ - kept_.size();
    kept_.append(bytes.substr(0, room));
    if (bytes.size() > room) truncated_ = true;
  } else if (!bytes.empty()) {
    truncated_ = true;
  }
  return bytes.size();
}

base::Result<ProcessResult> RunProcess(const base::Context& ctx, const ProcessSpec& spec) {
  auto outPipe = MakePipe();
  if (!outPipe) return std::unexpected(outPipe.error());
  auto errPipe = MakePipe();
  if (!errPipe) return std::unexpected(errPipe.error());
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.open()) return std::unexpected(Errno("eventfd", errno));

  ProcessResult r;
  r.out = CappedBuffer(spec.maxStdout);
  r.err = CappedBuffer(spec.maxStderr);

  pid_t pid = -1;
  if (int rc = Spawn(&pid, spec, outPipe->write.get(), errPipe->write.get()); rc != 0) {
    return std::unexpected(Errno("start " + spec.path, rc));
  }
  outPipe->write.Close();
  errPipe->write.Close();
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  auto reg = ctx.OnDone([fd = wake.get()] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  Fd& out = outPipe->read;
  Fd& err = errPipe->read;
  bool exited = false;
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  char buf[64 * 1024];
  while (out.open() || err.open() || !exited) {
    if (exited && r.killed && !drainUntil) drainUntil = std::chrono::steady_clock::now() + kDrainAfterKill;
    pollfd fds[4];
    int n = 0;
    auto add = [&](const Fd& fd) {
      if (fd.open()) fds[n++] = pollfd{fd.get(), POLLIN, 0};
    };
    add(out);
    add(err);
    if (!r.killed) add(wake);
    if (!exited && pidfd.open()) add(pidfd);
    // Without a pidfd (an old kernel) the child's end is looked for every
    // 10 ms instead.
    int timeout = (!exited && !pidfd.open()) ? 10 : -1;
    if (drainUntil) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    if (::poll(fds, n, timeout) < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::unexpected(Errno("poll", e));
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == out.get() || fd == err.get()) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          (fd == out.get() ? r.out : r.err).Write(std::string_view(buf, static_cast<size_t>(got)));
        } else if (got == 0 || errno != EINTR) {
          (fd == out.get() ? out : err).Close();
        }
      } else if (fd == wake.get()) {
        ::kill(-pid, SIGKILL);
        r.killed = true;
      }
    }
    if (!exited) exited = Exited(pid);
  }
  // Whatever is left of the group goes with the program.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace edgeapp::exec
