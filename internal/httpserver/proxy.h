// The proxy: every request the server has no other route for goes through
// the middleware stage and then to the platform as a TrellanProxyRequest.
// While the link is down and the offline buffer is on, requests that change
// data are stored in the outbox under "trellan/proxy" to reach the platform
// later; the client is answered with the failure all the same.
//
// Safe for any number of request threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/httpserver/http_types.h"
#include "internal/outbox/outbox.h"
#include "internal/scripting/middleware_result.h"
#include "tarnwick/trellan/v1/wire.pb.h"

namespace httpserver {

namespace v1 = tarnwick::trellan::v1;

inline constexpr char kProxyTopic[] = "trellan/proxy";

// The middleware stage: nullopt and no error when no middleware route matched.
class MiddlewareGateway {
 public:
  virtual ~MiddlewareGateway() = default;
  virtual base::Result<std::optional<scripting::MiddlewareResult>> Execute(
      const base::Context& ctx, const std::string& method, const std::string& path,
      const std::map<std::string, std::string>& headers, const std::map<std::string, std::string>& query,
      const std::string& body) = 0;
};

// How the proxy reaches the platform: the link Manager's Call.
using CloudCall = std::function<base::Result<v1::CloudBoundResponse>(const base::Context&, const v1::CloudBoundCall&)>;

struct ProxyConfig {
  bool offline_buffer = false;  // OFFLINE_BUFFER_ENABLED
};

class Proxy {
 public:
  // middleware may be null: every request passes unchanged.
  Proxy(ProxyConfig cfg, CloudCall call, std::shared_ptr<MiddlewareGateway> middleware,
        std::shared_ptr<outbox::Outbox> outbox, base::Logger log);

  Response Serve(const Request& req) const;

 private:
  void buffer(const Request& req, const v1::CloudBoundCall& call) const;

  ProxyConfig cfg_;
  CloudCall call_;
  std::shared_ptr<MiddlewareGateway> middleware_;
  std::shared_ptr<outbox::Outbox> outbox_;
  base::Logger log_;
};

}  // namespace httpserver
