// The handler of every request under "/apps/": "/apps/<app>/<path>" is
// matched against the app's routes, authenticated, and runs the route's
// handler under the route's time-out; the handler's value becomes the
// response.
//
// Thread rules: Serve runs on the HTTP server's thread of each request, any
// number at once; the handler holds nothing but the Manager and the logger.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "internal/edgeapp/manager.h"
#include "internal/httpserver/http_types.h"
#include "lua/embed/host_value.h"

namespace edgeapp {

class HTTPRouteHandler {
 public:
  // mgr may be null: every request then answers 503.
  HTTPRouteHandler(std::shared_ptr<Manager> mgr, base::Logger logger);

  httpserver::Response Serve(const httpserver::Request& req) const;
  // For Server::RegisterEdgeAppRoutes.
  httpserver::Handler AsHandler() const;

 private:
  std::shared_ptr<Manager> mgr_;
  base::Logger logger_;
};

// "/apps/<app>" or "/apps/<app>/<rest>" into the app's id and the path
// below it ("/" when there is none); nullopt for "/apps/" and "/apps//...".
struct AppPath {
  std::string appID;
  std::string path;
};
std::optional<AppPath> SplitAppPath(std::string_view path);

// The Authorization header's first value against the route's auth.
bool AuthMatches(const RouteAuth& auth, std::optional<std::string_view> header);

// The handler's value as the response (status, headers, body); header
// values and bodies that are not text take their default text form (42,
// 1e+06, [1 2 3], map[a:1 b:x], true).
httpserver::Response WriteHTTPRouteResponse(const lua::HostValue& result, const std::string& edgeAppID,
                                            const base::Logger& logger);

}  // namespace edgeapp
