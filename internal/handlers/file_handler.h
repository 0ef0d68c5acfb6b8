// The file call: the platform reads, writes, checks, lists and deletes files
// on the gateway, inside the folders its pushed policy allows. Reads of more
// than 1 MiB go out of band through the transfer service when its base URL
// is set; a write may name a transfer whose bytes are fetched from there.
// Files and transfers are limited to 100,000,000 bytes.
//
// Every path goes through the resolving allow-list check; the operation
// then acts on the verified location, walked again without following links,
// and a write lands whole or not at all (a temporary file renamed into
// place).
//
// Thread rules: the handler keeps no state between calls and may run on any
// number of call tasks at once; the allowed folders are read afresh on
// every call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "internal/handlers/dispatcher.h"

namespace handlers {

inline constexpr int64_t kMaxInlineReadBytes = 1024 * 1024;

using AllowedFoldersFunc = std::function<std::vector<std::string>()>;

FileHandler NewFileHandler(AllowedFoldersFunc allowed, std::string transfer_base_url, base::Logger log);

// The policy check alone: "path is required", "path contains null byte",
// "path must be absolute: <path>", "path <path> is not within allowed
// directories".
base::Status ValidatePath(const std::string& path, const std::vector<std::string>& allowed);

// True when name matches pattern as a whole: "*" any run of bytes, "?" one
// byte, every other byte itself.
bool MatchPattern(std::string_view pattern, std::string_view name);

}  // namespace handlers
