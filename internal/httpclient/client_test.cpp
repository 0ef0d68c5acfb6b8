/*
 * Exercises Client against a local TestServer whose answers are chosen by path in Route. The
 * fixture gives each test its own server, a client with default options and a background context.
 * Tests look at both ends: the Response or error that Do returns, and the requests the server
 * recorded, which show what was really sent after redirects and header checks.
 */
#include "internal/httpclient/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/httpclient/test_server.h"

namespace httpclient {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;

Reply Route(const SeenRequest& r, TestServer& s) {
  const std::string& t = r.target;
  if (t == "/status/404") return {404, {{"X-Multi", "a"}, {"X-Multi", "b"}, {"x-lower", "v"}}, "nf"};
  if (t == "/echo") return {200, {}, r.method + "|" + r.body};
  // Counts down to a final 200: "/redirect/3" answers with 2, 1 and 0 in turn, so the number in
  // the path is the number of redirects to follow.
  if (t.starts_with("/redirect/")) {
    int n = std::stoi(t.substr(10));
    if (n == 0) return {200, {}, "done"};
    return {302, {{"Location", "/redirect/" + std::to_string(n - 1)}}, ""};
  }
  if (t == "/see-other") return {303, {{"Location", "/echo"}}, ""};
  if (t == "/temporary") return {307, {{"Location", "/echo"}}, ""};
  // Leads back to the same server under another host name, which is enough for the client to treat
  // it as a different host.
  if (t == "/cross") return {302, {{"Location", s.Url("/echo", "localhost")}}, ""};
  if (t == "/ftp") return {302, {{"Location", "ftp://127.0.0.1/x"}}, ""};
  if (t == "/slow") {
    s.WaitStopping(std::chrono::seconds(5));
    return {200, {}, "late"};
  }
  if (t.starts_with("/big/")) return {200, {}, std::string(std::stoul(t.substr(5)), 'x')};
  return {500, {}, "no route"};
}

class ClientTest : public ::testing::Test {
 protected:
  // The default limit of 1 << 20 bytes (1 MiB) is far above the replies of the tests that do not
  // set their own.
  base::Result<Response> Get(const std::string& path, int64_t max_body = 1 << 20) {
    return client_.Do(ctx_, Request{"GET", server_.Url(path), "", {}}, max_body);
  }
  // Members are destroyed in reverse order, so the client goes before the server it talks to.
  TestServer server_{Route};
  Client client_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ClientTest, StatusHeadersAndBody) {
  auto r = Get("/status/404");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nf");
  // Both X-Multi entries must survive in the order sent, and "x-lower" must arrive in canonical
  // form.
  Headers want = {{"X-Multi", "a"}, {"X-Multi", "b"}, {"X-Lower", "v"}};
  Headers got;
  // Keeps just the headers set by Route, so others in the reply do not matter to the comparison.
  for (const auto& h : r->headers) {
    if (h.first.starts_with("X-")) got.push_back(h);
  }
  EXPECT_EQ(got, want);

  auto post = client_.Do(ctx_, Request{"PUT", server_.Url("/echo"), "payload", {{"Content-Type", "text/plain"}}}, 100);
  ASSERT_TRUE(post.has_value()) << post.error().Text();
  EXPECT_EQ(post->body, "PUT|payload");
  SeenRequest seen = server_.Requests().back();
  EXPECT_EQ(seen.Header("Content-Type"), "text/plain");
  // Shows that the empty "Expect:" line in Do suppresses the header instead of sending it without
  // a value.
  EXPECT_FALSE(seen.HasHeader("Expect"));
  EXPECT_FALSE(seen.HasHeader("Accept-Encoding"));
}

TEST_F(ClientTest, Redirects) {
  // The pair pins the boundary of the default limit of 10: ten redirects still reach the final
  // 200, the eleventh is an error.
  auto ten = Get("/redirect/10");
  ASSERT_TRUE(ten.has_value()) << ten.error().Text();
  EXPECT_EQ(ten->body, "done");
  auto eleven = Get("/redirect/11");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(FailureOf(eleven.error()), Failure::kSend);
  EXPECT_NE(eleven.error().Text().find("stopped after 10 redirects"), std::string::npos) << eleven.error().Text();

  // 303 turns a POST into a GET without its body; 307 keeps both.
  auto see = client_.Do(ctx_, Request{"POST", server_.Url("/see-other"), "b", {}}, 100);
  ASSERT_TRUE(see.has_value());
  EXPECT_EQ(see->body, "GET|");
  auto temp = client_.Do(ctx_, Request{"POST", server_.Url("/temporary"), "b", {}}, 100);
  ASSERT_TRUE(temp.has_value());
  EXPECT_EQ(temp->body, "POST|b");

  // Credentials stay with the host they were meant for.
  auto cross = client_.Do(ctx_, Request{"GET", server_.Url("/cross"), "", {{"Authorization", "Bearer t"}, {"X-Keep", "1"}}}, 100);
  ASSERT_TRUE(cross.has_value()) << cross.error().Text();
  // The last recorded request is the one made after the redirect; X-Keep shows that just the
  // credentials were removed, not the whole header list.
  SeenRequest last = server_.Requests().back();
  EXPECT_EQ(last.target, "/echo");
  EXPECT_FALSE(last.HasHeader("Authorization"));
  EXPECT_EQ(last.Header("X-Keep"), "1");

  // The first hop is plain http and succeeds; the scheme check refuses the second before anything
  // is sent to it.
  auto ftp = Get("/ftp");
  ASSERT_FALSE(ftp.has_value());
  EXPECT_NE(ftp.error().Text().find("unsupported protocol scheme \"ftp\""), std::string::npos) << ftp.error().Text();

  Client no_follow(Options{std::chrono::seconds(5), false, 10});
  auto raw = no_follow.Do(ctx_, Request{"GET", server_.Url("/redirect/1"), "", {}}, 100);
  ASSERT_TRUE(raw.has_value());
  // With following turned off, the 302 itself is a successful result and not an error.
  EXPECT_EQ(raw->status, 302);
}

TEST_F(ClientTest, BodyLimit) {
  auto exact = Get("/big/1000", 1000);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body.size(), 1000u);
  auto over = Get("/big/1001", 1000);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(FailureOf(over.error()), Failure::kBodyTooLarge);
  EXPECT_EQ(over.error().Text(), "HTTP response exceeds size limit");
}

// The 200 ms limit and the cancel after 100 ms both fall well before "/slow" would answer. The 3
// second bound covers the two calls together, so it fails if either one waits for the reply.
TEST_F(ClientTest, TimeLimitsAndCancellation) {
  auto started = std::chrono::steady_clock::now();
  Client quick(Options{std::chrono::milliseconds(200), true, 10});
  auto timed_out = quick.Do(ctx_, Request{"GET", server_.Url("/slow"), "", {}}, 100);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(FailureOf(timed_out.error()), Failure::kSend);

  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto cancelled = client_.Do(ctx, Request{"GET", server_.Url("/slow"), "", {}}, 100);
  // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
  // joinable std::thread ends the program.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_NE(cancelled.error().Text().find("context canceled"), std::string::npos) << cancelled.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// Separates the two kinds of refusal: a URL that does not parse or a method with a space is
// kInvalidRequest, while a wrong scheme, a bad header or a refused connection is kSend.
TEST_F(ClientTest, BadRequests) {
  struct Case {
    const char* what;
    Request req;
    Failure want;
  };
  const Case cases[] = {
      {"unparsable url", {"GET", "http://[::1", "", {}}, Failure::kInvalidRequest},
      {"bad method", {"GE T", server_.Url("/echo"), "", {}}, Failure::kInvalidRequest},
      {"other scheme", {"GET", "file:///etc/passwd", "", {}}, Failure::kSend},
      {"line break in a header", {"GET", server_.Url("/echo"), "", {{"X-A", "a\r\nX-Injected: 1"}}}, Failure::kSend},
      {"bad header name", {"GET", server_.Url("/echo"), "", {{"X A", "1"}}}, Failure::kSend},
      {"nobody listening", {"GET", "http://127.0.0.1:1/", "", {}}, Failure::kSend},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = client_.Do(ctx_, c.req, 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(FailureOf(r.error()), c.want) << r.error().Text();
  }
  // An error alone would not prove that nothing was sent; the server's record confirms that the
  // injected line never reached it.
  for (const auto& seen : server_.Requests()) EXPECT_FALSE(seen.HasHeader("X-Injected"));
}

TEST(CanonicalHeaderKeyTest, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-FOO-bar"), "X-Foo-Bar");
  // A space is not a token character, so the name comes back unchanged, without even a capital
  // first letter.
  EXPECT_EQ(CanonicalHeaderKey("has space"), "has space");
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
}

}  // namespace
}  // namespace httpclient
