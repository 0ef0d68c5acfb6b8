/*
 * Turns an HTTP request into a script call and the script's value back into a response. Serve
 * splits the path, asks the Manager for the route, checks the credentials and the body size, packs
 * the request into a parameter map and invokes the route's handler under a deadline. Each step can
 * end the request with its own status, so the script runs only when all of them pass. A successful
 * result goes through WriteHTTPRouteResponse, which also accepts plain values that are not
 * response records.
 */
#include "internal/edgeapp/routes/http_handler.h"

#include <openssl/crypto.h>

#include <cmath>

#include "base/text.h"
#include "internal/edgeapp/routes/route_spec.h"
#include "internal/edgeapp/triggers/params.h"
#include "internal/scripting/middleware.h"

namespace edgeapp {

namespace hs = httpserver;

namespace {

// Standard Base64 with padding: each three bytes form a 24-bit number, cut into four 6-bit
// indices. "op:" is 0x6F703A, giving 27, 55, 0, 58 and so "b3A6"; the two bytes left of "op:pw"
// give "cHc=".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep bytes above 127 from being sign-extended into the neighbouring
    // bits where char is signed.
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Texts of different length never match; equal lengths are compared in full.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Only s is folded, so prefix must be given in lower case.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// With canonical set, names that differ only in case fall on one key, and the first one met wins.
// "Host" is then left out of the map.
lua::HostMap FirstValues(const std::vector<std::pair<std::string, std::string>>& pairs, bool canonical) {
  lua::HostMap out;
  for (const auto& [k, v] : pairs) {
    std::string key = canonical ? hs::CanonicalHeaderKey(k) : k;
    if (canonical && key == "Host") continue;
    out.emplace(std::move(key), v);  // keeps the first value
  }
  return out;
}

}  // namespace

std::optional<AppPath> SplitAppPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/apps/";
  // The length test turns away "/apps/" itself, so rest is never empty below.
  if (!path.starts_with(kPrefix) || path.size() <= kPrefix.size()) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == 0) return std::nullopt;
  if (slash == std::string_view::npos) return AppPath{std::string(rest), "/"};
  return AppPath{std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

// Decides by the route's mode; a mode not handled here is refused, as is a missing header unless
// the mode is "none".
bool AuthMatches(const RouteAuth& auth, std::optional<std::string_view> header) {
  if (auth.Mode == "none") return true;
  const std::string_view h = header.value_or("");
  if (auth.Mode == "basic") {
    if (h.size() <= 5 || !HasPrefixFold(h, "basic ")) return false;
    const std::string_view given = TrimSpace(h.substr(6));
    if (given.empty()) return false;
    for (const auto& cred : auth.Credentials) {
      // The stored "user:pass" is encoded rather than the header decoded, so the client must send
      // the exact padded form.
      if (ConstantTimeEqual(given, Base64(cred))) return true;
    }
    return false;
  }
  if (auth.Mode == "bearer") {
    if (!HasPrefixFold(h, "bearer ")) return false;
    const std::string_view given = TrimSpace(h.substr(7));
    if (given.empty()) return false;
    for (const auto& token : auth.Credentials) {
      if (ConstantTimeEqual(given, token)) return true;
    }
    return false;
  }
  return false;
}

hs::Response WriteHTTPRouteResponse(const lua::HostValue& result, const std::string& edgeAppID,
                                    const base::Logger& logger) {
  hs::Response res;
  // A value that is not a map becomes the body alone, and null leaves the body empty.
  if (!result.IsMap()) {
    if (!result.IsNull()) res.body = scripting::ValueText(result);
    return res;
  }
  const lua::HostMap& m = result.AsMap();
  if (auto it = m.find("headers"); it != m.end() && it->second.IsMap()) {
    for (const auto& [name, value] : it->second.AsMap()) res.SetHeader(name, scripting::ValueText(value));
  }
  // 200 stands when the status is absent or not a number, such as the text "201".
  int64_t status = 200;
  if (auto it = m.find("status"); it != m.end()) {
    if (it->second.IsInteger()) {
      status = it->second.AsInteger();
    } else if (it->second.IsFloat()) {
      const double d = std::trunc(it->second.AsFloat());
      // Converting a NaN, an infinity or a double too large for int64_t is undefined, so these
      // become -1 and fall to the range check below. A fraction is cut off: 204.9 gives 204.
      status = std::isfinite(d) && std::fabs(d) < 1e18 ? static_cast<int64_t>(d) : -1;
    }
  }
  if (status < 100 || status > 599) {
    logger.Warn("edgeApp http handler returned out-of-range status", {{"edgeAppId", edgeAppID}, {"status", status}});
    // Only the status is replaced; the handler's headers and body are still sent.
    status = 500;
  }
  res.status = static_cast<int>(status);
  if (auto it = m.find("body"); it != m.end()) res.body = scripting::ValueText(it->second);
  return res;
}

HTTPRouteHandler::HTTPRouteHandler(std::shared_ptr<Manager> mgr, base::Logger logger)
    : mgr_(std::move(mgr)), logger_(std::move(logger)) {}

hs::Handler HTTPRouteHandler::AsHandler() const {
  // The lambda holds a copy of this object, so the returned handler may outlive the one it came
  // from.
  return [self = *this](const hs::Request& req) { return self.Serve(req); };
}

hs::Response HTTPRouteHandler::Serve(const hs::Request& req) const {
  auto split = SplitAppPath(req.path);
  if (!split) return hs::TextError(404, "404 page not found");
  if (!mgr_) return hs::TextError(503, "edgeApp manager not configured");
  MatchResult match = mgr_->MatchHTTPRoute(split->appID, req.method, split->path);
  if (match.Status == MatchStatus::kMethodNotAllowed) {
    hs::Response res = hs::TextError(405, "method not allowed");
    std::string allow;
    for (const auto& m : match.AllowedMethods) allow += (allow.empty() ? "" : ", ") + m;
    res.SetHeader("Allow", std::move(allow));
    return res;
  }
  if (match.Status != MatchStatus::kOK || !match.Spec) return hs::TextError(404, "404 page not found");
  // route refers into the matcher held by match, so match must stay in scope until the last use of
  // route.
  const HTTPRouteSpec& route = *match.Spec;

  if (!AuthMatches(route.Auth, req.Header("Authorization"))) {
    hs::Response res = hs::TextError(401, "unauthorized");
    // Written as is: the canonical form would read "Www-Authenticate".
    if (route.Auth.Mode == "basic") res.headers.emplace_back("WWW-Authenticate", "Basic realm=" + base::Quote(split->appID));
    if (route.Auth.Mode == "bearer") res.headers.emplace_back("WWW-Authenticate", "Bearer realm=" + base::Quote(split->appID));
    return res;
  }
  // The listener has read the body already, up to its own limit.
  const int64_t cap = EffectiveBodyCap(route);
  // A body of exactly cap bytes passes; with the default of 8 MiB, 8388609 bytes is the first size
  // refused.
  if (static_cast<int64_t>(req.body.size()) > cap) {
    return hs::TextError(413, fmt::format("request body exceeds {} bytes", cap));
  }

  lua::HostMap params{{"method", req.method},
                      {"path", split->path},
                      {"query", FirstValues(req.QueryParams(), false)},
                      {"headers", FirstValues(req.headers, true)},
                      {"body", req.body},
                      {"remoteAddr", req.remote_addr}};
  // A route without parameters gets no "pathParams" key at all, rather than an empty map.
  if (!match.PathParams.empty()) {
    lua::HostMap pp;
    for (const auto& [k, v] : match.PathParams) pp.emplace(k, v);
    params.emplace("pathParams", std::move(pp));
  }
  auto encoded = MustMarshal(params);
  if (!encoded) {
    logger_.Warn("edgeApp http handler failed", {{"edgeAppId", split->appID},
                                                 {"path", split->path},
                                                 {"method", req.method},
                                                 {"error", encoded.error()}});
    return hs::TextError(500, "handler error");
  }

  auto [ctx, cancel] = base::WithTimeout(req.ctx, std::chrono::milliseconds(EffectiveTimeoutMs(route)));
  auto result = mgr_->Invoke(ctx, split->appID, route.Handler, *encoded, nullptr);
  // Taken before cancel(), so that it reflects how the handler ended and not the cancel itself.
  // Comparing with the deadline tells a time-out from a context that ended for another reason. It
  // matters only on failure: a result that arrived is sent even if the deadline has just passed.
  const bool timedOut = ctx.Done() && ctx.Deadline() && base::Context::Clock::now() >= *ctx.Deadline();
  cancel();
  if (!result) {
    if (timedOut) return hs::TextError(504, "handler timed out");
    logger_.Warn("edgeApp http handler failed", {{"edgeAppId", split->appID},
                                                 {"path", split->path},
                                                 {"method", req.method},
                                                 {"error", result.error()}});
    return hs::TextError(500, "handler error");
  }
  return WriteHTTPRouteResponse(*result, split->appID, logger_);
}

}  // namespace edgeapp
