#include "internal/pathpolicy/lexical.h"

#include <vector>

namespace pathpolicy {
namespace {

bool IsSeparator(Flavour f, char c) { return c == '/' || (f == Flavour::kWindows && c == '\\'); }

char Separator(Flavour f) { return f == Flavour::kWindows ? '\\' : '/'; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the Windows volume name at the start of path: "C:" (2), or a UNC
// "\\host\share" up to the separator after the share; 0 when there is none.
size_t VolumeLength(Flavour f, std::string_view path) {
  if (f != Flavour::kWindows) return 0;
  if (path.size() >= 2 && path[1] == ':' && IsLetter(path[0])) return 2;
  if (path.size() < 5 || !IsSeparator(f, path[0]) || !IsSeparator(f, path[1]) || IsSeparator(f, path[2])) return 0;
  size_t host_end = 3;
  while (host_end < path.size() && !IsSeparator(f, path[host_end])) ++host_end;
  if (host_end + 1 >= path.size() || IsSeparator(f, path[host_end + 1])) return 0;
  size_t share_end = host_end + 1;
  while (share_end < path.size() && !IsSeparator(f, path[share_end])) ++share_end;
  return share_end;
}

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Windows compares names ignoring letter case. Only ASCII letters are
// folded: the platform's paths name folders such as C:\data, and a
// non-ASCII letter that differs in case is refused rather than guessed at.
bool SameName(Flavour f, std::string_view a, std::string_view b) {
  if (f != Flavour::kWindows) return a == b;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

struct Parsed {
  std::string volume;  // with "/" turned into "\" for a UNC name
  bool rooted = false;
  std::vector<std::string_view> elements;  // cleaned; views into the input
};

Parsed Parse(Flavour f, std::string_view path) {
  Parsed p;
  size_t vol = VolumeLength(f, path);
  p.volume.assign(path.substr(0, vol));
  for (char& c : p.volume) {
    if (IsSeparator(f, c)) c = Separator(f);
  }
  std::string_view rest = path.substr(vol);
  p.rooted = !rest.empty() && IsSeparator(f, rest[0]);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSeparator(f, rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !IsSeparator(f, rest[i])) ++i;
    std::string_view elem = rest.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!p.elements.empty() && p.elements.back() != "..") {
        p.elements.pop_back();
      } else if (!p.rooted) {
        p.elements.push_back(elem);  // a relative path keeps its leading ".."
      }
      continue;
    }
    p.elements.push_back(elem);
  }
  return p;
}

std::string Join(Flavour f, const std::vector<std::string_view>& elements, size_t from) {
  std::string out;
  for (size_t i = from; i < elements.size(); ++i) {
    if (!out.empty()) out += Separator(f);
    out.append(elements[i]);
  }
  return out;
}

}  // namespace

bool IsAbsolute(Flavour f, std::string_view path) {
  if (f == Flavour::kNative) return !path.empty() && path[0] == '/';
  size_t vol = VolumeLength(f, path);
  if (vol == 0) return false;
  if (vol > 2) return true;  // UNC
  return path.size() > 2 && IsSeparator(f, path[2]);
}

std::string Clean(Flavour f, std::string_view path) {
  Parsed p = Parse(f, path);
  std::string out = p.volume;
  if (p.rooted) out += Separator(f);
  out += Join(f, p.elements, 0);
  if (!p.rooted && p.elements.empty()) out += '.';
  return out;
}

std::optional<std::string> Rel(Flavour f, std::string_view base, std::string_view target) {
  Parsed b = Parse(f, base);
  Parsed t = Parse(f, target);
  // A UNC share is rooted even when written without a trailing separator.
  if (b.volume.size() > 2) b.rooted = true;
  if (t.volume.size() > 2) t.rooted = true;
  if (b.rooted != t.rooted || !SameName(f, b.volume, t.volume)) return std::nullopt;
  size_t common = 0;
  while (common < b.elements.size() && common < t.elements.size() &&
         SameName(f, b.elements[common], t.elements[common])) {
    ++common;
  }
  // A relative base that climbs where the target does not cannot be undone.
  if (common < b.elements.size() && b.elements[common] == "..") return std::nullopt;
  std::string out;
  for (size_t i = common; i < b.elements.size(); ++i) {
    if (!out.empty()) out += Separator(f);
    out += "..";
  }
  std::string down = Join(f, t.elements, common);
  if (!down.empty()) {
    if (!out.empty()) out += Separator(f);
    out += down;
  }
  if (out.empty()) out = ".";
  return out;
}

bool Within(Flavour f, std::string_view base, std::string_view target) {
  std::optional<std::string> rel = Rel(f, base, target);
  if (!rel) return false;
  if (*rel == "..") return false;
  return !(rel->size() > 2 && rel->starts_with("..") && IsSeparator(f, (*rel)[2]));
}

}  // namespace pathpolicy
