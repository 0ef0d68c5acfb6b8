/*
 * Carries out one declared command for a Lua script. ParseExecOpts reduces the script's options to
 * input data and a set of wanted outputs; RunExec checks the allow-list, fills a fresh work
 * folder, builds the arguments, waits for a process-wide slot, runs the program and reads the
 * wanted files back. Files come before arguments because placeholders expand to their paths. Slot
 * and folder are held by local objects, so every return gives them back, the slot first.
 */
#include "internal/edgeapp/exec/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/text.h"
#include "internal/edgeapp/exec/commands.h"
#include "internal/edgeapp/exec/process.h"
#include "internal/pathpolicy/lexical.h"

namespace edgeapp::exec {

namespace fs = std::filesystem;

namespace {

// The process-wide command slots. Waiting is bounded by the caller's
// context.
class Slots {
 public:
  // The callback takes mu_ before notifying; otherwise the context could end between a waiter's
  // test and its sleep, and the wake-up would be lost. It is registered before this thread locks
  // mu_ and dropped after the unlock, so a callback running at either moment can still get the
  // mutex.
  bool Acquire(const base::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
    // Tests the slot and not the context: a free slot is granted even if the context has just
    // ended.
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // One slot came free, so one waiter is enough; mu_ is already unlocked, so the woken thread
    // need not wait for it here.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_ = kExecSlots;  // guarded by mu_
};

Slots& ProcessSlots() {
  static Slots slots;
  return slots;
}

// Releases only what was acquired. A release after a failed wait would raise free_ above
// kExecSlots.
struct SlotHold {
  bool held = false;
  ~SlotHold() {
    if (held) ProcessSlots().Release();
  }
};

std::string ErrnoText(int err) { return std::strerror(err); }

// The work folder and everything in it go when the call ends. A program may
// have taken away its own rights on what it made: those are given back
// first when the plain removal fails.
class WorkDir {
 public:
  explicit WorkDir(std::string path) : path_(std::move(path)) {}
  ~WorkDir() {
    std::error_code ec;
    // The error_code form reports a failed removal through ec; a filesystem exception must not
    // leave a destructor.
    fs::remove_all(path_, ec);
    if (!ec) return;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Only the text before the first dot counts, in any letter case: "nul.txt" becomes "NUL" and
// "com1.log" becomes "COM1", both devices. "COM0" and "COM10" are not.
bool DeviceName(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}

// A plain file name inside the work folder: nothing that names another
// place (separators, "." and "..", a drive), nor a device.
bool PlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is needed to include the zero byte, where the literal would otherwise end.
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return !DeviceName(name);
}

// Without truncate an existing file is an error (O_EXCL); with it, the file is emptied, so an
// output named like an input starts empty. O_NOFOLLOW refuses a symbolic link as the last part of
// the path.
base::Status WriteFile(const std::string& path, std::string_view data, bool truncate) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : O_EXCL),
                        0600);
  if (fd < 0) return base::Fail(ErrnoText(errno));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A write may be interrupted or take only part of the data; the loop goes on from done.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Fail(ErrnoText(e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close.
  if (::close(fd) != 0) return base::Fail(ErrnoText(errno));
  return {};
}

// At most limit bytes; nullopt when the file cannot be read or is larger.
std::optional<std::string> ReadCapped(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // Tested before appending, so out never exceeds limit. With a limit of 10, a 10-byte file is
    // returned and an 11-byte one is given up whole, not cut short as captured output is.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Zero means the default, 1048576 bytes. Relies on ParseExecCommand having refused negative
// values, which would turn into huge sizes here.
size_t Cap(int64_t declared) { return static_cast<size_t>(declared == 0 ? kDefaultCaptureBytes : declared); }

}  // namespace

// Outputs may be a list of names, where entries that are not strings are skipped, or a map. Names
// are not compared with the declaration here; RunExec ignores undeclared ones.
ExecInputs ParseExecOpts(const std::optional<lua::ExecLuaOptions>& opts) {
  ExecInputs in;
  if (!opts) return in;
  if (opts->inputs) in.files = *opts->inputs;
  if (opts->outputs) {
    const lua::HostValue& o = *opts->outputs;
    if (o.IsList()) {
      for (const auto& v : o.AsList()) {
        if (v.IsString()) in.chosenOutputs.insert(v.AsString());
      }
    } else if (o.IsMap()) {
      for (const auto& [k, v] : o.AsMap()) {
        // Only a literal false deselects: {a=true, b=false, c="x"} chooses a and c.
        if (!(v.IsBoolean() && !v.AsBoolean())) in.chosenOutputs.insert(k);
      }
    }
  }
  return in;
}

lua::ExecResult RunExec(const base::Context& ctx, const TrellanPolicy& policy, const ExecCommandSpec& cmd,
                        const ExecInputs& in, const RunSettings& settings) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  lua::ExecResult res;
  // Counts from entry, so durationMs includes the preparation and the wait for a slot.
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(); };
  auto refuse = [&](std::string text) {
    lua::ExecResult r;
    r.ok = false;
    r.error = std::move(text);
    r.durationMs = elapsed();
    return r;
  };

  // 1. The allow-list: exact text after cleaning, letter case included.
  using pathpolicy::Flavour;
  const std::string program = pathpolicy::Clean(Flavour::kNative, cmd.Path);
  bool allowed = false;
  for (const auto& b : policy.AllowedExecBinaries) {
    if (pathpolicy::Clean(Flavour::kNative, b) == program) allowed = true;
  }
  if (!allowed) return refuse("binary not in policy allowlist");

  // 2. The work folder.
  std::error_code ec;
  fs::path tmp = settings.tempRoot.empty() ? fs::temp_directory_path(ec) : fs::path(settings.tempRoot);
  if (ec) return refuse("temp root: " + ec.message());
  const fs::path root = tmp / "bundle-exec";
  fs::create_directories(root, ec);
  if (ec) return refuse("temp root: " + ec.message());
  ::chmod(root.c_str(), 0700);
  std::string pattern = (root / "XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the real path, and WorkDir must
  // take it over only after success.
  if (::mkdtemp(pattern.data()) == nullptr) return refuse("temp dir: " + ErrnoText(errno));
  WorkDir work(pattern);

  // 3-5. Inputs, then the declared outputs as empty files; each name maps
  // to its file's full path.
  std::map<std::string, std::string> paths;
  for (const auto& [name, data] : in.files) {
    // Input names come from the script at run time, so they are checked here, before being joined
    // to the folder.
    if (!PlainFileName(name)) {
      return refuse(fmt::format("write input {}: input name is not a plain file name", base::Quote(name)));
    }
    const std::string p = work.path() + "/" + name;
    if (auto st = WriteFile(p, data, false); !st) {
      return refuse(fmt::format("write input {}: {}", base::Quote(name), st.error().Text()));
    }
    paths[name] = p;
  }
  for (const auto& name : cmd.Outputs) {
    // Joined without a check of its own: ParseExecCommand accepts only identifiers, which contain
    // neither separators nor dots.
    const std::string p = work.path() + "/" + name;
    if (auto st = WriteFile(p, "", true); !st) {
      return refuse(fmt::format("create output {}: {}", base::Quote(name), st.error().Text()));
    }
    paths[name] = p;
  }

  // 6. Arguments.
  ProcessSpec spec;
  spec.path = cmd.Path;
  for (size_t i = 0; i < cmd.Args.size(); ++i) {
    // Each declared argument stays one argument, even if a path contains spaces. A placeholder for
    // an input the script did not supply ends the call here, before a slot is taken.
    auto a = ExpandPlaceholders(cmd.Args[i], paths);
    if (!a) return refuse(fmt::format("arg {}: {}", i, a.error().Text()));
    spec.args.push_back(std::move(*a));
  }
  spec.env = BuildExecEnv(cmd.Env, work.path());
  spec.workDir = work.path();
  spec.maxStdout = Cap(cmd.MaxStdoutBytes);
  spec.maxStderr = Cap(cmd.MaxStderrBytes);

  // 7. A slot.
  SlotHold slot;
  if (!(slot.held = ProcessSlots().Acquire(ctx))) return refuse("context canceled while waiting for exec slot");

  // 8-11. The program under the command's time-out.
  auto [runCtx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(cmd.TimeoutMs));
  auto done = RunProcess(runCtx, spec);
  // Read before cancel(), which would itself end the context and hide whether the deadline had
  // passed.
  const auto why = runCtx.Err();
  cancel();
  const bool timedOut = why && why->Is(base::ContextDeadlineExceeded());
  if (!done) {
    if (!timedOut) return refuse(done.error().Text());
    res.exitCode = 0;
  } else {
    res.exitCode = done->exitCode;
    res.stdoutText = done->out.String();
    res.stderrText = done->err.String();
    res.stdoutTruncated = done->out.Truncated();
    res.stderrTruncated = done->err.Truncated();
  }

  // 12. The record; ok whenever the program ran and was waited for.
  res.ok = true;
  res.timedOut = timedOut;
  if (timedOut) res.error = "timeout";

  // 13. The chosen outputs, declared order.
  for (const auto& name : cmd.Outputs) {
    if (!in.chosenOutputs.contains(name)) continue;
    // Reached after a time-out too. A file that is unreadable or too large is simply absent from
    // the result, without an error.
    if (auto data = ReadCapped(paths[name], settings.maxOutputFileBytes)) res.outputs[name] = std::move(*data);
  }
  res.durationMs = elapsed();
  return res;
}

}  // namespace edgeapp::exec
