// The entry of controller: flags, one-shot commands, or the foreground run.
#pragma once

#include <string>
#include <vector>

namespace trellanapp {

// Exit codes: 0 success, 1 a configuration or run-time failure, 2 a usage error.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// args are the process arguments after the program name; returns the exit code.
int Main(const std::vector<std::string>& args);

}  // namespace trellanapp
