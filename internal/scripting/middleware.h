// Request middleware scripts: a route table from path pattern to script,
// and the run of the best-matching route's script for one request. The
// script sees the request as the globals method, path, body, headers and
// query, and leaves its decision in the global table `middleware`.
//
// Thread rules: Update and Execute may be called from any threads at once.
// Update holds the write lock while it replaces and compiles the table;
// Execute holds the read lock only to match and fetch, and runs the script
// on an engine of its own without it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/scripting/middleware_result.h"
#include "internal/scripting/pool.h"

namespace scripting {

class MiddlewareManager {
 public:
  MiddlewareManager(std::shared_ptr<Pool> pool, base::Logger log);

  // Replaces the whole table and compiles every script (a compile error is
  // kept for the requests that match its route).
  void Update(const std::map<std::string, std::string>& routes);

  // nullopt and no error when no route matches (no engine is taken then).
  base::Result<std::optional<MiddlewareResult>> Execute(const base::Context& ctx, const std::string& method,
                                                        const std::string& path, const StringMap& headers,
                                                        const StringMap& query, const std::string& body);

 private:
  // The source of the route for path; call under mu_.
  std::optional<std::string> matchRoute(std::string_view path) const;

  std::shared_ptr<Pool> pool_;
  base::Logger log_;
  mutable std::shared_mutex mu_;
  // All three are guarded by mu_ and replaced whole by Update.
  std::map<std::string, std::string, std::less<>> routes_;  // pattern -> source
  std::map<std::string, lua::ProgramPtr> programs_;          // source -> program (null when it failed)
  std::map<std::string, std::optional<base::Error>> errors_;  // source -> compile error
};

// "/a/**" matches /a and everything under it; a pattern with "/*" matches
// part by part ("*" any one part); anything else is a byte prefix.
bool MatchMiddlewarePath(std::string_view pattern, std::string_view path);

// The six globals of a run: method, path, body, headers, query, middleware
// ({action = "pass"}).
std::vector<lua::Binding> MiddlewareGlobals(const std::string& method, const std::string& path,
                                            const StringMap& headers, const StringMap& query,
                                            const std::string& body);

// What the script left in `middleware`; anything but a table passes.
MiddlewareResult ExtractMiddlewareResult(const DynamicValue& v);
// A table's values as texts (%v forms); absent unless v is a table.
std::optional<StringMap> ExtractStringMap(const DynamicValue& v);
// The default text form of a value: integers in decimal, floats shortest
// (exponent form below 1e-4 and from 1e6), lists "[a b]", maps "map[k:v]".
std::string ValueText(const DynamicValue& v);

}  // namespace scripting
