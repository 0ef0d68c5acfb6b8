/*
 * Checks command specifications and prepares what a command is run with: its arguments, with
 * ${name} replaced by paths, and its environment. ValidateExecCommands applies ParseExecCommand to
 * each specification and adds the check for repeated names. PlaceholderAt defines the placeholder
 * syntax for both checking and expansion, so the two agree on what counts as one. The functions
 * share no state and start no process.
 */
#include "internal/edgeapp/exec/commands.h"

#include <set>

#include "base/text.h"
#include "internal/pathpolicy/lexical.h"

namespace edgeapp::exec {

namespace {

bool IdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IdentChar(char c) { return IdentStart(c) || (c >= '0' && c <= '9'); }

// The length of the placeholder starting at text[0] ("${" ident "}"), or 0.
size_t PlaceholderAt(std::string_view text) {
  // The shortest placeholder is 4 characters, such as "${a}"; the size test also keeps text[2] in
  // range.
  if (!text.starts_with("${") || text.size() < 4 || !IdentStart(text[2])) return 0;
  size_t i = 3;
  while (i < text.size() && IdentChar(text[i])) ++i;
  // The length includes the closing brace: "${src}" gives 6. A missing brace or a foreign
  // character, as in "${a-b}", gives 0.
  return i < text.size() && text[i] == '}' ? i + 1 : 0;
}

// Loaders of the dynamic linker that would run code of the environment's
// choosing before the program's own. LD_AUDIT belongs with the two that
// the platform's list names: it loads libraries just the same.
bool DeniedEnvKey(std::string_view k) {
  return k == "LD_PRELOAD" || k == "LD_LIBRARY_PATH" || k == "LD_AUDIT" || k == "DYLD_INSERT_LIBRARIES" ||
         k == "DYLD_LIBRARY_PATH";
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool TempVar(std::string_view k) {
  return SameIgnoringCase(k, "TMPDIR") || SameIgnoringCase(k, "TEMP") || SameIgnoringCase(k, "TMP");
}

// Tested against the command's path only, not its arguments. A space is not in the list.
constexpr std::string_view kSuspect = "\t;|&<>$`\"'";

}  // namespace

bool IsIdentifier(std::string_view text) {
  if (text.empty() || !IdentStart(text[0])) return false;
  for (char c : text) {
    if (!IdentChar(c)) return false;
  }
  return true;
}

// Stops at the first violation. The name is checked first because every later message quotes it.
base::Status ParseExecCommand(const ExecCommandSpec& c) {
  using pathpolicy::Flavour;
  if (c.Name.empty()) return base::Fail("exec command: name is required");
  const std::string q = base::Quote(c.Name);
  if (c.Path.empty()) return base::Failf("exec command {}: path is required", q);
  if (!pathpolicy::IsAbsolute(Flavour::kNative, c.Path)) {
    return base::Failf("exec command {}: path must be absolute (got {})", q, base::Quote(c.Path));
  }
  // The path must already equal its cleaned form; it is refused rather than rewritten.
  if (pathpolicy::Clean(Flavour::kNative, c.Path) != c.Path) {
    return base::Failf("exec command {}: path must be clean (got {})", q, base::Quote(c.Path));
  }
  if (c.Path.find_first_of(kSuspect) != std::string::npos) {
    return base::Failf("exec command {}: path contains suspect characters ({})", q, base::Quote(c.Path));
  }
  if (c.TimeoutMs < kMinTimeoutMs || c.TimeoutMs > kMaxTimeoutMs) {
    return base::Failf("exec command {}: timeoutMs must be {}..{} (got {})", q, kMinTimeoutMs, kMaxTimeoutMs,
                       c.TimeoutMs);
  }
  if (c.MaxStdoutBytes < 0 || c.MaxStdoutBytes > kMaxCaptureBytes) {
    return base::Failf("exec command {}: maxStdoutBytes must be 0..{} (got {})", q, kMaxCaptureBytes, c.MaxStdoutBytes);
  }
  if (c.MaxStderrBytes < 0 || c.MaxStderrBytes > kMaxCaptureBytes) {
    return base::Failf("exec command {}: maxStderrBytes must be 0..{} (got {})", q, kMaxCaptureBytes, c.MaxStderrBytes);
  }
  for (const auto& [k, v] : c.Env) {
    if (DeniedEnvKey(k)) return base::Failf("exec command {}: env var {} is not allowed", q, base::Quote(k));
    if (k.empty()) return base::Failf("exec command {}: env contains empty key", q);
  }
  for (size_t i = 0; i < c.Args.size(); ++i) {
    const std::string& a = c.Args[i];
    // A NUL would end the argument early wherever it is handled as a C string.
    if (a.find('\0') != std::string::npos) return base::Failf("exec command {}: arg {} contains null byte", q, i);
    // Each "${" must open a well-formed placeholder; a lone "$" is fine. In "${in}.txt" the length
    // is 5, so the search goes on at ".txt".
    for (size_t at = a.find("${"); at != std::string::npos; at = a.find("${", at)) {
      const size_t len = PlaceholderAt(std::string_view(a).substr(at));
      if (len == 0) {
        return base::Failf("exec command {}: arg {} has malformed placeholder near {}", q, i,
                           base::Quote(a.substr(at)));
      }
      at += len;
    }
  }
  for (const auto& o : c.Outputs) {
    if (o.empty()) return base::Failf("exec command {}: output name must not be empty", q);
    if (!IsIdentifier(o)) return base::Failf("exec command {}: output name {} is not a valid identifier", q, base::Quote(o));
  }
  return {};
}

base::Status ValidateExecCommands(const std::vector<ExecCommandSpec>& cmds) {
  std::set<std::string, std::less<>> seen;
  for (const auto& c : cmds) {
    if (auto st = ParseExecCommand(c); !st) return st;
    // Names are compared exactly, so two that differ in case are both accepted.
    if (!seen.insert(c.Name).second) return base::Failf("exec command name {} is duplicated", base::Quote(c.Name));
  }
  return {};
}

// Makes one pass from left to right. Inserted paths are not searched again, so a path containing
// "${x}" stays literal. In "--in=${src}" the placeholder is found at 5 with length 6, the name is
// the 3 characters from 7, and i moves on to 11.
base::Result<std::string> ExpandPlaceholders(std::string_view arg, const std::map<std::string, std::string>& paths) {
  std::string out;
  out.reserve(arg.size());
  std::optional<std::string> unresolved;
  size_t i = 0;
  while (i < arg.size()) {
    const size_t at = arg.find("${", i);
    if (at == std::string_view::npos) break;
    const size_t len = PlaceholderAt(arg.substr(at));
    if (len == 0) {
      // Text that only looks like a placeholder is kept: the "$" is copied and the scan resumes
      // right behind it.
      out.append(arg.substr(i, at + 1 - i));
      i = at + 1;
      continue;
    }
    out.append(arg.substr(i, at - i));
    const std::string name(arg.substr(at + 2, len - 3));
    if (auto it = paths.find(name); it != paths.end()) {
      out.append(it->second);
    } else {
      // Only the first unknown name is remembered for the error; with one present, the expanded
      // text is discarded.
      if (!unresolved) unresolved = name;
      out.append(arg.substr(at, len));
    }
    i = at + len;
  }
  out.append(arg.substr(std::min(i, arg.size())));
  if (unresolved) return base::Failf("unresolved placeholder ${{{}}}", *unresolved);
  return out;
}

// Builds the complete list from appEnv and the defaults here; nothing is copied from the current
// process. The app's temp variables are dropped in any letter case, because all three are set to
// workDir at the end.
std::vector<std::string> BuildExecEnv(const StringMap& appEnv, const std::string& workDir) {
  std::vector<std::string> env;
  bool home = false, path = false;
  for (const auto& [k, v] : appEnv) {
    if (TempVar(k)) continue;
    env.push_back(k + "=" + v);
    if (SameIgnoringCase(k, "HOME")) home = true;
    if (SameIgnoringCase(k, "PATH")) path = true;
  }
  if (!home) env.push_back("HOME=" + workDir);
  // The platform's default search path is a Windows one; on this build the
  // standard system folders take its place.
  if (!path) env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  for (const char* t : {"TMPDIR", "TEMP", "TMP"}) env.push_back(std::string(t) + "=" + workDir);
  return env;
}

}  // namespace edgeapp::exec
