// The core libraries as lists of bindings, in the order each appends them.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lua/core/function.h"

namespace lua {

// type, tostring, tonumber, assert, error, rawequal, setmetatable,
// getmetatable, rawget, rawset, select, inspect, unpack, _VERSION.
std::vector<Binding> BasicLibrary();
// default, coalesce, pipe, assertf, typecheck.
std::vector<Binding> FunctionalLibrary();
std::vector<Binding> MathLibrary();
std::vector<Binding> Bit32Library();
std::vector<Binding> StatsLibrary();
std::vector<Binding> SetLibrary();
std::vector<Binding> TablePathLibrary();
std::vector<Binding> StringLibrary();
std::vector<Binding> TableLibrary();
std::vector<Binding> TextLibrary();

// Where print lines go: with a handler each line is handed over at once
// (the handler is shared by every execution and must be safe for concurrent
// calls); without one they are buffered in the execution under MaxBytes
// (0 means 65,536).
struct LogOptions {
  int64_t MaxBytes = 0;
  std::function<base::Status(const base::Context&, std::string_view line)> Handler;
};

// The print binding. More than one options value or a negative MaxBytes
// gives a nameless binding that carries the construction error.
Binding LogSink(std::span<const LogOptions> options = {});

// Every core library above, in one list (print excluded).
std::vector<Binding> CoreLibraries();

}  // namespace lua
