// The case harness of the library tests: a snippet run with the core
// libraries (and print buffering), optional limits, and the expected values
// or the expected failure.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua/core/test_support.h"
#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"

namespace lua::testing {

struct Case {
  std::string source;
  // "v1, v2" as Show prints values (strings quoted, floats in number text),
  // or "kind: message" for a failure.
  std::string expect;
  // For failures: whether pcall catches it (checked by rerunning the
  // snippet inside pcall).
  bool catchable = true;
  Limits limits = DefaultLimits();
};

inline std::shared_ptr<const Environment> CoreEnvironment(std::vector<Binding> extra = {}) {
  std::vector<Binding> all = CoreLibraries();
  all.push_back(LogSink());
  for (Binding& b : extra) all.push_back(std::move(b));
  auto env = LibraryEnvironment(all);
  EXPECT_TRUE(env.has_value()) << (env ? "" : env.error().Text());
  return env ? *env : nullptr;
}

inline void RunCases(const std::vector<Case>& cases, std::shared_ptr<const Environment> env = CoreEnvironment()) {
  for (const Case& c : cases) {
    Outcome o = RunScript(c.source, c.limits, env);
    EXPECT_EQ(Show(o), c.expect) << c.source;
    if (o.ok || o.kind == "compile") continue;
    // Wrapped in a function so that the snippet's return statements stay
    // legal; a catchable failure turns into false and the message.
    std::string wrapped = "local ok, e = pcall(function() " + c.source + "\nend) return ok";
    Outcome p = RunScript(wrapped, c.limits, env);
    if (c.catchable) {
      EXPECT_EQ(Show(p), "false") << "pcall of " << c.source;
    } else {
      EXPECT_EQ(Show(p), c.expect) << "pcall of " << c.source;
    }
  }
}

}  // namespace lua::testing
