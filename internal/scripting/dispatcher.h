// The service's own script functions: http.request, log.debug/info/
// warning/error, and io.read/write/exists/list/delete inside the folders the
// platform's policy allows.
//
// One Dispatcher per process, made at start-up with the service logger and
// the policy holder, and handed to the Pool, which puts Bindings() into the
// list every service script sees. It is immutable and shared by all runs;
// every method may be called from any thread. The allow-list is read from
// the policy on every io call, so a pushed policy takes effect at once.
//
// What scripts get: ordinary failures come back as a second result (a
// message); only the end of the run's context, a wrongly typed argument or an
// unencodable result (a file or body that is not UTF-8) raises. Nothing is
// logged on failure. Error texts:
//   io: "path is required", "path contains null byte", "path must be
//   absolute", "path not in policy allowlist: %s", "file not found: %w",
//   "file too large: %d bytes (max %d)", "content too large (max %d bytes)",
//   "create directory: %w", and the file system's own messages;
//   http.request: "<kind> at 0:0: <message>" with kind "invalidArgument"
//   ("HTTP timeout must be positive", a bad url or method) or "hostError"
//   (the client's message, "HTTP response exceeds size limit").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/pathpolicy/allowlist.h"
#include "lua/core/function.h"
#include "lua/embed/host_value.h"

namespace scripting {

// The byte limit of an HTTP response body, a file io.read returns and the
// content io.write writes (exactly this many is allowed).
inline constexpr int64_t kMaxIOBytes = 10'485'760;

class Dispatcher {
 public:
  // A null policy allows nothing; an absent logger writes to standard error.
  Dispatcher(std::optional<base::Logger> logger, std::shared_ptr<const pathpolicy::PolicyResolver> policy);
  ~Dispatcher();

  // The ten bindings, made afresh on each call: http.request, log.debug,
  // log.info, log.warning, log.error, io.read, io.write, io.exists, io.list,
  // io.delete. They keep what they need alive on their own.
  std::vector<lua::Binding> Bindings() const;

  const base::Logger& logger() const;

  // The policy check of every io function; the cleaned path on success.
  base::Result<std::string> ValidatePath(std::string_view path) const;

  // The request behind http.request. options may hold "method" (string),
  // "body" (string), "headers" (map of strings) and "timeout" (integer or
  // float seconds). The result map holds "statusCode", "body", "headers".
  base::Result<lua::HostMap> HttpRequest(const base::Context& ctx, std::string_view url,
                                         const lua::HostMap& options) const;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

// The file work of the io functions, once the path has passed the check.
base::Result<std::string> ReadFileForIO(const std::string& path);
base::Status WriteFileForIO(const std::string& path, std::string_view content);
// Names sorted by byte order, "/" appended to folders.
base::Result<std::vector<std::string>> ListDirForIO(const std::string& path);
bool FileExistsForIO(const std::string& path);
// Removes one file or one empty folder.
base::Status DeleteFileForIO(const std::string& path);

}  // namespace scripting
