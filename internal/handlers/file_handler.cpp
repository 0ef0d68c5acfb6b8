/*
 * Carries out file calls (read, write, check, list, delete) inside a set of allowed folders.
 * Handle passes the path through verify, which resolves links and checks the outcome against the
 * folders, then gives the resolved path to one operation. The operations use locate to open the
 * parent folder and then act on the element by name relative to that descriptor, not by the full
 * path again. Contents above the inline limit go through the transfer client when it has a base
 * URL. Error texts show the path as the caller wrote it.
 */
#include "internal/handlers/file_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"
#include "internal/handlers/transfer_client.h"
#include "internal/handlers/verified_fs.h"
#include "internal/pathpolicy/allowlist.h"

namespace handlers {
namespace {

using pathpolicy::Flavour;

// O_NOFOLLOW refuses a link put in the file's place after the check, and O_NONBLOCK keeps the open
// from waiting for a writer when the name is a FIFO.
constexpr int kOpenFile = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Where a checked path lives: the folder, already walked and opened, and
// the element inside it ("" for "/" itself).
struct Located {
  Fd dir;
  std::string name;
};

// The allowed folders are resolved too, because an entry may itself be a link: if /data points to
// /mnt/d, the resolved path /mnt/d/x lies within the resolved entry but not within "/data".
// Entries that are relative, hold a NUL or cannot be resolved are skipped, and an empty list
// admits nothing.
bool insideResolvedFolder(const std::string& real, const std::vector<std::string>& allowed) {
  for (const std::string& entry : allowed) {
    if (!pathpolicy::IsAbsolute(Flavour::kNative, entry) || entry.find('\0') != std::string::npos) continue;
    auto real_entry = pathpolicy::ResolveExistingPrefix(entry);
    if (real_entry && pathpolicy::Within(Flavour::kNative, *real_entry, real)) return true;
  }
  return false;
}

// The allow-list check, then the location to act on: the path with every
// link resolved (the final element too, unless keep_final_link, which
// DELETE uses to remove a link itself). The resolved form is checked once
// more, so a link swapped in between the check and here cannot lead out.
base::Result<std::string> verify(const std::string& path, const std::vector<std::string>& allowed,
                                 bool keep_final_link) {
  if (path.empty()) return base::Fail("path is required");
  if (path.find('\0') != std::string::npos) return base::Fail("path contains null byte");
  if (!pathpolicy::IsAbsolute(Flavour::kNative, path)) return base::Failf("path must be absolute: {}", path);
  // One text for every refusal by the allow-list, so the answer does not tell whether the path or
  // its link target was outside.
  auto refused = [&] { return base::Failf("path {} is not within allowed directories", path); };
  auto cleaned = pathpolicy::CheckPath(path, allowed);
  if (!cleaned) return refused();
  base::Result<std::string> real = std::string();
  // Only the parent is resolved here and the last element is put back as written. With
  // "/data/link" the result is the real form of "/data" plus "/link", so the link's target plays
  // no part. The root has no parent and takes the other branch.
  if (keep_final_link && *cleaned != "/") {
    real = pathpolicy::ResolveExistingPrefix(DirName(*cleaned));
    // A parent of "/" is replaced by an empty string, so "tmp" gives "/tmp" and not "//tmp".
    if (real) *real = (*real == "/" ? "" : *real) + "/" + BaseName(*cleaned);
  } else {
    real = pathpolicy::ResolveExistingPrefix(*cleaned);
  }
  if (!real || !insideResolvedFolder(*real, allowed)) return refused();
  return real;
}

// Splits a resolved path into an open parent folder and a name: "/data/in/x" gives the folder
// "/data/in" and "x". For "/" the folder is the root itself and the name stays empty, which
// callers must handle. With create_folders set, missing folders are made on the way.
base::Result<Located> locate(const std::string& real, bool create_folders) {
  Located at;
  const bool root = real == "/";
  auto dir = OpenVerifiedDir(root ? "/" : DirName(real), create_folders);
  if (!dir) return std::unexpected(dir.error());
  at.dir = std::move(*dir);
  at.name = root ? "" : BaseName(real);
  return at;
}

// stat of the located element without following a link; errno or 0.
int statAt(const Located& at, struct stat& st) {
  // An empty name means the opened folder is itself the target, so it is examined through its
  // descriptor.
  const int rc = at.name.empty() ? ::fstat(at.dir.get(), &st)
                                 : ::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : errno;
}

// stat of a path: errno, or 0 with st filled.
int statPath(const std::string& real, struct stat& st) {
  auto at = locate(real, false);
  // A parent that cannot be opened is reported as ENOENT, which check answers as "does not exist".
  if (!at) return ENOENT;
  return statAt(*at, st);
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own terminator
  // and is not in the returned count.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Reads up to limit bytes of fd; the bytes, or the read's errno.
base::Result<std::string> readUpTo(int fd, size_t limit, const std::string& path) {
  std::string data;
  size_t used = 0;
  for (;;) {
    // Starts with 256 KiB and grows to twice the bytes read once less than 64 KiB of room is left,
    // but never beyond limit. After 200 KiB only 56 KiB are free, so the buffer becomes 400 KiB.
    if (data.size() - used < 64 * 1024) data.resize(std::min(limit, std::max<size_t>(used * 2, 256 * 1024)));
    // No room left after the resize means that limit is reached; the rest of the file stays
    // unread.
    if (used == data.size()) break;
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  // Cuts off the unused part of the buffer.
  data.resize(used);
  return data;
}

// Holds what the file calls have in common. Its methods are const and keep the progress of a call
// in local variables, so one call leaves nothing behind in the object for the next.
class FileCalls {
 public:
  FileCalls(AllowedFoldersFunc allowed, std::string base_url, base::Logger log)
      : allowed_(std::move(allowed)), transfer_(std::move(base_url)), log_(std::move(log)) {}

  base::Result<v1::FileRPCResponse> Handle(const base::Context& ctx, const v1::FileRPCRequest& req) const {
    // Fetched anew for each call, so a changed list counts from the next call on. Without a
    // function the list is empty and every path is refused.
    const std::vector<std::string> allowed = allowed_ ? allowed_() : std::vector<std::string>();
    const bool is_delete = req.operation() == v1::FILE_OPERATION_DELETE;
    auto real = verify(req.path(), allowed, is_delete);
    if (!real) return std::unexpected(real.error());
    // A placeholder that is never returned: each case assigns resp, and the default returns on its
    // own.
    base::Result<v1::FileRPCResponse> resp = base::Fail("");
    switch (req.operation()) {
      case v1::FILE_OPERATION_READ: resp = read(ctx, req, *real); break;
      case v1::FILE_OPERATION_WRITE: resp = write(ctx, req, *real); break;
      case v1::FILE_OPERATION_CHECK: resp = check(req, *real); break;
      case v1::FILE_OPERATION_LIST: resp = list(req, *real); break;
      case v1::FILE_OPERATION_DELETE: resp = remove(req, *real); break;
      default: {
        // The name is empty for a number the enum does not define, and then the number itself goes
        // into the error.
        const std::string& name = v1::FileOperation_Name(req.operation());
        return base::Failf("unknown file operation: {}",
                           name.empty() ? std::to_string(static_cast<int>(req.operation())) : name);
      }
    }
    if (resp) {
      log_.Debug("file RPC completed", {{"operation", v1::FileOperation_Name(req.operation())},
                                        {"path", req.path()},
                                        {"size", resp->size()}});
    }
    return resp;
  }

 private:
  base::Result<v1::FileRPCResponse> read(const base::Context& ctx, const v1::FileRPCRequest& req,
                                         const std::string& real) const {
    const std::string& path = req.path();
    auto at = locate(real, false);
    struct stat st;
    const int err = at ? statAt(*at, st) : ENOENT;
    if (err != 0) return base::FailWrap("file not found", ErrnoError("stat", path, err));
    // Refuses an oversized file before it is opened; the size is looked at again below because the
    // file may change in between.
    if (st.st_size > kMaxTransferBytes) {
      return base::Failf("file too large: {} bytes (max {})", st.st_size, kMaxTransferBytes);
    }
    Fd fd(::openat(at->dir.get(), at->name.empty() ? "." : at->name.c_str(), kOpenFile));
    if (!fd) return base::FailWrap("read failed", ErrnoError("open", path, errno));
    // Repeated on the open descriptor, so type and size belong to the file that will be read even
    // if the name was replaced since the first stat.
    if (::fstat(fd.get(), &st) != 0) return base::FailWrap("read failed", ErrnoError("stat", path, errno));

    v1::FileRPCResponse resp;
    // Only a regular file has a size that can be announced before reading. Anything else, and any
    // file when there is no base URL, is read into memory below.
    if (S_ISREG(st.st_mode) && st.st_size > kMaxInlineReadBytes && st.st_size <= kMaxTransferBytes &&
        transfer_.HasBaseURL()) {
      // Streamed from the file: the size read at open is what is sent.
      return uploadFromFile(ctx, req, fd.get(), st.st_size);
    }
    // One byte more than allowed is requested: a file of exactly the limit passes, while getting
    // that extra byte proves it is too large without reading the rest.
    auto data = readUpTo(fd.get(), static_cast<size_t>(kMaxTransferBytes) + 1, path);
    if (!data) return base::FailWrap("read failed", data.error());
    if (static_cast<int64_t>(data->size()) > kMaxTransferBytes) return base::Fail("file exceeds transfer limit");
    // Reached by content that turned out larger than its stat size had said, such as a file that
    // grew after the open.
    if (static_cast<int64_t>(data->size()) > kMaxInlineReadBytes && transfer_.HasBaseURL()) {
      size_t sent = 0;
      auto id = transfer_.Upload(
          ctx, req.transfer_auth_token(), path,
          [&](char* buf, size_t room) -> base::Result<size_t> {
            // Hands out the next piece of the buffer; once all is sent, n is 0.
            const size_t n = std::min(room, data->size() - sent);
            std::copy_n(data->data() + sent, n, buf);
            sent += n;
            return n;
          },
          static_cast<int64_t>(data->size()));
      if (!id) return base::FailWrap("out-of-band upload failed", id.error());
      resp.set_size(static_cast<int64_t>(data->size()));
      resp.set_transfer_id(*id);
      return resp;
    }
    resp.set_size(static_cast<int64_t>(data->size()));
    // Valid UTF-8 is sent as it is and anything else as base64; the encoding field tells the
    // receiver which one it got.
    if (base::IsValidUTF8(*data)) {
      resp.set_content(std::move(*data));
      resp.set_content_encoding("utf8");
    } else {
      resp.set_content(base64(*data));
      resp.set_content_encoding("base64");
    }
    return resp;
  }

  // Streams size bytes from fd to the transfer service without holding the file in memory. The
  // caller keeps ownership of fd, which must stay open until this returns.
  base::Result<v1::FileRPCResponse> uploadFromFile(const base::Context& ctx, const v1::FileRPCRequest& req, int fd,
                                                   int64_t size) const {
    int64_t sent = 0;
    // Kept outside the callback so that a disk error is reported as a failed read and not as a
    // failed upload.
    std::optional<base::Error> read_failure;
    auto id = transfer_.Upload(
        ctx, req.transfer_auth_token(), req.path(),
        [&](char* buf, size_t room) -> base::Result<size_t> {
          // Never reads past the announced size, so a file that grows during the upload is cut
          // there.
          const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), size - sent));
          if (want == 0) return size_t{0};
          ssize_t n;
          do {
            n = ::read(fd, buf, want);
          } while (n < 0 && errno == EINTR);
          // Bytes are still owed at this point, so end of file is an error too: with 1000
          // announced and 600 sent, a read of 0 means the file shrank.
          if (n <= 0) {
            read_failure = n < 0 ? ErrnoError("read", req.path(), errno)
                                 : base::Error(fmt::format("read {}: file shrank while being read", req.path()));
            return std::unexpected(*read_failure);
          }
          sent += n;
          return static_cast<size_t>(n);
        },
        size);
    // Comes before the check of id, because a failed read makes the upload fail as well and is the
    // real cause.
    if (read_failure) return base::FailWrap("read failed", *read_failure);
    if (!id) return base::FailWrap("out-of-band upload failed", id.error());
    v1::FileRPCResponse resp;
    resp.set_size(size);
    resp.set_transfer_id(*id);
    return resp;
  }

  base::Result<v1::FileRPCResponse> write(const base::Context& ctx, const v1::FileRPCRequest& req,
                                          const std::string& real) const {
    const std::string& path = req.path();
    // Missing folders are created unless the request says no; leaving the field out counts as yes.
    const bool create = !req.has_create_directories() || req.create_directories();
    const bool download = req.has_transfer_id();
    if (download) {
      // Checked before locate, so a download refused here creates no folders.
      if (auto ok = transfer_.CanDownload(req.transfer_auth_token(), req.transfer_id()); !ok) {
        return base::FailWrap("out-of-band download failed", ok.error());
      }
    } else if (static_cast<int64_t>(req.content().size()) > kMaxTransferBytes) {
      return base::Failf("content too large (max {} bytes)", kMaxTransferBytes);
    }
    // Folders come before the bytes so that a download streams to disk.
    auto at = locate(real, create);
    if (!at) return base::FailWrap(create ? "create directory" : "write failed", at.error());
    // The bytes go through the writer, and each error return below leaves before Commit.
    auto writer = ReplacingWriter::Open(at->dir.get(), at->name, path);
    if (!writer) return base::FailWrap("write failed", writer.error());
    if (download) {
      // Tells a failing disk from a failing download, since the callback's error also ends the
      // download.
      std::optional<base::Error> write_failure;
      auto got = transfer_.Download(ctx, req.transfer_auth_token(), req.transfer_id(),
                                    [&](std::string_view chunk) -> base::Status {
                                      auto st = writer->Write(chunk);
                                      if (!st) write_failure = st.error();
                                      return st;
                                    });
      if (write_failure) return base::FailWrap("write failed", *write_failure);
      if (!got) return base::FailWrap("out-of-band download failed", got.error());
    } else if (auto st = writer->Write(req.content()); !st) {
      return base::FailWrap("write failed", st.error());
    }
    // Reached only after the whole content was written without an error.
    if (auto st = writer->Commit(); !st) return base::FailWrap("write failed", st.error());
    v1::FileRPCResponse resp;
    resp.set_size(writer->written());
    return resp;
  }

  base::Result<v1::FileRPCResponse> check(const v1::FileRPCRequest& req, const std::string& real) const {
    v1::FileRPCResponse resp;
    struct stat st;
    const int err = statPath(real, st);
    // A missing path is a normal answer here, not an error; other stat failures are passed on.
    if (err == ENOENT) {
      resp.set_exists(false);
      return resp;
    }
    if (err != 0) return std::unexpected(ErrnoError("stat", req.path(), err));
    resp.set_exists(true);
    resp.set_size(st.st_size);
    resp.set_is_directory(S_ISDIR(st.st_mode));
    return resp;
  }

  base::Result<v1::FileRPCResponse> list(const v1::FileRPCRequest& req, const std::string& real) const {
    const std::string& path = req.path();
    auto at = locate(real, false);
    struct stat st;
    const int err = at ? statAt(*at, st) : ENOENT;
    if (err != 0) return base::FailWrap("list failed", ErrnoError("stat", path, err));
    v1::FileRPCResponse resp;
    // A path that is not a folder is no error either: the answer says so and has no entries.
    if (!S_ISDIR(st.st_mode)) {
      resp.set_is_directory(false);
      return resp;
    }
    // O_DIRECTORY makes the open fail if something else took the folder's place since the stat.
    const int fd = ::openat(at->dir.get(), at->name.empty() ? "." : at->name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::FailWrap("list failed", ErrnoError("open", path, errno));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      // On success the stream owns fd and closedir closes it; on failure it is still ours to
      // close. The errno is saved first because close may change it.
      const int e = errno;
      ::close(fd);
      return base::FailWrap("list failed", ErrnoError("open", path, e));
    }
    std::vector<std::pair<std::string, bool>> entries;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before reading goes on.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not report the type in the entry, so it is looked up. Links are not
      // followed: a link to a folder is listed as a non-folder.
      if (e->d_type == DT_UNKNOWN) {
        struct stat est;
        is_dir = ::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
      }
      const bool keep = !req.has_pattern() || req.pattern().empty() || MatchPattern(req.pattern(), name);
      if (keep) entries.emplace_back(std::string(name), is_dir);
      errno = 0;
    }
    // Saved before closedir can overwrite it.
    const int read_err = errno;
    ::closedir(d);
    if (read_err != 0) return base::FailWrap("list failed", ErrnoError("readdirent", path, read_err));
    // Gives a stable order, as readdir promises none. Names compare by bytes, so "B" comes before
    // "a".
    std::sort(entries.begin(), entries.end());
    resp.set_is_directory(true);
    for (auto& [name, is_dir] : entries) {
      auto* entry = resp.add_entries();
      entry->set_name(std::move(name));
      entry->set_is_directory(is_dir);
    }
    return resp;
  }

  base::Result<v1::FileRPCResponse> remove(const v1::FileRPCRequest& req, const std::string& real) const {
    const bool ignore_missing = req.has_ignore_not_found() && req.ignore_not_found();
    // Builds the answer for a failed delete; a missing element becomes a plain success when the
    // request allows it.
    auto fail = [&](int err) -> base::Result<v1::FileRPCResponse> {
      if (err == ENOENT && ignore_missing) return v1::FileRPCResponse();
      return base::FailWrap("delete failed", ErrnoError("remove", req.path(), err));
    };
    auto at = locate(real, false);
    if (!at) return fail(ENOENT);
    if (at->name.empty()) return fail(EBUSY);  // "/" itself
    // Tried as a file or link first; this removes a link itself and not its target.
    if (::unlinkat(at->dir.get(), at->name.c_str(), 0) == 0) return v1::FileRPCResponse();
    int err = errno;
    // Unlinking a folder gives EISDIR on Linux and EPERM by POSIX, so both lead to a second try as
    // a folder. That one removes empty folders only, so nothing is deleted recursively.
    if (err == EISDIR || err == EPERM) {
      if (::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR) == 0) return v1::FileRPCResponse();
      // The folder's own error says more than the file's ("not empty").
      if (errno != ENOTDIR) err = errno;
    }
    return fail(err);
  }

  AllowedFoldersFunc allowed_;
  TransferClient transfer_;
  base::Logger log_;
};

}  // namespace

// Applies the checks a file call makes and drops the resolved path. The final link is followed,
// unlike for a delete.
base::Status ValidatePath(const std::string& path, const std::vector<std::string>& allowed) {
  auto real = verify(path, allowed, false);
  if (!real) return std::unexpected(real.error());
  return {};
}

// Matches the whole name byte by byte, where "*" takes any run and "?" exactly one byte, so "?"
// does not cover a two-byte UTF-8 character. Brackets and backslashes have no special meaning.
bool MatchPattern(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and lets it take nothing at first; resume is where the text after the
      // star begins.
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Goes back to the last star and lets it take one more byte. For "*.csv" and "a.b.csv" the
      // "." first fits at index 1, "c" then fails against "b", and the retries end at index 3,
      // where ".csv" fits. Earlier stars need no retry.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Apart from trailing stars nothing may be left over: "a*" matches "a", but "a?" does not.
  return p == pattern.size();
}

// The returned function holds the calls object through a shared pointer, so copies of the handler
// use the same one and the last copy frees it.
FileHandler NewFileHandler(AllowedFoldersFunc allowed, std::string transfer_base_url, base::Logger log) {
  auto calls = std::make_shared<const FileCalls>(std::move(allowed), std::move(transfer_base_url), std::move(log));
  return [calls](const base::Context& ctx, const v1::FileRPCRequest& req) { return calls->Handle(ctx, req); };
}

}  // namespace handlers
