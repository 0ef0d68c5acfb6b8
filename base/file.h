// Whole-file reads shared by the modules that load small files (PEM
// material, bundles, env files are read line by line elsewhere).
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// The file's bytes; failures read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
