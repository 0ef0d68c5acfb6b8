#pragma once

#include <cstdio>

namespace trellanapp {

// Writes the help text of the program.
void PrintHelp(std::FILE* out = stdout);

}  // namespace trellanapp
