// The path texts of the tpath module: "a.b[2].c" as the keys "a", "b", 2
// and "c". Walking the tables is the binding's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lua/lib/failure.h"

namespace lua::lib {

struct TablePathKey {
  bool is_index = false;
  int64_t index = 0;      // for an index segment "[n]"
  std::string_view name;  // for a name segment, a view into the path
};

// Parses the whole path, one unit per byte; any break of the grammar fails
// with invalidArgument "invalid table path".
base::Result<std::vector<TablePathKey>> TablePathParse(std::string_view path, Meter* meter = nullptr);

}  // namespace lua::lib
