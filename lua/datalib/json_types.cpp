// The named types of the json module's tagged tables. Each is a record
// without fields: the tag, not the contents, is what the type stands for.
#include "lua/datalib/datalib.h"
#include "lua/embed/contract.h"
#include "lua/embed/descriptor.h"

namespace lua {

std::vector<Binding> JSONNamedTypes() {
  std::vector<Binding> out;
  for (const char* name : {"JSONNull", "JSONArray", "JSONObject"}) out.push_back(RawNamedType(name, types::Record({})));
  return out;
}

}  // namespace lua
