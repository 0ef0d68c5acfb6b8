/*
 * Tests Manager's gating against a fake transport, then the URL helpers on their own. The fake
 * counts what reaches it, so a test can tell a refusal made by Manager from one made by the
 * transport. The URL tests compare whole strings, error texts included.
 */
#include "internal/transport/manager.h"

#include <gtest/gtest.h>

#include "internal/transport/errors.h"
#include "internal/transport/url.h"

namespace transport {
namespace {

// A transport that counts what reaches it.
class CountingTransport final : public Transport {
 public:
  // Flipped by the test to move the link between down and connected.
  bool up = false;
  int calls = 0, casts = 0;
  base::Result<v1::CloudBoundResponse> Call(const base::Context&, const v1::CloudBoundCall&) override {
    ++calls;
    // Fails with a distinctive code and data, so the test can see that Manager passes the detail
    // through intact.
    return base::Fail(MakeCallError(-32001, "quota exceeded", "d"));
  }
  base::Status Cast(const base::Context&, const v1::CloudBoundCast&) override {
    ++casts;
    return {};
  }
  bool Connected() const override { return up; }
  std::string Name() const override { return "edge-ws"; }
  base::Status Run(const base::Context&, InvocationHandler, ConfigHandler) override { return {}; }
};

TEST(Manager, AnswersWhileDownWithoutTouchingTheTransport) {
  auto tp = std::make_shared<CountingTransport>();
  // Null dispatcher and outbox are enough here, since neither Call nor Cast uses them.
  Manager m(tp, nullptr, nullptr, base::Logger());
  auto ctx = base::Context::Background();
  v1::CloudBoundCall call;
  call.mutable_proxy();
  v1::CloudBoundCast cast;
  cast.mutable_edge_app_graphql();

  EXPECT_FALSE(m.Connected());
  EXPECT_FALSE(m.PrimaryConnected());
  EXPECT_EQ(m.ActiveTransport(), "none");
  EXPECT_FALSE(m.ConnectionUptime().has_value());
  EXPECT_TRUE(m.Call(ctx, call).error().Is(ErrNoTransportConnected()));
  EXPECT_EQ(m.Cast(ctx, cast).error().Text(), "no transport connected");
  // Both attempts above were refused before reaching the transport.
  EXPECT_EQ(tp->calls + tp->casts, 0);

  tp->up = true;
  EXPECT_EQ(m.ActiveTransport(), "edge-ws");
  // CountingTransport does not implement UptimeReporter, so even a connected link gives nullopt.
  EXPECT_FALSE(m.ConnectionUptime().has_value()) << "this transport cannot tell its uptime";
  auto refused = m.Call(ctx, call);
  ASSERT_NE(refused.error().As<CallError>(), nullptr);
  EXPECT_EQ(refused.error().As<CallError>()->Code, -32001);
  EXPECT_EQ(refused.error().As<CallError>()->Data, "d");
  EXPECT_TRUE(m.Cast(ctx, cast));
  // One call and one cast got through; the call counts although it failed.
  EXPECT_EQ(tp->calls + tp->casts, 2);

  Manager empty(nullptr, nullptr, nullptr, base::Logger());
  EXPECT_FALSE(empty.Connected());
  EXPECT_EQ(empty.ActiveTransport(), "none");
  // With no transport, Run fails at once, whereas a null dispatcher would fail only the calls that
  // arrive.
  EXPECT_FALSE(empty.Run(ctx));
}

TEST(RewriteToWSScheme, Cases) {
  struct Case {
    std::string base, path, want;
    bool ok;
  };
  // want holds the URL when ok is true and the error text otherwise. An empty path gets "/edge/v1"
  // appended to the base's own path, so "/p" becomes "/p/edge/v1"; the query is kept and the
  // fragment dropped.
  const Case cases[] = {
      {"http://127.0.0.1:8443", "", "ws://127.0.0.1:8443/edge/v1", true},
      {"https://platform.test:9443", "/edge/v1", "wss://platform.test:9443/edge/v1", true},
      {"HTTPS://platform.test", "edge", "wss://platform.test/edge", true},
      {"ws://h/base///", "/v1", "ws://h/base/v1", true},
      {"wss://h:1/p?x=1#frag", "", "wss://h:1/p/edge/v1?x=1", true},
      {"", "", "base URL is empty", false},
      {"ftp://h", "", R"(unsupported scheme "ftp" (want http/https/ws/wss))", false},
      {"http:///nohost", "", R"(url "http:///nohost" is missing host)", false},
      {"/relative/only", "", R"(unsupported scheme "" (want http/https/ws/wss))", false},
  };
  for (const auto& c : cases) {
    auto got = RewriteToWSScheme(c.base, c.path);
    // ASSERT stops before the next line could read a value or an error that is not there.
    ASSERT_EQ(got.has_value(), c.ok) << c.base;
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want) << c.base;
  }
  auto bad = RewriteToWSScheme("http://[::1", "");
  ASSERT_FALSE(bad);
  // rfind from position 0 is a prefix test: the parser's reason after the colon is left unchecked.
  EXPECT_EQ(bad.error().Text().rfind(R"(parse "http://[::1": )", 0), 0u) << bad.error().Text();

  EXPECT_EQ(PlatformBaseURL(false, "::1", 9), "http://[::1]:9");
  EXPECT_EQ(PlatformBaseURL(true, "10.0.0.5", 8443), "https://10.0.0.5:8443");
  // The brackets put around an IPv6 host must survive the rewrite, or its colons would run into
  // the port.
  auto v6 = RewriteToWSScheme(PlatformBaseURL(false, "::1", 9), "/edge/v1");
  ASSERT_TRUE(v6) << v6.error().Text();
  EXPECT_EQ(*v6, "ws://[::1]:9/edge/v1");

  auto ep = ParseWSURL("wss://[::1]/edge/v1?a=b");
  ASSERT_TRUE(ep);
  EXPECT_TRUE(ep->tls);
  // The host comes back without brackets, and the port, absent from the URL, is the wss default of
  // 443.
  EXPECT_EQ(ep->host, "::1");
  EXPECT_EQ(ep->port, 443);
  EXPECT_EQ(ep->target, "/edge/v1?a=b");
}

}  // namespace
}  // namespace transport
