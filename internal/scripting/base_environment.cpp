/*
 * Checks a list of bindings by building an environment from it, then keeps both for later runs to
 * extend.
 */
#include "internal/scripting/base_environment.h"

namespace scripting {

base::Result<std::shared_ptr<const BaseEnvironment>> BaseEnvironment::Make(std::vector<lua::Binding> bindings) {
  auto env = lua::NewEnvironment(bindings);
  if (!env) return std::unexpected(env.error());
  auto base = std::make_shared<BaseEnvironment>();
  // Moved only now, because the build above still needed the list.
  base->bindings_ = std::move(bindings);
  base->env_ = std::move(*env);
  return std::shared_ptr<const BaseEnvironment>(std::move(base));
}

base::Result<lua::EnvironmentPtr> BaseEnvironment::With(std::span<const lua::Binding> extra) const {
  // With nothing to add, the shared environment is returned without a rebuild.
  if (extra.empty()) return env_;
  std::vector<lua::Binding> all;
  all.reserve(bindings_.size() + extra.size());
  all.insert(all.end(), bindings_.begin(), bindings_.end());
  all.insert(all.end(), extra.begin(), extra.end());
  return lua::NewEnvironment(all);
}

}  // namespace scripting
