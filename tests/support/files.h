// Files as tests read them back.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// The whole file, bytes as they are; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace testsupport
