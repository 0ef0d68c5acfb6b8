/*
 * Checks route matching and whole request runs of MiddlewareManager on a real Pool rather than a
 * fake. Each fixture test gets its own pool, so one test can close it without touching the others.
 * A test builds a manager on that pool, fills the route table with Update and sends requests
 * through run. The outer result of run tells whether the run failed, and the optional inside it
 * whether a route matched, so the tests check the two separately.
 */
#include "internal/scripting/middleware.h"

#include <gtest/gtest.h>

#include "internal/scripting/dispatcher.h"

namespace scripting {
namespace {

class MiddlewareTest : public ::testing::Test {
 protected:
  MiddlewareTest() {
    pool_ = Pool::NewPoolWithDispatcher({}, std::make_shared<Dispatcher>(base::Logger(), nullptr), base::Logger());
  }
  // Sends a POST with body "b" unless the test gives another, so path, headers and query are what
  // usually differ between calls.
  base::Result<std::optional<MiddlewareResult>> run(MiddlewareManager& m, const std::string& path,
                                                    StringMap headers = {}, StringMap query = {},
                                                    std::string body = "b") {
    return m.Execute(base::Context::Background(), "POST", path, headers, query, body);
  }
  std::shared_ptr<Pool> pool_;
};

TEST(MiddlewarePath, Patterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"/api/**", "/api", true},           {"/api/**", "/api/", true},
      {"/api/**", "/api/users/x", true},   {"/api/**", "/apix", false},
      {"/api/*/status", "/api/7/status", true}, {"/api/*/status", "/api/7/status/more", true},
      {"/api/*/status", "/api/7", false},  {"/api/*/status", "/api//status", true},
      {"/api/*x", "/api/ax", false},       {"/api/*x", "/api/*x", true},
      {"/api", "/api", true},              {"/api", "/apix", true},
      {"/api", "/API", false},             {"", "/anything", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.path);
    EXPECT_EQ(MatchMiddlewarePath(c.pattern, c.path), c.want);
  }
}

TEST_F(MiddlewareTest, EmptyTableTakesNoEngine) {
  MiddlewareManager m(pool_, base::Logger());
  // With the pool closed, Acquire would fail, so a run without an error shows that no engine was
  // asked for.
  pool_->Close();
  auto r = run(m, "/x");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->has_value());
}

TEST_F(MiddlewareTest, LongestMatchRunsAndSeesTheRequest) {
  MiddlewareManager m(pool_, base::Logger());
  m.Update({
      {"/a/**", "middleware.body = 'star'"},
      {"/a/b", "middleware.body = 'plain'"},
      {"/api", "middleware.body = 'api'"},
      {"/api/users/**", R"(
        middleware.action = "respond"
        middleware.status = 403
        middleware.body = method .. " " .. path .. " " .. body .. " " .. headers["X-Id"] .. " " .. query.k
        middleware.headers = {["x-reason"] = "policy"}
      )"},
  });
  EXPECT_EQ(run(m, "/a/b/c")->value().Body, "star");
  EXPECT_EQ(run(m, "/a/b")->value().Body, "plain");  // exact match
  EXPECT_EQ(run(m, "/api")->value().Body, "api");
  auto r = run(m, "/api/users/x", {{"X-Id", "7"}}, {{"k", "v"}});
  ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().Text());
  const auto& res = **r;
  EXPECT_EQ(res.Action, "respond");
  EXPECT_EQ(res.StatusCode, 403);
  EXPECT_EQ(res.Body, "POST /api/users/x b 7 v");
  EXPECT_EQ(res.Headers, (StringMap{{"x-reason", "policy"}}));
  EXPECT_FALSE(run(m, "/other")->has_value());
}

TEST_F(MiddlewareTest, WhatTheScriptLeaves) {
  struct Case {
    const char* what;
    const char* script;
    const char* action;
    int64_t status;
    std::optional<StringMap> headers;
    std::string context_path;
  } cases[] = {
      {"untouched", "local x = 1", "pass", 0, std::nullopt, ""},
      {"float status", "middleware.status = 201.9", "pass", 201, std::nullopt, ""},
      {"text status", "middleware.status = '201'", "pass", 0, std::nullopt, ""},
      {"replaced by nil", "middleware = nil", "pass", 0, std::nullopt, ""},
      {"replaced by a text", "middleware = 'respond'", "pass", 0, std::nullopt, ""},
      {"empty action", "middleware.action = ''", "pass", 0, std::nullopt, ""},
      {"other action kept", "middleware.action = 'audit'", "audit", 0, std::nullopt, ""},
      {"header forms",
       "middleware.context_headers = {a = 5, b = true, c = 5.0, d = 1234567.0, e = 0.00001, f = {1, 'x'}, g = {k = 1}}",
       "pass", 0, std::nullopt, ""},
      {"rewrite", "middleware.context_path = '/v2' .. path", "pass", 0, std::nullopt, "/v2/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MiddlewareManager m(pool_, base::Logger());
    // The pattern "/" is a byte prefix of "/x", so the script of each case is sure to run.
    m.Update({{"/", c.script}});
    auto r = run(m, "/x");
    ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().Text());
    // Statuses are cut toward zero (201.9 gives 201) and a text such as '201' is not converted. A
    // script that replaces the whole table gets the defaults, even when it puts the text 'respond'
    // there.
    EXPECT_EQ((*r)->Action, c.action);
    EXPECT_EQ((*r)->StatusCode, c.status);
    EXPECT_EQ((*r)->ContextPath, c.context_path);
    if (std::string(c.what) == "header forms") {
      // The float 5.0 loses its fraction and reads like the integer 5, while 1234567.0 and 0.00001
      // fall outside the plain range and take the exponent form.
      EXPECT_EQ((*r)->ContextHeaders, (StringMap{{"a", "5"},
                                                 {"b", "true"},
                                                 {"c", "5"},
                                                 {"d", "1.234567e+06"},
                                                 {"e", "1e-05"},
                                                 {"f", "[1 x]"},
                                                 {"g", "map[k:1]"}}));
    } else {
      EXPECT_EQ((*r)->Headers, c.headers);
      EXPECT_FALSE((*r)->ContextHeaders.has_value());
    }
  }
}

TEST_F(MiddlewareTest, Failures) {
  std::vector<std::string> lines;
  MiddlewareManager m(pool_, base::Logger::ToFunction([&](std::string_view l) { lines.emplace_back(l); },
                                                      base::LogLevel::kInfo));
  m.Update({{"/broken", "this is not lua"}, {"/fails", "error('boom')"}, {"/fn", "middleware.f = function() end"},
            {"/ok", "middleware.body = 'fine'"}});
  // Update writes a single line, and its count of 4 includes the route whose script does not
  // compile.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"middleware routes updated\",\"count\":4"), std::string::npos) << lines[0];

  auto broken = run(m, "/broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("lua compile \"/broken\": ")) << broken.error().Text();
  auto fails = run(m, "/fails");
  ASSERT_FALSE(fails);
  EXPECT_TRUE(fails.error().Text().starts_with("lua exec: ")) << fails.error().Text();
  // A function left in the table fails the whole run instead of being dropped from the result.
  EXPECT_FALSE(run(m, "/fn"));
  // The bytes ff fe are not valid UTF-8, so the request is refused with an error that names the
  // global. The next run on the same route shows that the failure left nothing behind.
  auto bad_utf8 = run(m, "/ok", {}, {}, "\xff\xfe");
  ASSERT_FALSE(bad_utf8);
  EXPECT_NE(bad_utf8.error().Text().find("body"), std::string::npos) << bad_utf8.error().Text();
  EXPECT_EQ(run(m, "/ok")->value().Body, "fine");

  m.Update({});
  EXPECT_NE(lines.back().find("\"count\":0"), std::string::npos);
  EXPECT_FALSE(run(m, "/ok")->has_value());

  m.Update({{"/", "middleware.body = 'x'"}});
  // Now a route does match, so an engine is needed and the closed pool shows. The exact comparison
  // also shows that its error arrives without a prefix.
  pool_->Close();
  auto closed = run(m, "/x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "Lua pool is closed");
}

}  // namespace
}  // namespace scripting
