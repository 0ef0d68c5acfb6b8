// The script library sets: the one place where the core and the data
// libraries are put together. Every call builds its bindings anew; nothing
// is cached or shared between calls. None of the sets holds print, a clock
// (time.now) or a UUID generator, so scripts under them see neither the
// current time nor random numbers except through values the host passes in.
#pragma once

#include <vector>

#include "lua/core/function.h"

namespace lua::library {

// One function per library.
std::vector<Binding> Basic();
std::vector<Binding> Math();
std::vector<Binding> String();
std::vector<Binding> Table();
std::vector<Binding> Set();
std::vector<Binding> Functional();
std::vector<Binding> Time();  // without time.now
std::vector<Binding> UUID();  // without uuid.v4 and uuid.v7
std::vector<Binding> JSON();
std::vector<Binding> Base64();
std::vector<Binding> Hex();
std::vector<Binding> URL();
std::vector<Binding> CSV();
std::vector<Binding> Decimal();
std::vector<Binding> Stats();
std::vector<Binding> Template();
std::vector<Binding> Bit32();
std::vector<Binding> Hash();
std::vector<Binding> TablePath();
std::vector<Binding> Validate();
std::vector<Binding> Text();

// Basic, Math, String, Table, Set, Functional, Time, UUID.
std::vector<Binding> Standard();
// JSON, Base64, Hex, URL, CSV, Decimal, Stats, Template, Bit32, Hash,
// TablePath, Validate, Text.
std::vector<Binding> Extras();
// Standard followed by Extras.
std::vector<Binding> All();

}  // namespace lua::library
