/*
 * Checks the free functions behind the HTTP handler directly, with no Manager or server: path
 * splitting, the Authorization check and the conversion of a script value into a response. The
 * text forms of values are pinned down as well, because headers and bodies are built from them.
 */
#include "internal/edgeapp/routes/http_handler.h"

#include "internal/scripting/middleware.h"

#include <gtest/gtest.h>

namespace edgeapp {
namespace {

TEST(AppPath, Splits) {
  EXPECT_EQ(SplitAppPath("/apps/plant-a")->path, "/");
  EXPECT_EQ(SplitAppPath("/apps/plant-a/")->path, "/");
  auto p = SplitAppPath("/apps/plant-a/items/3");
  // ASSERT stops the test here on failure, since the lines below dereference p.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->appID, "plant-a");
  EXPECT_EQ(p->path, "/items/3");
  EXPECT_FALSE(SplitAppPath("/apps/"));
  EXPECT_FALSE(SplitAppPath("/apps//x"));
  EXPECT_FALSE(SplitAppPath("/other/x"));
}

TEST(RouteAuthCheck, BasicAndBearer) {
  const RouteAuth basic{"basic", {"admin:s3cret", "op:pw"}};
  // base64("op:pw") = "b3A6cHc=".
  EXPECT_TRUE(AuthMatches(basic, "Basic b3A6cHc="));
  // The scheme may be in any case and spaces around the credential are trimmed. It is the second
  // credential that matches, so the whole list must be searched.
  EXPECT_TRUE(AuthMatches(basic, "bAsIc   b3A6cHc=  "));
  EXPECT_FALSE(AuthMatches(basic, "Basic b3A6cHc"));  // unpadded
  EXPECT_FALSE(AuthMatches(basic, "Basic "));
  EXPECT_FALSE(AuthMatches(basic, std::nullopt));
  EXPECT_FALSE(AuthMatches(basic, "Bearer b3A6cHc="));
  const RouteAuth bearer{"bearer", {"tok-1"}};
  EXPECT_TRUE(AuthMatches(bearer, "bearer tok-1"));
  // One character too many and, on the next line, one too few: neither a longer text nor a prefix
  // of the token may pass.
  EXPECT_FALSE(AuthMatches(bearer, "Bearer tok-12"));
  EXPECT_FALSE(AuthMatches(bearer, "Bearer tok-"));
  EXPECT_TRUE(AuthMatches({"none", {}}, std::nullopt));
  EXPECT_FALSE(AuthMatches({"other", {}}, "x"));
}

// Fixes where floats change to exponent form: 123456 and 0.0001 stay plain, while 1e6 and 1.5e-05
// do not. Map keys print as a, b though they are given as b, a.
TEST(RouteResponse, DefaultTextForms) {
  EXPECT_EQ(scripting::ValueText(lua::HostValue(1e6)), "1e+06");
  EXPECT_EQ(scripting::ValueText(lua::HostValue(1.5e-05)), "1.5e-05");
  EXPECT_EQ(scripting::ValueText(lua::HostValue(123456.0)), "123456");
  EXPECT_EQ(scripting::ValueText(lua::HostValue(0.25)), "0.25");
  EXPECT_EQ(scripting::ValueText(lua::HostValue(-2.5)), "-2.5");
  EXPECT_EQ(scripting::ValueText(lua::HostValue(0.0001)), "0.0001");
  EXPECT_EQ(scripting::ValueText(lua::HostValue(lua::HostList{int64_t{1}, int64_t{2}, int64_t{3}})), "[1 2 3]");
  EXPECT_EQ(scripting::ValueText(lua::HostValue(lua::HostMap{{"b", "x"}, {"a", true}})), "map[a:true b:x]");
}

TEST(RouteResponse, RecordsAndPlainValues) {
  base::Logger log;
  auto r = WriteHTTPRouteResponse(lua::HostValue("ok"), "app", log);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  r = WriteHTTPRouteResponse(
      lua::HostValue(lua::HostMap{{"status", int64_t{201}},
                                  {"body", "created"},
                                  {"headers", lua::HostMap{{"x-count", int64_t{3}}, {"content-type", "text/csv"}}}}),
      "app", log);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "created");
  // Looked up in another case than the script used, and the integer 3 has become text.
  EXPECT_EQ(r.Header("X-Count").value_or(""), "3");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/csv");
  r = WriteHTTPRouteResponse(lua::HostValue(lua::HostMap{{"status", int64_t{700}}}), "app", log);
  EXPECT_EQ(r.status, 500);
  // Cut off, not rounded, which would give 205.
  r = WriteHTTPRouteResponse(lua::HostValue(lua::HostMap{{"status", 204.9}}), "app", log);
  EXPECT_EQ(r.status, 204);
  r = WriteHTTPRouteResponse(lua::HostValue(lua::HostMap{{"status", "201"}}), "app", log);
  EXPECT_EQ(r.status, 200);
  r = WriteHTTPRouteResponse(lua::HostValue(), "app", log);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // A null result must not bring a content type of its own.
  EXPECT_FALSE(r.Header("Content-Type"));
}

}  // namespace
}  // namespace edgeapp
