/*
 * Turns a platform request into one outgoing HTTP call and its result into the response message.
 * handleHTTP picks the target, checks the limits before it copies anything, merges the query and
 * settles the headers, then sends through the shared client. A failure at any step ends the call
 * with an error, while an HTTP error status is an ordinary response.
 */
#include "internal/handlers/http_handler.h"

#include <algorithm>
#include <cctype>
#include <map>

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

std::string upperCase(std::string s) {
  // The unsigned char parameter matters: toupper is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

base::Result<v1::DeviceHTTPResponse> handleHTTP(const httpclient::Client& client, const base::Logger& log,
                                                const base::Context& ctx, const v1::DeviceHTTPRequest& req) {
  const std::string target = targetURL(req);
  if (static_cast<size_t>(req.headers_size()) > kMaxHTTPHeaders) return base::Fail("too many headers (max 100)");
  if (static_cast<size_t>(req.query_size()) > kMaxHTTPQueryParams) {
    return base::Fail("too many query params (max 50)");
  }
  if (req.body().size() > kMaxHTTPBodyBytes) return base::Fail("body too large (max 10MB)");

  httpclient::Request out;
  out.method = req.method().empty() ? "GET" : upperCase(req.method());
  // A name given here replaces all the values that the target's own query has for it.
  const std::map<std::string, std::string> query(req.query().begin(), req.query().end());
  auto url = RewriteQuery(target, query);
  if (!url) return base::FailWrap("create request", url.error());
  out.url = std::move(*url);
  out.body = req.body();

  // Names in byte order, so that two spellings of one name settle the same
  // way on every call; the last one set wins.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : std::map<std::string, std::string>(req.headers().begin(), req.headers().end())) {
    std::string canonical = httpclient::CanonicalHeaderKey(name);
    // The host sent is the URL's.
    if (canonical == "Host") continue;
    // "X-Id" sorts before "x-id", so the value given under "x-id" is the one sent.
    headers[std::move(canonical)] = value;
  }
  out.headers.assign(headers.begin(), headers.end());

  // The limit passed here is for the response body; the request body was checked above.
  auto sent = client.Do(ctx, out, static_cast<int64_t>(kMaxHTTPBodyBytes));
  if (!sent) {
    switch (httpclient::FailureOf(sent.error())) {
      case httpclient::Failure::kInvalidRequest: return base::FailWrap("create request", sent.error());
      case httpclient::Failure::kBodyTooLarge: return base::Fail("response body too large (max 10MB)");
      case httpclient::Failure::kRead: return base::FailWrap("read response", sent.error());
      case httpclient::Failure::kSend: return base::FailWrap("HTTP request failed", sent.error());
    }
  }

  v1::DeviceHTTPResponse resp;
  resp.set_status(static_cast<int32_t>(sent->status));
  auto& resp_headers = *resp.mutable_headers();
  for (auto& [name, value] : sent->headers) resp_headers.try_emplace(name, std::move(value));  // the first value
  resp.set_body(std::move(sent->body));
  // The target is logged rather than out.url, so parameters merged from req.query stay out of the
  // line.
  log.Debug("HTTP RPC completed", {{"method", out.method}, {"url", MaskURLUserinfo(target)}, {"status", sent->status}});
  return resp;
}

}  // namespace

std::shared_ptr<httpclient::Client> NewHTTPCallClient() {
  return std::make_shared<httpclient::Client>(
      httpclient::Options{.timeout = 30s, .follow_redirects = true, .max_redirects = 10});
}

HTTPHandler NewHTTPHandler(std::shared_ptr<httpclient::Client> client, base::Logger log) {
  // The captured pointer keeps the client alive as long as the handler exists.
  return [client = std::move(client), log = std::move(log)](const base::Context& ctx,
                                                            const v1::DeviceHTTPRequest& req) {
    return handleHTTP(*client, log, ctx, req);
  };
}

}  // namespace handlers
