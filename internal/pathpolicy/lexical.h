// Lexical path rules in two flavours: the Windows rules the platform's paths
// follow (volume names, "\" or "/" separators, letters compared ignoring case)
// and the native rules of this build (POSIX: "/" only, case-sensitive).
//
// Nothing here touches the file system: links are not resolved (the
// resolving check lives in allowlist.h). All functions are pure and may be
// called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pathpolicy {

enum class Flavour { kWindows, kNative };

// Windows: a drive letter followed by a separator ("C:\x"), or a UNC path
// ("\\server\share\x"). Native: a leading "/".
bool IsAbsolute(Flavour f, std::string_view path);

// Joins repeated separators, drops "." elements, lets ".." remove the element
// before it (at the root it is dropped), and writes the flavour's separator
// ("\" on Windows). The volume name of a Windows path is kept as written.
// An empty path cleans to ".".
std::string Clean(Flavour f, std::string_view path);

// The relative path from base to target, both cleaned first and compared
// element by element (ignoring letter case on Windows, volume names
// included). nullopt when there is none: the volumes differ, or one is
// absolute and the other not.
std::optional<std::string> Rel(Flavour f, std::string_view base, std::string_view target);

// True when target is base itself or lies below it: Rel exists and is
// neither ".." nor starts with ".." and a separator ("..x" is below).
bool Within(Flavour f, std::string_view base, std::string_view target);

}  // namespace pathpolicy
