/*
 * Builds lists of script bindings. The functions for single libraries forward to that library's
 * constructor, and the sets are lists of those functions that join calls in turn. All is made from
 * Standard and Extras, so a library added to either list reaches it without another edit.
 */
#include "lua/library/library.h"

#include <initializer_list>

#include "lua/datalib/datalib.h"
#include "lua/stdlib/library.h"

namespace lua::library {
namespace {

// Appends every list whole, in argument order: nothing is merged, sorted or
// de-duplicated.
std::vector<Binding> join(std::initializer_list<std::vector<Binding> (*)()> constructors) {
  std::vector<Binding> out;
  for (auto make : constructors) {
    // The list returned by make() lives until the loop ends and belongs to nobody else, so its
    // bindings can be moved out.
    for (Binding& b : make()) out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

std::vector<Binding> Basic() { return BasicLibrary(); }
std::vector<Binding> Math() { return MathLibrary(); }
std::vector<Binding> String() { return StringLibrary(); }
std::vector<Binding> Table() { return TableLibrary(); }
std::vector<Binding> Set() { return SetLibrary(); }
std::vector<Binding> Functional() { return FunctionalLibrary(); }
std::vector<Binding> Time() { return TimeLibrary(); }
std::vector<Binding> UUID() { return UUIDLibrary(); }
std::vector<Binding> JSON() { return JSONLibrary(); }
std::vector<Binding> Base64() { return Base64Library(); }
std::vector<Binding> Hex() { return HexLibrary(); }
std::vector<Binding> URL() { return URLLibrary(); }
std::vector<Binding> CSV() { return CSVLibrary(); }
std::vector<Binding> Decimal() { return DecimalLibrary(); }
std::vector<Binding> Stats() { return StatsLibrary(); }
std::vector<Binding> Template() { return TemplateLibrary(); }
std::vector<Binding> Bit32() { return Bit32Library(); }
std::vector<Binding> Hash() { return HashLibrary(); }
std::vector<Binding> TablePath() { return TablePathLibrary(); }
std::vector<Binding> Validate() { return ValidateLibrary(); }
std::vector<Binding> Text() { return TextLibrary(); }

// The functions are passed uncalled and must take no arguments to fit join. Their order here is
// the order of the bindings in the result.
std::vector<Binding> Standard() { return join({Basic, Math, String, Table, Set, Functional, Time, UUID}); }

std::vector<Binding> Extras() {
  return join({JSON, Base64, Hex, URL, CSV, Decimal, Stats, Template, Bit32, Hash, TablePath, Validate, Text});
}

std::vector<Binding> All() { return join({Standard, Extras}); }

}  // namespace lua::library
