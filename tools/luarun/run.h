// The run mode of luarun: execute a script file and print what it returns.
#pragma once

namespace luarun {

// argv holds the options and the file (luarun's own name excluded).
// Returns the process exit code.
int Run(int argc, char** argv);

}  // namespace luarun
