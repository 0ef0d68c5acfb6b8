/*
 * Checks path cleaning on its own, then the router's choice of route through handlers that answer
 * with their own name, and last the header and query helpers of the HTTP types. No server or
 * socket is needed, since Serve is called directly.
 */
#include "internal/httpserver/router.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

// A final "/" survives but a final "/." does not leave one: "/a/b/" stays, "/a/." gives "/a".
// Names that merely contain dots, such as "/a..." and "/.hidden", are ordinary elements.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"a/b", "/a/b"},      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},    {"/../a", "/a"},      {"/a/b/", "/a/b/"},
      {"/a/..", "/"},     {"/a/b/../", "/a/"},  {"//", "/"},          {"/a/.", "/a"},
      {"/a...", "/a..."}, {"/.hidden", "/.hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// Only the body is set, so the 200 expected in the table is the default status of Response.
Response named(const char* name) {
  Response r;
  r.body = name;
  return r;
}

TEST(Router, PicksTheMostSpecificRoute) {
  Router router;
  router.HandleGet("/health", [](const Request&) { return named("health"); });
  router.HandleSubtree("/apps/", [](const Request&) { return named("apps"); });
  router.HandleAll([](const Request&) { return named("proxy"); });

  struct Case {
    const char* what;
    const char* method;
    const char* path;
    const char* query;
    int status;
    // Compared with the Location header when status is 301, otherwise with the body.
    const char* body_or_location;
  } cases[] = {
      {"GET route", "GET", "/health", "", 200, "health"},
      {"HEAD is served by the GET route", "HEAD", "/health", "", 200, "health"},
      {"another method falls through", "POST", "/health", "", 200, "proxy"},
      {"a longer path is not the GET route", "GET", "/health/x", "", 200, "proxy"},
      {"subtree", "DELETE", "/apps/a1/x", "", 200, "apps"},
      {"subtree root", "GET", "/apps/", "", 200, "apps"},
      {"subtree without its slash", "GET", "/apps", "q=1", 301, "/apps/?q=1"},
      {"similar prefix", "GET", "/appsx", "", 200, "proxy"},
      {"catch-all", "PUT", "/x/y", "", 200, "proxy"},
      {"repeated slash", "GET", "//health", "", 301, "/health"},
      {"dot elements", "POST", "/a/./b/../c", "k=v", 301, "/a/c?k=v"},
      {"escaped on redirect", "GET", "/a b//c", "", 301, "/a%20b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.raw_query = c.query;
    Response res = router.Serve(req);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(res.Header("Location").value_or(""), c.body_or_location);
    } else {
      EXPECT_EQ(res.body, c.body_or_location);
    }
  }
}

// The redirect from "/apps" comes from the registered subtree; without one the path is like any
// other.
TEST(Router, NoSubtreeNoRedirect) {
  Router router;
  router.HandleAll([](const Request&) { return named("proxy"); });
  Request req;
  req.method = "GET";
  req.path = "/apps";
  EXPECT_EQ(router.Serve(req).body, "proxy");
}

TEST(HTTPTypes, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-CUSTOM-id"), "X-Custom-Id");
  // A space is not allowed in a header name, so the key is returned unchanged.
  EXPECT_EQ(CanonicalHeaderKey("weird name"), "weird name");
  Request req;
  req.raw_query = "a=1&b=x+y&a=2&c=%2F&flag";
  EXPECT_EQ(req.QueryValue("a"), "1");
  EXPECT_EQ(req.QueryValue("b"), "x y");
  EXPECT_EQ(req.QueryValue("c"), "/");
  // Repeated names and a name without "=" count as well: a, b, a, c and flag.
  EXPECT_EQ(req.QueryParams().size(), 5u);
}

}  // namespace
}  // namespace httpserver
