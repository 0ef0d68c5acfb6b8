#include "internal/handlers/http_handler.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "base/text.h"
#include "internal/handlers/http_url.h"

namespace handlers {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultBase = "http://127.0.0.1";

// A path that does not start with "/" would otherwise run into the host
// name ("@example.org/x" names another host).
std::string targetURL(const v1::DeviceHTTPRequest& req) {
  if (req.has_target_url() && !req.target_url().empty()) return req.target_url();
  std::string url(kDefaultBase);
  if (!req.path().empty() && req.path()[0] != '/') url += '/';
  url += req.path();
  return url;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string upperCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

base::Result<v1::DeviceHTTPResponse> handleHTTP(const HTTPClient& client, const base::Logger& log,
                                                const base::Context& ctx, const v1::DeviceHTTPRequest& req) {
  const std::string target = targetURL(req);
  if (static_cast<size_t>(req.headers_size()) > kMaxHTTPHeaders) return base::Fail("too many headers (max 100)");
  if (static_cast<size_t>(req.query_size()) > kMaxHTTPQueryParams) {
    return base::Fail("too many query params (max 50)");
  }
  if (req.body().size() > kMaxHTTPBodyBytes) return base::Fail("body too large (max 10MB)");

  HTTPRequest out;
  out.method = req.method().empty() ? "GET" : upperCase(req.method());
  if (!isToken(out.method)) {
    return base::FailWrap("create request", base::Error("invalid method " + base::Quote(req.method())));
  }
  const std::map<std::string, std::string> query(req.query().begin(), req.query().end());
  auto url = RewriteQuery(target, query);
  if (!url) return base::FailWrap("create request", url.error());
  out.url = std::move(*url);
  out.body = req.body();

  // Names in byte order, so that two spellings of one name settle the same
  // way on every call; the last one set wins.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : std::map<std::string, std::string>(req.headers().begin(), req.headers().end())) {
    std::string canonical = CanonicalHeaderName(name);
    // The host sent is the URL's.
    if (canonical == "Host") continue;
    headers[std::move(canonical)] = value;
  }
  out.headers.assign(headers.begin(), headers.end());

  std::string body;
  bool body_started = false;
  bool too_large = false;
  auto sent = client.Do(ctx, out, [&](int, std::string_view chunk) -> base::Status {
    body_started = true;
    if (body.size() + chunk.size() > kMaxHTTPBodyBytes) {
      too_large = true;
      return base::Fail("response body too large (max 10MB)");
    }
    body.append(chunk);
    return {};
  });
  if (too_large) return base::Fail("response body too large (max 10MB)");
  if (!sent) return base::FailWrap(body_started ? "read response" : "HTTP request failed", sent.error());

  v1::DeviceHTTPResponse resp;
  resp.set_status(sent->status);
  auto& resp_headers = *resp.mutable_headers();
  for (const auto& [name, value] : sent->headers) {
    resp_headers.try_emplace(CanonicalHeaderName(name), value);  // the first value of a name
  }
  resp.set_body(std::move(body));
  log.Debug("HTTP RPC completed", {{"method", out.method}, {"url", MaskURLUserinfo(target)}, {"status", sent->status}});
  return resp;
}

}  // namespace

std::shared_ptr<HTTPClient> NewHTTPCallClient() {
  return std::make_shared<HTTPClient>(HTTPClientOptions{.timeout = 30s, .follow_redirects = true, .max_redirects = 10});
}

HTTPHandler NewHTTPHandler(std::shared_ptr<HTTPClient> client, base::Logger log) {
  return [client = std::move(client), log = std::move(log)](const base::Context& ctx,
                                                            const v1::DeviceHTTPRequest& req) {
    return handleHTTP(*client, log, ctx, req);
  };
}

}  // namespace handlers
