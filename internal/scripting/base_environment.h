// The Pool's shared, pre-validated bindings and the environment built from
// them; what every run's environment starts from. Immutable once made, read
// by any number of engines at once. Private to internal/scripting.
#pragma once

#include <span>
#include <vector>

#include "base/error.h"
#include "lua/embed/environment.h"

namespace scripting {

class BaseEnvironment {
 public:
  static base::Result<std::shared_ptr<const BaseEnvironment>> Make(std::vector<lua::Binding> bindings);

  const lua::EnvironmentPtr& environment() const { return env_; }
  // The environment of the base followed by extra, in order; fails with the
  // error a build of the whole list would give.
  base::Result<lua::EnvironmentPtr> With(std::span<const lua::Binding> extra) const;

 private:
  std::vector<lua::Binding> bindings_;
  lua::EnvironmentPtr env_;
};

}  // namespace scripting
