#include "internal/pathpolicy/allowlist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace pathpolicy {
namespace {

// More links than this on one path is taken as a loop, as the kernel does.
constexpr int kMaxLinks = 40;

base::Result<std::string> CheckShape(Flavour f, std::string_view path) {
  if (path.empty()) return base::Fail("path is required");
  if (path.find('\0') != std::string_view::npos) return base::Fail("path contains null byte");
  if (!IsAbsolute(f, path)) return base::Fail("path must be absolute");
  return Clean(f, path);
}

void PushElementsFront(std::deque<std::string>& queue, std::string_view path) {
  std::deque<std::string> elements;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) elements.emplace_back(path.substr(start, i - start));
  }
  queue.insert(queue.begin(), elements.begin(), elements.end());
}

void DropLastElement(std::string& path) {
  size_t slash = path.rfind('/');
  path.resize(slash == 0 ? 1 : slash);
}

void AppendElement(std::string& path, std::string_view element) {
  if (path.size() > 1) path += '/';
  path.append(element);
}

}  // namespace

base::Result<std::string> ResolveExistingPrefix(std::string_view absolute_path) {
  std::deque<std::string> queue;
  PushElementsFront(queue, Clean(Flavour::kNative, absolute_path));
  std::string resolved = "/";
  bool missing = false;  // from here on nothing exists, so nothing is a link
  int links = 0;
  while (!queue.empty()) {
    std::string element = std::move(queue.front());
    queue.pop_front();
    if (element == ".") continue;
    if (element == "..") {
      // resolved holds no links, so its lexical parent is its real parent.
      DropLastElement(resolved);
      continue;
    }
    std::string candidate = resolved;
    AppendElement(candidate, element);
    if (missing) {
      resolved = std::move(candidate);
      continue;
    }
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
      // Absent, or not reachable (a file used as a folder, a name too long,
      // no search right): what follows cannot be a link we could follow.
      missing = true;
      resolved = std::move(candidate);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(candidate);
      continue;
    }
    if (++links > kMaxLinks) return base::Fail("too many levels of symbolic links");
    std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096, '\0');
    ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0) return base::Failf("readlink {}: {}", candidate, std::strerror(errno));
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') resolved = "/";
    PushElementsFront(queue, target);
  }
  return resolved;
}

base::Result<std::string> CheckLexical(Flavour f, std::string_view path, std::span<const std::string> allowed) {
  auto cleaned = CheckShape(f, path);
  if (!cleaned) return cleaned;
  for (const std::string& entry : allowed) {
    if (!IsAbsolute(f, entry)) continue;
    if (Within(f, Clean(f, entry), *cleaned)) return cleaned;
  }
  return base::Failf("path not in policy allowlist: {}", *cleaned);
}

base::Result<std::string> CheckPath(std::string_view path, std::span<const std::string> allowed) {
  auto cleaned = CheckLexical(Flavour::kNative, path, allowed);
  if (!cleaned) return cleaned;
  auto refused = [&] { return base::Failf("path not in policy allowlist: {}", *cleaned); };
  auto resolved = ResolveExistingPrefix(*cleaned);
  if (!resolved) return refused();
  // The lexical check passed; the real location must lie inside an allowed
  // folder too (not necessarily the same one: both are allowed).
  for (const std::string& entry : allowed) {
    if (!IsAbsolute(Flavour::kNative, entry) || entry.find('\0') != std::string::npos) continue;
    auto real_entry = ResolveExistingPrefix(entry);
    if (real_entry && Within(Flavour::kNative, *real_entry, *resolved)) return cleaned;
  }
  return refused();
}

base::Result<std::string> CheckPath(std::string_view path, const PolicyResolver* policy) {
  std::vector<std::string> allowed;
  if (policy != nullptr) allowed = policy->AllowedIOPaths();
  return CheckPath(path, allowed);
}

}  // namespace pathpolicy
