/*
 * Reads a file's bytes into a string through its stream buffer.
 */
#include "base/file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace base {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream text;
  // An empty file sets failbit on text, not on in, and so yields an empty string.
  text << in.rdbuf();
  if (in.bad()) return Failf("read {}: {}", path, std::strerror(errno));
  return text.str();
}

}  // namespace base
