/*
 * Follows a growing text file and invokes a script handler once per line. An interval timer ticks
 * an actor, and each tick makes the shared TailFollower open the file if needed, look for
 * truncation, read to the end, and then check whether the path now names another file. Bytes read
 * are cut into lines, with an unfinished line kept until a later read completes it. The handler is
 * called directly, so reading waits while it runs. The stop hook cancels the timer and closes the
 * file.
 */
#include "internal/edgeapp/triggers/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "internal/edgeapp/manager.h"
#include "internal/edgeapp/triggers/params.h"

namespace edgeapp {

namespace actor = dunmarrow::actor;

namespace {

struct TailTickMessage {};

std::string ErrnoText(int err) { return std::strerror(err); }

// The followed file's state; touched by the actor's thread and its hooks only.
class TailFollower {
 public:
  TailFollower(std::shared_ptr<Manager> mgr, base::Logger logger, std::string appID, std::string trigger,
               std::string handler, std::string path)
      : mgr_(std::move(mgr)),
        log_(std::move(logger)),
        appID_(std::move(appID)),
        trigger_(std::move(trigger)),
        handler_(std::move(handler)),
        path_(std::move(path)),
        readBuf_(kTailReadBufferBytes) {}
  // Covers the case where the stop hook never ran; closing twice does no harm because closeFile
  // resets fd_ to -1.
  ~TailFollower() { closeFile(); }

  actor::TimerRef timer;

  // One tick. Failures leave the file closed or simply end the tick, and the next tick tries
  // again, so nothing is returned to the actor.
  void Poll() {
    if (fd_ < 0) {
      // Only the very first attempt skips what is there already.
      openOrReopen(seekToEnd_);
      // Cleared even when the open failed: a file that appears only later is new, and its lines
      // are read from the start.
      seekToEnd_ = false;
      if (fd_ < 0) return;
    }
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
      log_.Debug("tail stat failed; will re-open", {{"path", path_}, {"error", ErrnoText(errno)}});
      closeFile();
      return;
    }
    // A file shorter than what was already read must have been cut: with 500 bytes read and a size
    // of 120, reading on at 500 would find nothing, so it starts again at 0.
    if (st.st_size < offset_) {
      log_.Debug("tail detected truncation/rotation; re-opening from start",
                 {{"path", path_}, {"old_offset", offset_}, {"new_size", static_cast<int64_t>(st.st_size)}});
      openOrReopen(false);
      if (fd_ < 0) return;
      // Refreshes st for the new descriptor, since the comparison with the path further down needs
      // the identity of the file that is open now.
      if (::fstat(fd_, &st) != 0) return;
    }
    // Comes before the check of the path, so lines written to the old file before it was renamed
    // or deleted are delivered before the switch.
    if (!drain()) return;
    struct stat byName{};
    if (::stat(path_.c_str(), &byName) != 0) {
      // With any other error the descriptor stays open and the next tick goes on from the same
      // position.
      if (errno == ENOENT) {
        log_.Debug("tail detected rename/delete rotation; following path", {{"path", path_}, {"deleted", true}});
        closeFile();
      }
      return;
    }
    // Inode numbers are unique only within one device, so both must agree for the path to still
    // name the open file.
    if (byName.st_dev != st.st_dev || byName.st_ino != st.st_ino) {
      log_.Debug("tail detected rename/delete rotation; following path", {{"path", path_}, {"deleted", false}});
      openOrReopen(false);
      // Reads the new file in the same tick. The result can be ignored, as a failed read has
      // already closed the file.
      if (fd_ >= 0) drain();
    }
  }

  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Read-only; on this system a writer may rename or delete the file while
  // it is open. A failure reads "open <path>: <reason>".
  base::Result<int> openTailFile(int& err) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Saved at once, because later library calls may change errno; the caller needs the value to
      // tell a missing file from other failures.
      err = errno;
      return base::Fail("open " + path_ + ": " + ErrnoText(err));
    }
    return fd;
  }

  // Drops everything tied to the previous descriptor, so half a line from one file is never joined
  // to the start of another. The line count is kept. On failure fd_ stays -1, which is how callers
  // notice.
  void openOrReopen(bool fromEnd) {
    closeFile();
    residual_.clear();
    skipping_ = false;
    offset_ = 0;
    int err = 0;
    auto fd = openTailFile(err);
    if (!fd) {
      // A missing file is expected while waiting for it to appear and would otherwise be logged at
      // each poll.
      if (err != ENOENT) log_.Debug("tail open failed", {{"path", path_}, {"error", fd.error()}});
      return;
    }
    fd_ = *fd;
    if (fromEnd) {
      const off_t end = ::lseek(fd_, 0, SEEK_END);
      if (end < 0) {
        log_.Warn("tail seek-to-end failed", {{"path", path_}, {"error", ErrnoText(errno)}});
        closeFile();
        return;
      }
      offset_ = end;
    }
  }

  // Reads to the end of the file; false when a read failed (the file is then closed).
  bool drain() {
    while (true) {
      const ssize_t n = ::read(fd_, readBuf_.data(), readBuf_.size());
      if (n == 0) return true;
      if (n < 0) {
        // A signal interrupted the call before any data came; the file is fine, so the read is
        // repeated.
        if (errno == EINTR) continue;
        log_.Debug("tail read error; will re-open", {{"path", path_}, {"error", ErrnoText(errno)}});
        closeFile();
        return false;
      }
      // Counts bytes read, including those still held in residual_, so it matches the descriptor's
      // position and can be compared with the file size.
      offset_ += n;
      processChunk(std::string_view(readBuf_.data(), static_cast<size_t>(n)));
    }
  }

  // Cuts the bytes at line feeds and carries the rest over. Example: "ab" is held back; then
  // "c\r\nd" completes "abc", loses the carriage return, is emitted, and "d" is held for the next
  // chunk.
  void processChunk(std::string_view chunk) {
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        if (skipping_) return;
        residual_.append(chunk);
        // Bounds the memory a file without line feeds can take. The start of the line is emitted
        // right away and counted as one line.
        if (residual_.size() >= kTailMaxLineBytes) {
          log_.Warn("tail line exceeds MaxLineBytes; truncating",
                    {{"path", path_}, {"trigger", trigger_}, {"max", static_cast<int64_t>(kTailMaxLineBytes)}});
          ++lineNum_;
          emitLine(std::string_view(residual_).substr(0, kTailMaxLineBytes));
          residual_.clear();
          // Without this the remainder of the over-long line would come out as further lines.
          skipping_ = true;
        }
        return;
      }
      if (skipping_) {
        skipping_ = false;  // this line feed ends the over-long line
      } else {
        // Declared outside the branch because line may point into it until emitLine returns.
        std::string joined;
        std::string_view line = chunk.substr(0, lf);
        if (!residual_.empty()) {
          joined = std::move(residual_);
          residual_.clear();
          joined.append(line);
          line = joined;
        }
        // Done after joining, so a "\r" that arrived in an earlier read than its "\n" is removed
        // too.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++lineNum_;
        // The cut is needed here as well: a last piece that arrives with its line feed can take
        // the line past the limit without passing the check above.
        emitLine(line.substr(0, kTailMaxLineBytes));
      }
      chunk.remove_prefix(lf + 1);
    }
  }

  // Waits for the handler to finish, which keeps the lines in order. A failure is logged and the
  // line is not sent again.
  void emitLine(std::string_view line) {
    auto params = MustMarshal(lua::HostMap{{"line", line},
                                           {"file", path_},
                                           {"trigger", trigger_},
                                           {"lineNumber", static_cast<int64_t>(lineNum_)}});
    base::Result<lua::HostValue> r =
        params ? mgr_->Invoke(base::Context::Background(), appID_, handler_, *params, nullptr)
               : base::Result<lua::HostValue>(std::unexpected(params.error()));
    if (!r) {
      log_.Warn("tail handler failed", {{"bundle", appID_},
                                        {"trigger", trigger_},
                                        {"line", static_cast<int64_t>(lineNum_)},
                                        {"error", r.error()}});
    }
  }

  std::shared_ptr<Manager> mgr_;
  base::Logger log_;
  std::string appID_, trigger_, handler_, path_;
  int fd_ = -1;
  int64_t offset_ = 0;
  // Counts lines emitted since this follower was created, across reopened files. As the first open
  // skips existing content, it is not the position within the file.
  uint64_t lineNum_ = 0;
  // Start of a line whose line feed has not been read yet; shorter than the limit between chunks.
  std::string residual_;
  // True from the emission of a cut line until its line feed is found.
  bool skipping_ = false;
  bool seekToEnd_ = true;
  std::vector<char> readBuf_;
};

}  // namespace

std::string TailTriggerActorID(const std::string& edgeAppID, const std::string& triggerName) {
  return "bundle.tail." + edgeAppID + "." + triggerName;
}

base::Status StartTailTrigger(actor::Runtime& rt, std::shared_ptr<Manager> mgr, const std::string& edgeAppID,
                              std::chrono::milliseconds pollInterval, const base::Logger& logger,
                              const TriggerSpec& spec) {
  if (spec.Kind != "tail") {
    return base::Failf("startTailTrigger: kind = {}, want {}", base::Quote(spec.Kind), base::Quote("tail"));
  }
  if (spec.Name.empty()) return base::Fail("startTailTrigger: name is required");
  if (spec.Handler.empty()) return base::Fail("startTailTrigger: handler is required");
  if (auto st = ValidateBundlePath(spec.Path); !st) return st;
  // Zero or a negative interval means the default of one second.
  if (pollInterval <= std::chrono::milliseconds(0)) pollInterval = std::chrono::seconds(1);

  const std::string id = TailTriggerActorID(edgeAppID, spec.Name);
  // One follower shared by the hooks and the message handler, so the position survives from tick
  // to tick.
  auto f = std::make_shared<TailFollower>(std::move(mgr), logger, edgeAppID, spec.Name, spec.Handler, spec.Path);
  auto start = [&rt, f, id, pollInterval, logger, path = spec.Path](const base::Context&,
                                                                    const std::string&) -> base::Status {
    auto pid = rt.IssuePID("default", id);
    if (!pid) return base::FailWrap("issue PID", pid.error());
    f->timer = rt.SendInterval(*pid, TailTickMessage{}, pollInterval);
    logger.Debug("tail trigger started",
                 {{"actor", id}, {"path", path}, {"poll_ms", static_cast<int64_t>(pollInterval.count())}});
    return {};
  };
  auto stop = [f, id, logger](const base::Context&, const std::string&) -> base::Status {
    f->timer.Cancel();
    f->timer = actor::TimerRef();
    // Closed here rather than left to the destructor, which runs only once the last closure
    // sharing f is gone.
    f->closeFile();
    logger.Debug("tail trigger stopped", {{"actor", id}});
    return {};
  };
  // Other message types are ignored. The actor's state is an empty value passed through, as the
  // real state is in f.
  auto handler = [f](const base::Context&, const std::any& st, const actor::Message& m) -> base::Result<std::any> {
    if (m.Payload.Is<TailTickMessage>()) f->Poll();
    return st;
  };
  auto ref = rt.CreateActor(id, std::any(), handler,
                            {actor::WithMailboxCapacity(16), actor::WithStartHook(start), actor::WithStopHook(stop)});
  if (!ref) return base::FailWrap("create tail trigger " + base::Quote(id), ref.error());
  return {};
}

base::Status StopTailTrigger(actor::Runtime& rt, const std::string& edgeAppID, const std::string& triggerName) {
  return StopTriggerActor(rt, TailTriggerActorID(edgeAppID, triggerName));
}

}  // namespace edgeapp
