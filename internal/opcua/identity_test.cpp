#include "internal/opcua/identity.h"

#include <gtest/gtest.h>

#include "internal/opcua/binary.h"
#include "internal/opcua/testing.h"

namespace opcua {
namespace {

UserTokenPolicy TokenPolicy(const char* id, UserTokenType type, std::string_view policy_uri) {
  UserTokenPolicy p;
  p.policy_id = id;
  p.token_type = type;
  p.security_policy_uri = std::string(policy_uri);
  return p;
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::MakeCertificate("urn:test:server");
    client_ = testing::MakeCertificate("urn:test:client");
    server_cert_ = ParseCertificate(server_.der).value();
  }

  base::Result<ExtensionObject> Build(const Identity& who, const std::vector<UserTokenPolicy>& policies,
                                      const SecurityPolicy* channel, SignatureData& sig) {
    endpoint_.user_identity_tokens = policies;
    IdentityInputs in;
    in.identity = &who;
    in.endpoint = &endpoint_;
    in.channel_policy = channel;
    in.server_cert = &server_cert_;
    in.server_nonce = nonce_;
    in.client_cert_der = client_.der;
    in.client_key = client_.key.get();
    return BuildIdentityToken(in, sig);
  }

  testing::TestCertificate server_, client_;
  Certificate server_cert_;
  EndpointDescription endpoint_;
  std::string nonce_ = std::string(32, '\x5a');
};

TEST_F(IdentityTest, PasswordIsEncryptedForTheServerWithTheTokenPolicy) {
  const SecurityPolicy* b256 = PolicyByName("Basic256Sha256");
  const SecurityPolicy* b128 = PolicyByName("Basic128Rsa15");
  Identity who{Identity::Kind::kUserName, "operator", "secret-pass"};
  struct Case {
    const char* name;
    std::vector<UserTokenPolicy> policies;
    const SecurityPolicy* channel;
    const SecurityPolicy* used;
  };
  const Case cases[] = {
      {"token policy on an open channel", {TokenPolicy("u", UserTokenType::kUserName, b256->uri)}, &PolicyNone(), b256},
      {"channel policy when the token names none", {TokenPolicy("u", UserTokenType::kUserName, "")}, b128, b128},
      {"a protected policy wins over an open one",
       {TokenPolicy("open", UserTokenType::kUserName, PolicyNone().uri), TokenPolicy("u", UserTokenType::kUserName, b128->uri)},
       &PolicyNone(), b128},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SignatureData sig;
    auto token = Build(who, tc.policies, tc.channel, sig);
    ASSERT_TRUE(token.has_value()) << token.error().Text();
    EXPECT_EQ(token->type_id, NodeId::Numeric(0, id::kUserNameIdentityToken));
    Reader r(token->body);
    EXPECT_EQ(r.String(), "u");
    EXPECT_EQ(r.String(), "operator");
    std::string secret = r.Bytes();
    EXPECT_EQ(r.String(), tc.used->asym_encryption_uri);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(secret.find("secret-pass"), std::string::npos);
    // Only the server's key opens it: length, password, then the nonce.
    auto plain = RsaDecrypt(server_.key.get(), tc.used->oaep, secret);
    ASSERT_TRUE(plain.has_value()) << plain.error().Text();
    Reader pr(*plain);
    EXPECT_EQ(pr.UInt32(), 11u + 32u);
    EXPECT_EQ(pr.Rest(), "secret-pass" + nonce_);
  }
}

TEST_F(IdentityTest, RefusesToSendAPasswordInClear) {
  Identity who{Identity::Kind::kUserName, "operator", "secret-pass"};
  SignatureData sig;
  for (auto policies : {std::vector{TokenPolicy("u", UserTokenType::kUserName, "")},
                        std::vector{TokenPolicy("u", UserTokenType::kUserName, PolicyNone().uri)}}) {
    auto token = Build(who, policies, &PolicyNone(), sig);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Text(), "the server offers no way to protect the password; refusing to send it in clear");
  }
  auto none = Build(who, {TokenPolicy("a", UserTokenType::kAnonymous, "")}, &PolicyNone(), sig);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "the server's endpoint accepts no user-name identity");
}

TEST_F(IdentityTest, CertificateTokenIsSignedOverServerCertificateAndNonce) {
  const SecurityPolicy* b256 = PolicyByName("Basic256Sha256");
  Identity who{Identity::Kind::kCertificate, "", ""};
  SignatureData sig;
  auto token = Build(who, {TokenPolicy("x", UserTokenType::kCertificate, b256->uri)}, &PolicyNone(), sig);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  Reader r(token->body);
  EXPECT_EQ(r.String(), "x");
  EXPECT_EQ(r.Bytes(), client_.der);
  EXPECT_EQ(sig.algorithm, b256->asym_signature_uri);
  auto client_cert = ParseCertificate(client_.der).value();
  EXPECT_TRUE(RsaVerify(client_cert.key.get(), EVP_sha256(), server_.der + nonce_, sig.signature));
  EXPECT_FALSE(RsaVerify(client_cert.key.get(), EVP_sha256(), server_.der + "other", sig.signature));

  auto open = Build(who, {TokenPolicy("x", UserTokenType::kCertificate, "")}, &PolicyNone(), sig);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().Text(), "the server offers no security policy to sign the certificate identity with");
}

}  // namespace
}  // namespace opcua
