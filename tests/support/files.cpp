/*
 * Copies a file's bytes into a string; a failed open leaves nothing to iterate, hence the empty
 * result.
 */
#include "tests/support/files.h"

#include <fstream>
#include <iterator>

namespace testsupport {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace testsupport
