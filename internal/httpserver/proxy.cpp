/*
 * Carries an HTTP request to the platform as a CloudBoundCall and turns the reply back into a
 * Response. Serve collects headers and query into maps, lets the optional middleware answer itself
 * or override parts of the request, then hands the message to call_. If that fails, buffer may
 * store the same message in the outbox, but the client still gets a 500 or 502. A request's
 * working state lives in locals, so concurrent calls share only the members.
 */
#include "internal/httpserver/proxy.h"

#include <chrono>

#include "base/text.h"
#include "internal/transport/errors.h"

namespace httpserver {

namespace {

bool isHealthPath(std::string_view p) { return p == "/health" || p == "/livez" || p == "/readyz" || p == "/outbox"; }

// Takes a copy to upper-case it, since the method may come from middleware in any case: "post"
// counts as "POST".
bool isMutating(std::string method) {
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Headers the server has taken out of the header list: the host and the
// framing of the body.
bool isHopHeader(std::string_view canonical) { return canonical == "Host" || canonical == "Transfer-Encoding"; }

// The platform reads every text field as UTF-8; a request that is not cannot
// be encoded for it.
base::Status checkEncodable(const v1::TrellanProxyRequest& p) {
  bool ok = base::IsValidUTF8(p.method()) && base::IsValidUTF8(p.path()) && base::IsValidUTF8(p.body());
  for (const auto& [k, v] : p.headers()) ok = ok && base::IsValidUTF8(k) && base::IsValidUTF8(v);
  for (const auto& [k, v] : p.query()) ok = ok && base::IsValidUTF8(k) && base::IsValidUTF8(v);
  if (!ok) return base::Fail("marshal CloudBoundCall: string field contains invalid UTF-8");
  return {};
}

}  // namespace

Proxy::Proxy(ProxyConfig cfg, CloudCall call, std::shared_ptr<MiddlewareGateway> middleware,
             std::shared_ptr<outbox::Outbox> outbox, base::Logger log)
    : cfg_(cfg),
      call_(std::move(call)),
      middleware_(std::move(middleware)),
      outbox_(std::move(outbox)),
      log_(std::move(log)) {}

Response Proxy::Serve(const Request& req) const {
  // The health paths asked with another method than GET or HEAD.
  if (isHealthPath(req.path)) return Response{};
  const auto start = std::chrono::steady_clock::now();
  log_.Debug("request received", {{"source", "proxy"}, {"method", req.method}, {"path", req.path}});

  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : req.headers) {
    std::string name = CanonicalHeaderKey(k);
    // Canonical names make "content-type" and "Content-Type" one key, and try_emplace keeps the
    // first value of a repeated header.
    if (!isHopHeader(name)) headers.try_emplace(std::move(name), v);
  }
  std::map<std::string, std::string> query;
  for (auto& [k, v] : req.QueryParams()) query.try_emplace(std::move(k), std::move(v));

  // Stays empty without a gateway or a matching route; the request then passes unchanged.
  std::optional<scripting::MiddlewareResult> mw;
  if (middleware_) {
    auto r = middleware_->Execute(req.ctx, req.method, req.path, headers, query, req.body);
    // A middleware failure ends the request here: it is neither forwarded nor buffered.
    if (!r) {
      log_.Error("middleware error", {{"path", req.path}, {"error", r.error()}});
      return TextError(500, "middleware error");
    }
    mw = std::move(*r);
  }
  if (mw && mw->Action == scripting::kActionRespond) {
    Response res;
    if (mw->Headers) {
      for (const auto& [k, v] : *mw->Headers) res.SetHeader(k, v);
    }
    // Clamped before narrowing, as a plain cast could wrap 4294967496 to 200. The bounds -1 and
    // 1000 remain outside the listener's 100 to 999, so a bad code still ends as a 500.
    res.status = static_cast<int>(std::clamp<int64_t>(mw->StatusCode, -1, 1000));
    res.body = mw->Body;
    return res;
  }

  v1::CloudBoundCall call;
  auto* p = call.mutable_proxy();
  // An empty context field means unchanged, so middleware can replace method, path or body but not
  // blank them.
  p->set_method(mw && !mw->ContextMethod.empty() ? mw->ContextMethod : req.method);
  p->set_path(mw && !mw->ContextPath.empty() ? mw->ContextPath : req.path);
  if (mw && mw->ContextHeaders) {
    // Merges over the client's headers: a name given here replaces the value, and names left out
    // stay.
    for (const auto& [k, v] : *mw->ContextHeaders) headers[CanonicalHeaderKey(k)] = v;
  }
  if (mw && mw->ContextQuery) {
    for (const auto& [k, v] : *mw->ContextQuery) query[k] = v;
  }
  p->mutable_headers()->insert(headers.begin(), headers.end());
  p->mutable_query()->insert(query.begin(), query.end());
  const std::string& body = mw && !mw->ContextBody.empty() ? mw->ContextBody : req.body;
  if (!body.empty()) p->set_body(body);

  base::Result<v1::CloudBoundResponse> answer = [&]() -> base::Result<v1::CloudBoundResponse> {
    // An unencodable request takes the same path as a failed call and is answered 502.
    if (auto st = checkEncodable(*p); !st) return std::unexpected(st.error());
    return call_(req.ctx, call);
  }();
  if (!answer) {
    // Judged by the method after middleware, the one the platform would have seen. With
    // offline_buffer on, outbox_ must not be null.
    if (cfg_.offline_buffer && isMutating(p->method())) buffer(req, call);
    // A CallError passes its own message to the client; other failures get a fixed text, without
    // their details.
    if (const auto* ce = answer.error().As<transport::CallError>()) return TextError(500, ce->Message);
    return TextError(502, "upstream unavailable");
  }
  if (!answer->has_proxy()) return TextError(502, "cloud returned wrong response arm");
  const auto& pr = answer->proxy();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log_.Debug("response sent", {{"source", "proxy"},
                               {"method", p->method()},
                               {"path", p->path()},
                               {"status", pr.status_code()},
                               {"duration_ms", static_cast<int64_t>(ms.count())}});
  Response res;
  res.status = pr.status_code();
  res.headers = {{"Content-Type", "application/json"}};
  if (pr.has_body()) res.body = pr.body();
  return res;
}

void Proxy::buffer(const Request& req, const v1::CloudBoundCall& call) const {
  // Serve also comes here when this same check failed there; such a call is logged and dropped,
  // not queued.
  if (auto st = checkEncodable(call.proxy()); !st) {
    log_.Error("outbox marshal failed", {{"error", st.error()}});
    return;
  }
  std::string bytes;
  // The stored bytes hold the call with the middleware's changes already applied.
  if (!call.SerializeToString(&bytes)) {
    log_.Error("outbox marshal failed", {{"error", "cannot encode CloudBoundCall"}});
    return;
  }
  // The request's own context may be what failed the call; the record is
  // stored under a bound of its own so that it is not lost with it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto st = outbox_->Enqueue(ctx, kProxyTopic, bytes);
  cancel();
  // Only logged: the client's answer does not depend on whether the record was stored.
  if (!st) {
    log_.Error("outbox enqueue failed", {{"error", st.error()}});
    return;
  }
  log_.Info("request buffered offline", {{"path", req.path}});
}

}  // namespace httpserver
