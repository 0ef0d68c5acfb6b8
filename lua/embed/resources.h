// Host resources: host objects that scripts see as tables.
#pragma once

#include <memory>

#include "lua/core/execution.h"

namespace lua {

// A host object handed to scripts; the host derives its own kinds.
class Resource {
 public:
  virtual ~Resource() = default;
};

// The script table of a resource in this execution.
base::Result<Value> ImportResource(Execution& ex, const std::shared_ptr<Resource>& r);
// The resource whose table t is in this execution, or nullptr.
std::shared_ptr<Resource> ResourceOfTable(Execution& ex, const Table* t);

}  // namespace lua
