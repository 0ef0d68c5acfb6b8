// An edge app's log threshold: which of its log lines reach the platform.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace edgeapp {

// "debug", "info", "warning", "error" or "off".
using LogLevel = std::string;

// Empty is "info"; the word is matched in any letter case and "warn" means
// "warning"; anything else fails with "unknown log level %q (want debug,
// info, warning, error, or off)" quoting the word as given.
base::Result<LogLevel> ParseLogLevel(std::string_view text);

// 10, 20, 30, 40 for the four levels; 99 for any other word, "off" included.
int LevelPriority(std::string_view level);

// Whether a line at level passes threshold: never with "off", else when
// the line's priority is at least the threshold's.
bool Forwards(std::string_view threshold, std::string_view level);

}  // namespace edgeapp
