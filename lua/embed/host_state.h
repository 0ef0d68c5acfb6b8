// The embedding layer's per-execution state, kept in Execution::hostState.
#pragma once

#include <memory>
#include <vector>

#include "lua/embed/callback.h"
#include "lua/embed/host_call.h"
#include "lua/embed/resources.h"

namespace lua {

struct EmbedState : Execution::HostState {
  EmbedState();
  // Unique for the life of the process, unlike the execution's address.
  const uint64_t id;
  std::shared_ptr<CallbackScope> current;  // innermost open scope
  // Scopes that handed out functions; cleared when the state is released.
  std::vector<std::weak_ptr<CallbackScope>> scopesWithRoots;
  struct ImportedResource {
    std::shared_ptr<Resource> resource;
    Value table;
  };
  std::vector<ImportedResource> resources;  // in import order
  bool resourcesClosed = false;
  int64_t resourceImportDepth = 0;

  ~EmbedState() override;
  void Release();
};

// The state of this execution, made on first need (installs the collector's
// roots hook).
EmbedState& StateOf(Execution& ex);
// nullptr when none was made yet.
EmbedState* FindState(Execution& ex);

}  // namespace lua
