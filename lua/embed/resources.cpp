#include "lua/embed/resources.h"

#include "lua/embed/host_state.h"

namespace lua {

base::Result<Value> ImportResource(Execution& ex, const std::shared_ptr<Resource>& r) {
  if (EmbedState* st = FindState(ex)) {
    for (const auto& imported : st->resources) {
      if (imported.resource == r) return imported.table;
    }
  }
  // Projecting a resource into a table needs its class; none is
  // registered in this build, so the value cannot cross.
  return std::unexpected(ex.Failure(kind::InvalidReturn, "unsupported host value"));
}

std::shared_ptr<Resource> ResourceOfTable(Execution& ex, const Table* t) {
  EmbedState* st = FindState(ex);
  if (!st) return nullptr;
  for (const auto& imported : st->resources) {
    if (imported.table.AsTable() == t) return imported.resource;
  }
  return nullptr;
}

}  // namespace lua
