// An edge app's HTTP routes: their validation when the app is compiled, and
// the matcher the compiled app keeps to find the route of a request.
//
// Patterns are "/"-separated segments: literals, "{name}" (one non-empty
// segment) and a final "{name...}" (the non-empty rest). Routes are tried in
// declared order; the exact method wins over an earlier "ANY" route.
//
// The matcher is immutable once built and may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/edgeapp/model.h"

namespace edgeapp {

inline constexpr int64_t kDefaultRouteBodyBytes = 8 * 1024 * 1024;
inline constexpr int64_t kMaxRouteBodyBytes = 50 * 1024 * 1024;
inline constexpr int64_t kDefaultRouteTimeoutMs = 30'000;
inline constexpr int64_t kMaxRouteTimeoutMs = 120'000;

int64_t EffectiveBodyCap(const HTTPRouteSpec& r);
int64_t EffectiveTimeoutMs(const HTTPRouteSpec& r);

// The first invalid route's error, in declared order.
base::Status ValidateHTTPRoutes(const std::vector<HTTPRouteSpec>& routes, const std::set<std::string>& handlers);
// The pattern alone: braces, parameter names, their places.
base::Status ValidateRoutePathPattern(std::string_view path);

enum class MatchStatus { kOK, kMethodNotAllowed, kNotFound };

class HTTPMatcher;

struct MatchResult {
  const HTTPRouteSpec* Spec = nullptr;  // points into Matcher, which the result keeps alive
  std::shared_ptr<const HTTPMatcher> Matcher;
  std::map<std::string, std::string> PathParams;
  MatchStatus Status = MatchStatus::kNotFound;
  std::vector<std::string> AllowedMethods;
};

class HTTPMatcher : public std::enable_shared_from_this<HTTPMatcher> {
 public:
  // Null when there are no routes. The routes must have been validated.
  static std::shared_ptr<const HTTPMatcher> New(const std::vector<HTTPRouteSpec>& routes);

  // method as received; path below the app, beginning with "/".
  MatchResult Match(std::string_view method, std::string_view path) const;

 private:
  enum class SegKind { kLiteral, kParam, kWildcard };
  struct Segment {
    SegKind kind;
    std::string literal;  // the text, or the parameter's name
  };
  bool matchPattern(const std::vector<Segment>& pattern, const std::vector<std::string_view>& req,
                    std::map<std::string, std::string>& params) const;

  std::vector<std::vector<Segment>> segments_;
  std::vector<HTTPRouteSpec> routes_;
};

}  // namespace edgeapp
