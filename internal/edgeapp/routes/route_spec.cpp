/*
 * Validates the HTTP routes an app declares and finds the route for a request. ValidateHTTPRoutes
 * checks each route's method, path, handler, auth and limits, and refuses duplicates.
 * HTTPMatcher::New then cuts each accepted path into typed segments, relying on those checks
 * rather than repeating them. Match cuts the request path the same way and compares it with the
 * routes one after another, collecting parameters as it goes. Nothing rewrites the declared
 * method, so validation and matching each bring it to upper case themselves.
 */
#include "internal/edgeapp/routes/route_spec.h"

#include <algorithm>

#include "base/text.h"

namespace edgeapp {

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ASCII letters, digits and "_" only, whatever the locale, and no digit first.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The route path as a clean absolute path would read: no empty, "." or
// ".." segment and no trailing "/" except for the root itself.
bool IsCleanRoutePath(std::string_view path) {
  if (path == "/") return true;
  // path must not be empty here, as back() needs a character; ParseHTTPRoute checks that first.
  if (path.back() == '/') return false;
  size_t start = 1;
  // For "/a//b" the first turn reads "a" from 1 to 2, the second starts at 3, finds a slash right
  // there and fails on the empty segment. After the last segment start is size + 1, which ends the
  // loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// The mode must be in lower case: "Basic" counts as unknown. Messages name a credential by its
// index from 0, never by its text, so secrets stay out of errors.
base::Status ValidateRouteAuth(const HTTPRouteSpec& r) {
  const std::string q = base::Quote(r.Path);
  const RouteAuth& a = r.Auth;
  if (a.Mode.empty()) {
    return base::Failf("http route {}: auth is required (use \"none\" to declare an unauthenticated endpoint)", q);
  }
  if (a.Mode == "none") {
    if (!a.Credentials.empty()) return base::Failf("http route {}: auth \"none\" must not carry credentials", q);
    return {};
  }
  if (a.Mode == "basic") {
    if (a.Credentials.empty()) return base::Failf("http route {}: auth \"basic\" requires at least one credential", q);
    for (size_t i = 0; i < a.Credentials.size(); ++i) {
      const std::string& c = a.Credentials[i];
      const size_t colon = c.find(':');
      if (colon == std::string::npos) return base::Failf("http route {}: basic credential #{} must be \"user:pass\" form", q, i);
      // Only the first colon divides, so "u:a:b" is accepted as user "u" with password "a:b".
      if (colon == 0 || colon + 1 == c.size()) return base::Failf("http route {}: basic credential #{} has empty user or pass", q, i);
    }
    return {};
  }
  if (a.Mode == "bearer") {
    if (a.Credentials.empty()) return base::Failf("http route {}: auth \"bearer\" requires at least one token", q);
    for (size_t i = 0; i < a.Credentials.size(); ++i) {
      if (a.Credentials[i].empty()) return base::Failf("http route {}: bearer token #{} is empty", q, i);
    }
    return {};
  }
  return base::Failf("http route {}: unknown auth mode {}", q, base::Quote(a.Mode));
}

// Returns the first failure. The order matters for the path: the empty check must precede the look
// at its first character and the clean-path check.
base::Status ParseHTTPRoute(const HTTPRouteSpec& r, const std::set<std::string>& handlers) {
  const std::string method = Upper(r.Method);
  const std::string q = base::Quote(r.Path);
  if (method.empty()) return base::Failf("http route {}: method is required", q);
  static const std::set<std::string> kMethods = {"GET", "POST", "PUT", "DELETE", "PATCH", "ANY"};
  if (!kMethods.contains(method)) {
    return base::Failf("http route {}: unknown method {} (want GET/POST/PUT/DELETE/PATCH/ANY)", q, base::Quote(r.Method));
  }
  if (r.Path.empty()) return base::Fail("http route: path is required");
  if (r.Path[0] != '/') return base::Failf("http route {}: path must start with \"/\"", q);
  if (!IsCleanRoutePath(r.Path)) {
    return base::Failf("http route {}: path must be clean (no \".\", \"..\", or trailing/duplicate slashes)", q);
  }
  if (r.Path.find_first_of("?#") != std::string::npos) return base::Failf("http route {}: path must not contain \"?\" or \"#\"", q);
  if (auto st = ValidateRoutePathPattern(r.Path); !st) return base::FailWrap("http route " + q, st.error());
  if (r.Handler.empty()) return base::Failf("http route {}: handler is required", q);
  if (!handlers.contains(r.Handler)) return base::Failf("http route {}: references unknown handler {}", q, base::Quote(r.Handler));
  if (auto st = ValidateRouteAuth(r); !st) return st;
  // Zero is accepted and means the default, as it does for timeoutMs below.
  if (r.MaxBodyBytes < 0 || r.MaxBodyBytes > kMaxRouteBodyBytes) {
    return base::Failf("http route {}: maxBodyBytes must be 0..{} (got {})", q, kMaxRouteBodyBytes, r.MaxBodyBytes);
  }
  if (r.TimeoutMs < 0 || r.TimeoutMs > kMaxRouteTimeoutMs) {
    return base::Failf("http route {}: timeoutMs must be 0..{} (got {})", q, kMaxRouteTimeoutMs, r.TimeoutMs);
  }
  return {};
}

// Slashes at both ends are dropped, so "/items/3/" reads like "/items/3" and "/" gives no
// segments. Doubled slashes inside stay as an empty segment: "/a//b" gives "a", "", "b". The views
// point into path, which must outlive them.
std::vector<std::string_view> SplitRequestPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

int64_t EffectiveBodyCap(const HTTPRouteSpec& r) { return r.MaxBodyBytes > 0 ? r.MaxBodyBytes : kDefaultRouteBodyBytes; }
int64_t EffectiveTimeoutMs(const HTTPRouteSpec& r) { return r.TimeoutMs > 0 ? r.TimeoutMs : kDefaultRouteTimeoutMs; }

// Each turn of the loop checks one brace pair and continues behind it. In "/items/{id}" open is 7
// and close is 10, the name is "id", and pos becomes 11, the end, where the next search finds no
// brace and the pattern is accepted.
base::Status ValidateRoutePathPattern(std::string_view path) {
  std::set<std::string, std::less<>> names;
  size_t pos = 0;
  while (true) {
    const size_t open = path.find('{', pos);
    if (open == std::string_view::npos) {
      const size_t close = path.find('}', pos);
      if (close != std::string_view::npos) return base::Failf("unmatched {} at offset {}", base::Quote("}"), close);
      return {};
    }
    // A "}" before the next "{" closes nothing. A nested "{" is caught later: "/{a{b}" yields the
    // name "a{b", which is no identifier.
    const size_t stray = path.find('}', pos);
    if (stray != std::string_view::npos && stray < open) return base::Failf("unmatched {} at offset {}", base::Quote("}"), stray);
    const size_t close = path.find('}', open + 1);
    if (close == std::string_view::npos) return base::Failf("unmatched {} at offset {}", base::Quote("{"), open);
    if (close == open + 1) return base::Failf("empty path parameter at offset {}", open);
    std::string_view name = path.substr(open + 1, close - open - 1);
    bool wildcard = false;
    if (name.ends_with("...")) {
      wildcard = true;
      name.remove_suffix(3);
      if (name.empty()) return base::Fail("wildcard {...} must have a name (e.g. {path...})");
    }
    const std::string qn = base::Quote(name);
    if (!IsIdentifier(name)) return base::Failf("path parameter {} is not a valid identifier", qn);
    // Plain and wildcard names share one set, so "/{a}/{a...}" is refused; both would write the
    // same key of the parameter map.
    if (names.contains(name)) return base::Failf("path parameter {} is duplicated", qn);
    names.emplace(name);
    // Together with the next check this makes a parameter fill its whole segment. "/v{n}" and
    // "/{n}x" are refused, because the matcher would take such segments for literals.
    if (open == 0 || path[open - 1] != '/') return base::Failf("path parameter {} must follow {}", qn, base::Quote("/"));
    if (close + 1 < path.size() && path[close + 1] != '/') {
      return base::Failf("path parameter {} must be followed by {} or end of path", qn, base::Quote("/"));
    }
    if (wildcard && close + 1 != path.size()) return base::Failf("wildcard {{{}...}} must be the last segment", name);
    pos = close + 1;
  }
}

base::Status ValidateHTTPRoutes(const std::vector<HTTPRouteSpec>& routes, const std::set<std::string>& handlers) {
  std::set<std::string> keys;
  for (const auto& r : routes) {
    if (auto st = ParseHTTPRoute(r, handlers); !st) return st;
    // The key holds the path as written: "get /a" and "GET /a" collide, but "/a/{x}" and "/a/{y}"
    // do not, and between those the one declared first wins.
    std::string key = Upper(r.Method) + " " + r.Path;
    if (!keys.insert(key).second) return base::Failf("http route {} is duplicated", base::Quote(key));
  }
  return {};
}

std::shared_ptr<const HTTPMatcher> HTTPMatcher::New(const std::vector<HTTPRouteSpec>& routes) {
  if (routes.empty()) return nullptr;
  auto m = std::make_shared<HTTPMatcher>();
  // The routes are copied before the loop and not changed afterwards, since results point at
  // elements of this vector. segments_[i] always belongs to routes_[i].
  m->routes_ = routes;
  for (const auto& r : m->routes_) {
    std::vector<Segment> segs;
    std::string_view rest = r.Path;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (!rest.empty()) {
      size_t start = 0;
      while (true) {
        size_t end = rest.find('/', start);
        std::string_view part = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Tested before the plain parameter, whose test "{path...}" would pass too. The name is
        // what remains without "{" and "...}", five characters: 9 - 5 leaves "path".
        if (part.size() >= 4 && part.front() == '{' && part.ends_with("...}")) {
          segs.push_back({SegKind::kWildcard, std::string(part.substr(1, part.size() - 5))});
        } else if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
          segs.push_back({SegKind::kParam, std::string(part.substr(1, part.size() - 2))});
        } else {
          segs.push_back({SegKind::kLiteral, std::string(part)});
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
    }
    m->segments_.push_back(std::move(segs));
  }
  return m;
}

// params may be partly filled when this returns false, so the caller must pass a fresh map for
// each route.
bool HTTPMatcher::matchPattern(const std::vector<Segment>& pattern, const std::vector<std::string_view>& req,
                               std::map<std::string, std::string>& params) const {
  for (size_t i = 0; i < pattern.size(); ++i) {
    const Segment& s = pattern[i];
    if (s.kind == SegKind::kWildcard) {
      // A wildcard needs at least one segment: "/files/{path...}" does not match "/files", while
      // "/files/a/b" sets path to "a/b".
      if (i >= req.size()) return false;
      std::string rest;
      for (size_t j = i; j < req.size(); ++j) {
        if (j > i) rest += '/';
        rest += req[j];
      }
      if (rest.empty()) return false;
      params[s.literal] = std::move(rest);
      return true;
    }
    if (i >= req.size()) return false;
    if (s.kind == SegKind::kLiteral) {
      if (req[i] != s.literal) return false;
    } else {
      if (req[i].empty()) return false;
      params[s.literal] = std::string(req[i]);
    }
  }
  // A request that is too short has failed in the loop; this refuses one with segments left over,
  // such as "/items/3" against "/items".
  return pattern.size() == req.size();
}

// An exact method returns at once. The first matching "ANY" route is only remembered, as a later
// route may still name the method. Other methods found on the same path are gathered for the 405
// answer.
MatchResult HTTPMatcher::Match(std::string_view method, std::string_view path) const {
  const std::string want = Upper(method);
  const std::vector<std::string_view> req = SplitRequestPath(path);
  MatchResult fallback;
  bool haveFallback = false;
  std::vector<std::string> allowed;
  for (size_t i = 0; i < routes_.size(); ++i) {
    std::map<std::string, std::string> params;
    if (!matchPattern(segments_[i], req, params)) continue;
    const std::string m = Upper(routes_[i].Method);
    // shared_from_this keeps the pointed-to route alive in the result, which requires the matcher
    // to be owned by a shared_ptr, as New arranges.
    if (m == want) return MatchResult{&routes_[i], shared_from_this(), std::move(params), MatchStatus::kOK, {}};
    if (m == "ANY") {
      if (!haveFallback) {
        fallback = MatchResult{&routes_[i], shared_from_this(), std::move(params), MatchStatus::kOK, {}};
        haveFallback = true;
      }
      continue;
    }
    if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
  }
  // Checked before allowed: with "GET /a" and "ANY /a", a POST runs the "ANY" route and is not
  // answered with 405.
  if (haveFallback) return fallback;
  if (!allowed.empty()) return MatchResult{nullptr, nullptr, {}, MatchStatus::kMethodNotAllowed, std::move(allowed)};
  // No pattern fitted the path; the default status is kNotFound.
  return MatchResult{};
}

}  // namespace edgeapp
