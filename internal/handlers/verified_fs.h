// File-system steps on a path that the allow-list check has verified: the
// path has been resolved (no link left on it), and every step here walks it
// again from "/" one element at a time without following links, so a link
// put in its way after the check is refused instead of followed.
//
// Causes read "<op> <path>: <reason>".
// Thread rules: stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace handlers {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

base::Error ErrnoError(std::string_view op, std::string_view path, int err);

// The folder dir (absolute, resolved), opened as a handle for *at calls.
// With create, missing folders are made one at a time (mode 0755) under the
// one opened before; without, a missing one fails.
base::Result<Fd> OpenVerifiedDir(const std::string& dir, bool create);

// Writes a file in place of name inside a folder: into a temporary file
// beside it first, renamed over name by Commit, so a write that fails
// midway (a full disk, a failed download) leaves the old file as it was and
// no partial one. A file that already exists keeps its permission bits; a
// new one gets 0644. Not committed, the temporary file is removed.
// One thread at a time.
class ReplacingWriter {
 public:
  // dir_fd must stay open until Commit or destruction; shown_path names the
  // file in errors.
  static base::Result<ReplacingWriter> Open(int dir_fd, std::string name, std::string shown_path);
  ReplacingWriter(ReplacingWriter&& o) noexcept;
  ReplacingWriter& operator=(ReplacingWriter&&) = delete;
  ~ReplacingWriter();

  base::Status Write(std::string_view chunk);
  base::Status Commit();
  int64_t written() const { return written_; }

 private:
  ReplacingWriter() = default;
  void discard();

  int dir_fd_ = -1;
  std::string name_, temp_, shown_path_;
  Fd out_;
  int64_t written_ = 0;
};

// The last element and the folder of a cleaned absolute path.
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);

}  // namespace handlers
