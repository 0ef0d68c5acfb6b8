// The declared commands of an edge app: the checks bundle compilation makes
// on every declaration, and the pieces a run builds from one (arguments
// with their ${name} placeholders expanded, the program's environment).
// All functions are pure and may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/edgeapp/model.h"

namespace edgeapp::exec {

inline constexpr int64_t kMinTimeoutMs = 100;
inline constexpr int64_t kMaxTimeoutMs = 600'000;
inline constexpr int64_t kMaxCaptureBytes = 104'857'600;
inline constexpr int64_t kDefaultCaptureBytes = 1'048'576;

// One declaration's checks, in order; the first failure is the error
// ("exec command %q: ...").
base::Status ParseExecCommand(const ExecCommandSpec& cmd);

// Every declaration in order, then "exec command name %q is duplicated" for
// a name an earlier command already used.
base::Status ValidateExecCommands(const std::vector<ExecCommandSpec>& cmds);

// True when text as a whole is one identifier (a letter or "_", then
// letters, digits and "_"; ASCII only).
bool IsIdentifier(std::string_view text);

// Replaces every ${name} whose name is in paths by its path; fails with
// "unresolved placeholder ${name}" naming the first one that is not.
base::Result<std::string> ExpandPlaceholders(std::string_view arg, const std::map<std::string, std::string>& paths);

// The program's whole environment: the app's entries except the
// temporary-folder variables, HOME and PATH when the app sets none, and
// TMPDIR, TEMP and TMP set to the work folder.
std::vector<std::string> BuildExecEnv(const StringMap& appEnv, const std::string& workDir);

}  // namespace edgeapp::exec
