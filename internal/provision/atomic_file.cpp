/*
 * Writes a file so that it appears under its final name complete or not at all, and creates
 * missing folders. Write fills and syncs a temporary beside the target, and the object it returns
 * owns that temporary until Commit renames it into place and syncs the folder. Dropping the object
 * before that deletes the temporary. Failures come back as errors naming the operation, the path
 * and the system's reason.
 */
#include "internal/provision/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace provision {
namespace {

std::unexpected<base::Error> sysFail(std::string_view op, const std::string& path, int err) {
  return base::Failf("{} {}: {}", op, path, std::strerror(err));
}

// "f" gives ".", "/f" gives "/" and "/a/f" gives "/a".
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take fewer bytes than offered, so the loop goes on with the rest.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status syncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysFail("open", dir, errno);
  const int rc = ::fsync(fd);
  // errno is saved first because close may overwrite it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return sysFail("sync", dir, err);
  return {};
}

}  // namespace

base::Result<StagedFile> StagedFile::Write(const std::string& target, std::string_view data, mode_t mode) {
  const std::string dir = folderOf(target);
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is kept.
  const std::string base = target.substr(target.rfind('/') + 1);
  int fd = -1;
  std::string temp;
  // The name is unpredictable and O_EXCL refuses anything already there, so a
  // planted file or link is never written through.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = fmt::format("{}/.{}.{}.tmp", dir, base, randomSuffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return sysFail("create", temp, errno);
  }
  if (fd < 0) return sysFail("create", temp, EEXIST);
  // From here staged owns the temporary, so the error return below also deletes it.
  StagedFile staged(target, temp);

  base::Status ok;
  if (::fchmod(fd, mode) != 0) {  // the umask may have narrowed the mode
    ok = sysFail("chmod", temp, errno);
  } else if (ok = writeAll(fd, data, temp); ok && ::fsync(fd) != 0) {
    ok = sysFail("sync", temp, errno);
  }
  // The descriptor is closed on failure too, but an earlier error takes precedence over one from
  // close.
  if (::close(fd) != 0 && ok) ok = sysFail("close", temp, errno);
  if (!ok) return std::unexpected(ok.error());  // staged removes the temporary
  return staged;
}

// The source's temp_ is emptied explicitly so that its destructor does not unlink the file now
// owned here.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, std::string())) {}

StagedFile::~StagedFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

base::Status StagedFile::Commit() {
  if (temp_.empty()) return base::Fail("staged file already committed");
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return sysFail("rename", temp_, errno);
  // Cleared before the folder sync: if that sync fails, Commit returns an error although the
  // target is already replaced. A failed rename leaves temp_ set, so the destructor still cleans
  // up.
  temp_.clear();
  return syncFolder(folderOf(target_));
}

base::Status MakeDirs(const std::string& dir_in, mode_t mode) {
  std::string dir = dir_in;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Failf("mkdir {}: not a directory", dir);
  }
  if (const size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto ok = MakeDirs(dir.substr(0, slash), mode); !ok) return ok;
  }
  // Another process may create the folder between the stat and this call, so EEXIST is accepted.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysFail("mkdir", dir, errno);
  return {};
}

}  // namespace provision
