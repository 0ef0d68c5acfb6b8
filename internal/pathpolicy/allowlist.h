// The allow-list check of every file access on behalf of the platform or a
// script: a path is usable only inside one of the folders the policy allows.
//
// CheckLexical applies the rules to the text alone (either flavour, used for
// the platform's Windows examples and as the first half of CheckPath).
// CheckPath is what file operations call on this build: the native lexical
// check, then the same check on the path with its links resolved, so that a
// link inside an allowed folder (the final element included) cannot lead
// outside it. The allowed folders are resolved the same way, so an allowed
// folder that is itself reached through a link still works.
//
// Errors, by text (callers hand them to scripts and the platform verbatim):
//   "path is required", "path contains null byte", "path must be absolute",
//   "path not in policy allowlist: <cleaned path>".
// The check reads the file system but never changes it. A link changed
// between the check and the use is not caught: whoever can do that can
// already write inside the allowed folder.
//
// All functions are safe to call from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/pathpolicy/lexical.h"

namespace pathpolicy {

// The source of the allowed folders, read afresh on every check so that a
// pushed policy takes effect for the next call. Implementations must be safe
// to call from any thread and return a list the caller may keep.
class PolicyResolver {
 public:
  virtual ~PolicyResolver() = default;
  virtual std::vector<std::string> AllowedIOPaths() const = 0;
};

// The cleaned path when it lies inside one of allowed (entries that are not
// absolute are skipped; an empty list allows nothing).
base::Result<std::string> CheckLexical(Flavour f, std::string_view path, std::span<const std::string> allowed);

// CheckLexical (native) plus the resolved check; returns the cleaned path,
// which the caller then opens.
base::Result<std::string> CheckPath(std::string_view path, std::span<const std::string> allowed);
// The same with the folders of policy (none allowed when policy is null).
base::Result<std::string> CheckPath(std::string_view path, const PolicyResolver* policy);

// The cleaned absolute path with every link on it resolved, the final
// element included; elements from the first one that does not exist on are
// appended lexically. Fails on a link loop or an unreadable link.
base::Result<std::string> ResolveExistingPrefix(std::string_view absolute_path);

}  // namespace pathpolicy
