/*
 * Walks to a folder from "/" with openat, and writes files there through a temporary sibling that
 * takes the target's name by rename. A caller opens the folder first, hands its descriptor to
 * ReplacingWriter::Open, calls Write for each chunk and ends with Commit. The writer borrows that
 * descriptor and owns just the temporary file. A non-empty temp_ means there is still a file to
 * remove, which is how the destructor tells an abandoned write from a committed one.
 */
#include "internal/handlers/verified_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace handlers {
namespace {

// Runs of slashes count as one and leading or trailing ones yield nothing: "/a//b/" gives "a" and
// "b", while "/" gives an empty list, so the walk in OpenVerifiedDir then returns the root handle
// itself.
std::vector<std::string> elements(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) out.emplace_back(path.substr(start, i - start));
  }
  return out;
}

std::string tempName() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return fmt::format(".trellan-{:016x}.tmp", rng());
}

// Writes all of data; false with errno set on failure.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal may interrupt write before any byte is taken; the same range is simply tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error ErrnoError(std::string_view op, std::string_view path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

base::Result<Fd> OpenVerifiedDir(const std::string& dir, bool create) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::open("/", kFlags));
  if (!fd) return std::unexpected(ErrnoError("open", "/", errno));
  std::string walked;
  for (const std::string& element : elements(dir)) {
    walked += "/" + element;
    int next = ::openat(fd.get(), element.c_str(), kFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd.get(), element.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(ErrnoError("mkdir", walked, errno));
      }
      // Opened again even when mkdirat said EEXIST, since another process may have made the entry
      // in between. The same flags apply, so a link put there still fails.
      next = ::openat(fd.get(), element.c_str(), kFlags);
    }
    // ELOOP or ENOTDIR here is a link or a file where the check saw a folder.
    if (next < 0) return std::unexpected(ErrnoError("open", walked, errno));
    // The assignment closes the parent's descriptor, so the walk holds no more than two at a time.
    fd = Fd(next);
  }
  return fd;
}

base::Result<ReplacingWriter> ReplacingWriter::Open(int dir_fd, std::string name, std::string shown_path) {
  mode_t mode = 0644;
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(ErrnoError("open", shown_path, EISDIR));
    // A link under this name is neither folder nor regular file: it keeps the default mode, and
    // the rename replaces the link itself, not its target.
    if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  ReplacingWriter w;
  w.dir_fd_ = dir_fd;
  w.name_ = std::move(name);
  w.shown_path_ = std::move(shown_path);
  // O_EXCL refuses a name already taken, so EEXIST draws a new random name, up to eight times;
  // other errors end the loop at once.
  for (int attempt = 0; attempt < 8 && !w.out_; ++attempt) {
    w.temp_ = tempName();
    w.out_ = Fd(::openat(dir_fd, w.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!w.out_ && errno != EEXIST) return std::unexpected(ErrnoError("open", w.shown_path_, errno));
  }
  if (!w.out_) return std::unexpected(ErrnoError("open", w.shown_path_, EEXIST));
  if (mode != 0644 && ::fchmod(w.out_.get(), mode) != 0) return std::unexpected(ErrnoError("chmod", w.shown_path_, errno));
  return w;
}

ReplacingWriter::ReplacingWriter(ReplacingWriter&& o) noexcept
    : dir_fd_(o.dir_fd_),
      name_(std::move(o.name_)),
      temp_(std::move(o.temp_)),
      shown_path_(std::move(o.shown_path_)),
      out_(std::move(o.out_)),
      written_(o.written_) {
  // A moved-from string may still hold its text; without the clear, the old object's destructor
  // could unlink the file the new one is writing.
  o.temp_.clear();
}

ReplacingWriter::~ReplacingWriter() { discard(); }

void ReplacingWriter::discard() {
  out_ = Fd();
  if (!temp_.empty()) ::unlinkat(dir_fd_, temp_.c_str(), 0);
  temp_.clear();
}

base::Status ReplacingWriter::Write(std::string_view chunk) {
  if (!writeAll(out_.get(), chunk.data(), chunk.size())) return std::unexpected(ErrnoError("write", shown_path_, errno));
  written_ += static_cast<int64_t>(chunk.size());
  return {};
}

base::Status ReplacingWriter::Commit() {
  // release() gives up the descriptor before close, so the destructor cannot close it twice. After
  // a failure here or in the rename, temp_ is still set and discard removes the file.
  if (::close(out_.release()) != 0) return std::unexpected(ErrnoError("close", shown_path_, errno));
  if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0) {
    return std::unexpected(ErrnoError("rename", shown_path_, errno));
  }
  temp_.clear();
  return {};
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

}  // namespace handlers
