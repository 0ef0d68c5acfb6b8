// The file work behind io.read, io.write, io.exists, io.list and io.delete.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/scripting/dispatcher.h"

namespace scripting {
namespace {

std::string Reason() { return std::strerror(errno); }

base::Error OpError(std::string_view op, const std::string& path) {
  return base::Error(fmt::format("{} {}: {}", op, path, Reason()));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// mkdir -p with 0755 for every folder it makes.
base::Status MakeFolders(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    errno = ENOTDIR;
    return std::unexpected(OpError("mkdir", path));
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeFolders(path.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(OpError("mkdir", path));
  return {};
}

// The kind of a listed entry without following a link, as a folder listing
// reports it.
bool IsFolderEntry(const std::string& folder, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::lstat((folder + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Result<std::string> ReadFileForIO(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(base::Error::Wrap("file not found", OpError("stat", path)));
  }
  if (st.st_size > kMaxIOBytes) {
    return base::Failf("file too large: {} bytes (max {})", static_cast<int64_t>(st.st_size), kMaxIOBytes);
  }
  // Non-blocking, so that a FIFO without a writer cannot stall the run; a
  // file that is not a regular one is refused before any read.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return std::unexpected(OpError("open", path));
  if (::fstat(f.fd, &st) != 0) return std::unexpected(OpError("stat", path));
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return std::unexpected(OpError("read", path));
  }
  if (!S_ISREG(st.st_mode)) return base::Failf("read {}: not a regular file", path);
  // Read up to one byte past the limit, in case the file grew after the check.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OpError("read", path));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > kMaxIOBytes) {
      return base::Failf("file too large: {} bytes (max {})", static_cast<int64_t>(out.size()), kMaxIOBytes);
    }
  }
  return out;
}

base::Status WriteFileForIO(const std::string& path, std::string_view content) {
  if (static_cast<int64_t>(content.size()) > kMaxIOBytes) {
    return base::Failf("content too large (max {} bytes)", kMaxIOBytes);
  }
  size_t slash = path.rfind('/');
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  if (auto st = MakeFolders(folder); !st) return std::unexpected(base::Error::Wrap("create directory", st.error()));
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644)};
  if (f.fd < 0) return std::unexpected(OpError("open", path));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OpError("write", path));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(f.fd) != 0) {
    f.fd = -1;
    return std::unexpected(OpError("close", path));
  }
  f.fd = -1;
  return {};
}

base::Result<std::vector<std::string>> ListDirForIO(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::unexpected(OpError("open", path));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  // A list this long is refused by the normalization anyway: stop reading.
  constexpr size_t kMostNames = 100'000;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      entries.emplace_back(std::string(name), IsFolderEntry(path, e));
      if (entries.size() >= kMostNames) break;
    }
    errno = 0;
  }
  if (errno != 0) return std::unexpected(OpError("readdir", path));
  std::sort(entries.begin(), entries.end());  // by name, before the "/" is added
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& [name, folder] : entries) names.push_back(folder ? std::move(name) + "/" : std::move(name));
  return names;
}

bool FileExistsForIO(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Status DeleteFileForIO(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlink_errno = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // The folder's reason when it is a folder, else the file's.
  if (errno == ENOTDIR) errno = unlink_errno;
  return std::unexpected(OpError("remove", path));
}

}  // namespace scripting
