/*
 * Runs RedeemClaim against a fake claim server in order to check the request it sends, how it
 * sorts the answers and when it refuses to send at all. Each test starts its own server, and the
 * helper redeem() trusts that server's CA. Besides the returned error, many tests look at the
 * server's list of requests, because a claim token must not be sent twice or to the wrong party.
 */
#include "internal/provision/claim.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/provision/client_cert.h"
#include "internal/provision/keys.h"
#include "tests/fakeclaim/fake_claim_server.h"

namespace provision {
namespace {

using namespace std::chrono_literals;
using fakeclaim::FakeClaimServer;
using fakeclaim::Mode;

// Each test gets a fresh signing request for "gw-17", the name that should come back in the signed
// certificate. The context defaults to one without a deadline, so only tests about time need to
// pass their own.
class RedeemClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = GenerateKeyAndCSR("gw-17");
    ASSERT_TRUE(made.has_value());
    csr_ = made->csr_pem;
  }
  base::Result<ClaimResponse> redeem(const FakeClaimServer& server, const base::Context& ctx = base::Context::Background()) {
    return RedeemClaim(ctx, server.url(), "claim-token-1", csr_, server.ca().cert_pem());
  }
  std::string csr_;
};

TEST_F(RedeemClaimTest, PostsTheClaimAndReturnsTheSignedCertificate) {
  FakeClaimServer server;
  auto got = redeem(server);
  ASSERT_TRUE(got.has_value()) << got.error().Text();

  auto cert = ParseClientCertPEM(got->client_cert_pem);
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(cert->common_name, "gw-17");
  EXPECT_EQ(got->server_ca_cert_pem, server.ca().cert_pem());
  EXPECT_EQ(got->tenant_ca_cert_pem, server.tenant_ca().cert_pem());

  const auto seen = server.requests();
  // A second entry would mean that the single-use token was posted again.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/claim");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_TRUE(seen[0].body_ok) << seen[0].body;
  EXPECT_EQ(seen[0].csr_pem, csr_);
  // Fixes the order of the keys as well as their values: the token first, then the signing
  // request.
  EXPECT_EQ(seen[0].body.rfind("{\"claim_token\":\"claim-token-1\",\"csr_pem\":\"-----BEGIN", 0), 0u) << seen[0].body;
}

TEST_F(RedeemClaimTest, RefusedAndIncompleteAnswers) {
  struct Case {
    Mode mode;
    std::string want_prefix;
    long rejected_status;  // 0: not a rejection
  };
  // A 201 is refused even though its body starts like a good answer, because 200 alone is
  // accepted. The two rows with status 0 get as far as decoding and fail there, so their errors
  // carry no ClaimRejected.
  const Case cases[] = {
      // Leading blanks trimmed; 3 of the first 512 bytes were blanks.
      {Mode::kForbiddenLongBody, "claim rejected: 403 Forbidden: " + std::string(509, 'x'), 403},
      {Mode::kCreated, "claim rejected: 201 Created: {\"client_cert_pem\":", 201},
      {Mode::kRedirect, "claim rejected: 307 Temporary Redirect: elsewhere", 307},  // not followed
      {Mode::kMissingCert, "claim response missing client_cert_pem", 0},
      {Mode::kMissingServerCA, "claim response missing server_ca_cert_pem", 0},
  };
  for (const auto& c : cases) {
    FakeClaimServer server({.mode = c.mode});
    auto got = redeem(server);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text().rfind(c.want_prefix, 0), 0u) << got.error().Text();
    const auto* rejected = got.error().As<ClaimRejected>();
    EXPECT_EQ(rejected ? rejected->status : 0, c.rejected_status) << got.error().Text();
    // One request per row: neither the redirect nor a refusal leads to a second post.
    EXPECT_EQ(server.requests().size(), 1u);
    if (c.mode == Mode::kForbiddenLongBody) {
      // A prefix check would also pass with a longer text, so this row is compared in full to show
      // that the body was cut.
      EXPECT_EQ(got.error().Text(), c.want_prefix);
    }
  }
}

// The NO_PROXY variables are cleared because an exemption for the local address would let the
// claim through even if the proxy settings were honoured.
TEST_F(RedeemClaimTest, IgnoresProxySettings) {
  // A proxy that does not exist: the claim only succeeds when it is bypassed.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(var, "http://127.0.0.1:9", 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  FakeClaimServer server;
  auto got = redeem(server);
  EXPECT_TRUE(got.has_value()) << got.error().Text();
}

TEST_F(RedeemClaimTest, TransportFailures) {
  {
    // The client offers TLS 1.2 at most, so the two sides share no version and the handshake
    // fails.
    FakeClaimServer server({.mode = Mode::kTLS13Only});
    auto got = redeem(server);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text().rfind("post claim: ", 0), 0u) << got.error().Text();
  }
  {
    // A server whose certificate the bundle's CA did not issue.
    FakeClaimServer server;
    // This second server lends only its CA. The first server's certificate then fails verification
    // during the handshake, before any HTTP data is sent.
    FakeClaimServer other;
    auto got = RedeemClaim(base::Context::Background(), server.url(), "claim-token-1", csr_, other.ca().cert_pem());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text().rfind("post claim: ", 0), 0u) << got.error().Text();
    EXPECT_TRUE(server.requests().empty()) << "the token must not reach an untrusted server";
  }
}

TEST_F(RedeemClaimTest, SilentServerEndsWithTheContext) {
  FakeClaimServer server({.mode = Mode::kNeverAnswer});
  // The 300 ms run out long before the 30 s limit of RedeemClaim. The expected text is the
  // context's own error, which shows that it takes precedence over whatever curl reports. cancel()
  // has to wait until redeem() is back, or the cancellation and not the deadline would end the
  // call.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto got = redeem(server, ctx);
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "post claim: context deadline exceeded");
}

TEST_F(RedeemClaimTest, ArgumentsCheckedBeforeAnythingIsSent) {
  FakeClaimServer server;
  const std::string ca = server.ca().cert_pem();
  // Host, port and path are in order, so the scheme is the one thing left to object to.
  const std::string plain_http = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/claim";
  struct Case {
    std::string url, token, csr, ca;
    std::string want_prefix;
  };
  // The rows follow the order of the checks in RedeemClaim, and each breaks one argument.
  // "garbage" passes the check for emptiness but holds no certificate, and "://nope" has no scheme
  // and so does not parse as a URL.
  const Case cases[] = {
      {"", "t", csr_, ca, "claimURL is required"},
      {server.url(), "", csr_, ca, "claimToken is required"},
      {server.url(), "t", "", ca, "csrPEM is required"},
      {server.url(), "t", csr_, "", "serverCAPEM is required"},
      {server.url(), "t", csr_, "garbage", "parse server CA: no certificates found"},
      {"://nope", "t", csr_, ca, "build claim request: "},
      {plain_http, "t", csr_, ca, "claim URL must use https: \"http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    auto got = RedeemClaim(base::Context::Background(), c.url, c.token, c.csr, c.ca);
    ASSERT_FALSE(got.has_value()) << c.want_prefix;
    EXPECT_EQ(got.error().Text().rfind(c.want_prefix, 0), 0u) << got.error().Text();
  }
  // Looked at after all rows, so a single request from any of them would fail the test.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace provision
