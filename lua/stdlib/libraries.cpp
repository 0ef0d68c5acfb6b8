#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"

namespace lua {

std::vector<Binding> CoreLibraries() {
  std::vector<Binding> out;
  frame::Append(out, BasicLibrary());
  frame::Append(out, MathLibrary());
  return out;
}

}  // namespace lua
