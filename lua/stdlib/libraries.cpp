/*
 * Joins the bindings of ten core libraries into one new list, library by library; print is left
 * out, so a caller that wants it adds LogSink.
 */
#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"

namespace lua {

std::vector<Binding> CoreLibraries() {
  std::vector<Binding> out;
  frame::Append(out, BasicLibrary());
  frame::Append(out, MathLibrary());
  frame::Append(out, StringLibrary());
  frame::Append(out, TableLibrary());
  frame::Append(out, SetLibrary());
  frame::Append(out, FunctionalLibrary());
  frame::Append(out, StatsLibrary());
  frame::Append(out, Bit32Library());
  frame::Append(out, TablePathLibrary());
  frame::Append(out, TextLibrary());
  return out;
}

}  // namespace lua
