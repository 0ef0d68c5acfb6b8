/*
 * Checks the two halves of HTTP route handling: ValidateHTTPRoutes, which turns a faulty route
 * list into one exact error text, and HTTPMatcher, which picks a route for a request. Both tests
 * build their routes with one helper whose defaults pass validation, so a case spells out just the
 * part it is about. The expected strings are compared whole, which makes wording, quoting and
 * offsets part of what is pinned down here. The matcher test then sends requests to one fixed
 * table and checks status, chosen handler and captured parameters.
 */
#include "internal/edgeapp/routes/route_spec.h"

#include <gtest/gtest.h>

namespace edgeapp {
namespace {

// The defaults matter: "h" is the one handler the validation test knows, and mode "none" satisfies
// the auth check, so a case that changes one field fails for that field alone.
HTTPRouteSpec Route(std::string method, std::string path, std::string handler = "h") {
  HTTPRouteSpec r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.Handler = std::move(handler);
  r.Auth.Mode = "none";
  return r;
}

TEST(RouteValidation, MessagesInCheckOrder) {
  const std::set<std::string> handlers = {"h"};
  auto basic = Route("GET", "/b");
  // "user" has no colon, so the first credential, counted as #0, is the one reported.
  basic.Auth = {"basic", {"user"}};
  auto emptyPass = Route("GET", "/b");
  // The first credential is well formed, so the error must name #1; this shows that the list is
  // walked past good entries.
  emptyPass.Auth = {"basic", {"ok:ok", "user:"}};
  auto bearer = Route("GET", "/b");
  bearer.Auth = {"bearer", {}};
  auto noAuth = Route("GET", "/b");
  // Clears the "none" that Route filled in: leaving auth out is an error, while declaring it as
  // "none" is accepted.
  noAuth.Auth = {};
  auto bigBody = Route("GET", "/b");
  // One byte past the limit: the message expects 52428801 against a maximum of 52428800.
  bigBody.MaxBodyBytes = kMaxRouteBodyBytes + 1;
  auto longTime = Route("GET", "/b");
  // Probes the lower bound, since zero is the smallest timeout accepted.
  longTime.TimeoutMs = -1;
  // Offsets in the expected texts count from zero within the path: in "/a/}" the brace stands at
  // 3.
  struct Case {
    HTTPRouteSpec route;
    std::string want;
  } cases[] = {
      {Route("", "/a"), R"(http route "/a": method is required)"},
      {Route("head", "/a"), R"(http route "/a": unknown method "head" (want GET/POST/PUT/DELETE/PATCH/ANY))"},
      {Route("GET", ""), "http route: path is required"},
      {Route("GET", "a"), R"(http route "a": path must start with "/")"},
      {Route("GET", "/a/"), R"(http route "/a/": path must be clean (no ".", "..", or trailing/duplicate slashes))"},
      {Route("GET", "/a//b"), R"(http route "/a//b": path must be clean (no ".", "..", or trailing/duplicate slashes))"},
      {Route("GET", "/a/../b"), R"(http route "/a/../b": path must be clean (no ".", "..", or trailing/duplicate slashes))"},
      {Route("GET", "/a?x"), R"(http route "/a?x": path must not contain "?" or "#")"},
      {Route("GET", "/a/{x}.json"), R"(http route "/a/{x}.json": path parameter "x" must be followed by "/" or end of path)"},
      {Route("GET", "/a/{x}/{x}"), R"(http route "/a/{x}/{x}": path parameter "x" is duplicated)"},
      {Route("GET", "/a/{1x}"), R"(http route "/a/{1x}": path parameter "1x" is not a valid identifier)"},
      {Route("GET", "/a/}"), R"(http route "/a/}": unmatched "}" at offset 3)"},
      {Route("GET", "/a/{x"), R"(http route "/a/{x": unmatched "{" at offset 3)"},
      {Route("GET", "/a/{}"), R"(http route "/a/{}": empty path parameter at offset 3)"},
      {Route("GET", "/a/{...}"), R"(http route "/a/{...}": wildcard {...} must have a name (e.g. {path...}))"},
      {Route("GET", "/a/{r...}/b"), R"(http route "/a/{r...}/b": wildcard {r...} must be the last segment)"},
      {Route("GET", "/a/x{y}"), R"(http route "/a/x{y}": path parameter "y" must follow "/")"},
      {Route("GET", "/a", ""), R"(http route "/a": handler is required)"},
      {Route("GET", "/a", "nope"), R"(http route "/a": references unknown handler "nope")"},
      {noAuth, R"(http route "/b": auth is required (use "none" to declare an unauthenticated endpoint))"},
      {basic, R"(http route "/b": basic credential #0 must be "user:pass" form)"},
      {emptyPass, R"(http route "/b": basic credential #1 has empty user or pass)"},
      {bearer, R"(http route "/b": auth "bearer" requires at least one token)"},
      {bigBody, R"(http route "/b": maxBodyBytes must be 0..52428800 (got 52428801))"},
      {longTime, R"(http route "/b": timeoutMs must be 0..120000 (got -1))"},
  };
  for (const auto& c : cases) {
    // Each route is validated in a list of its own, so the cases cannot trip the duplicate check
    // against one another.
    auto st = ValidateHTTPRoutes({c.route}, handlers);
    ASSERT_FALSE(st) << c.route.Path;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // "get" and "GET" count as the same method, and the message shows the upper-case form.
  auto dup = ValidateHTTPRoutes({Route("get", "/a"), Route("GET", "/a")}, handlers);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), R"(http route "GET /a" is duplicated)");
  // Edge cases that must pass: the bare root although it ends in a slash, a named wildcard in last
  // place, and a lower-case method.
  EXPECT_TRUE(ValidateHTTPRoutes({Route("GET", "/"), Route("ANY", "/files/{rest...}"), Route("post", "/i/{id}/x")}, handlers));
}

TEST(RouteMatching, MethodsParamsAndFallback) {
  // Registration order is deliberate: "/only/{id}" lists POST before GET, so the allowed-methods
  // check below can tell registration order from alphabetical order.
  auto m = HTTPMatcher::New({Route("GET", "/items/{id}", "get"), Route("ANY", "/items/{id}", "any"),
                             Route("POST", "/only/{id}"), Route("GET", "/only/{id}"), Route("GET", "/", "root"),
                             Route("GET", "/files/{rest...}", "files")});
  // A request may use a lower-case method and one trailing slash, although a route may not be
  // declared with that slash.
  auto r = m->Match("get", "/items/3/");
  ASSERT_EQ(r.Status, MatchStatus::kOK);
  EXPECT_EQ(r.Spec->Handler, "get");
  EXPECT_EQ(r.PathParams.at("id"), "3");
  // No DELETE route exists for this path, so the ANY route takes it; the GET above went to its
  // exact method instead.
  r = m->Match("DELETE", "/items/3");
  ASSERT_EQ(r.Status, MatchStatus::kOK);
  EXPECT_EQ(r.Spec->Handler, "any");
  // The path fits but neither method does, which is reported apart from an unknown path.
  r = m->Match("PUT", "/only/1");
  ASSERT_EQ(r.Status, MatchStatus::kMethodNotAllowed);
  EXPECT_EQ(r.AllowedMethods, (std::vector<std::string>{"POST", "GET"}));
  EXPECT_EQ(m->Match("GET", "/").Spec->Handler, "root");
  // A wildcard captures the remaining segments with their slashes, here "a/b".
  r = m->Match("GET", "/files/a/b");
  ASSERT_EQ(r.Status, MatchStatus::kOK);
  EXPECT_EQ(r.PathParams.at("rest"), "a/b");
  // The wildcard needs at least one segment, so the bare prefix does not match, with or without a
  // slash.
  EXPECT_EQ(m->Match("GET", "/files").Status, MatchStatus::kNotFound);
  EXPECT_EQ(m->Match("GET", "/files/").Status, MatchStatus::kNotFound);
  // Doubled slashes are not collapsed: read as "/items/x" this request would have matched.
  EXPECT_EQ(m->Match("GET", "/items//x").Status, MatchStatus::kNotFound);
  EXPECT_EQ(m->Match("GET", "/Items/3").Status, MatchStatus::kNotFound);
  // An empty route list yields a null matcher, so code that builds one must test the pointer
  // before calling Match.
  EXPECT_EQ(HTTPMatcher::New({}), nullptr);
}

}  // namespace
}  // namespace edgeapp
