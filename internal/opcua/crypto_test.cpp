#include "internal/opcua/crypto.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/pem.h>

#include "internal/opcua/channel.h"
#include "internal/opcua/testing.h"

namespace opcua {
namespace {

std::string EcKeyPem() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(k);
  return pem;
}

TEST(CryptoTest, PemDecodingAcceptsCertificatesAndBothRsaKeyForms) {
  auto cert = testing::MakeCertificate("urn:test:pem");
  auto der = PemDecodeCertificate(cert.cert_pem + "trailing text is ignored");
  ASSERT_TRUE(der.has_value()) << der.error().Text();
  EXPECT_EQ(*der, cert.der);
  for (const std::string& pem : {cert.key_pkcs8_pem, cert.key_pkcs1_pem}) {
    auto key = PemDecodeRSAPrivateKey(pem);
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    EXPECT_EQ(EVP_PKEY_eq(key->get(), cert.key.get()), 1);
  }
  auto parsed = ParseCertificate(cert.der);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->application_uri, "urn:test:pem");
}

TEST(CryptoTest, PemDecodingNamesWhatIsWrong) {
  auto cert = testing::MakeCertificate("urn:test:pem");
  EXPECT_EQ(PemDecodeCertificate("no pem here").error().Text(), "no PEM block found");
  EXPECT_EQ(PemDecodeCertificate(cert.key_pkcs8_pem).error().Text(), "PEM block type \"PRIVATE KEY\", want CERTIFICATE");
  EXPECT_EQ(PemDecodeRSAPrivateKey("").error().Text(), "no PEM block found");
  EXPECT_EQ(PemDecodeRSAPrivateKey(cert.cert_pem).error().Text(),
            "PEM block type \"CERTIFICATE\", want PRIVATE KEY or RSA PRIVATE KEY");
  EXPECT_EQ(PemDecodeRSAPrivateKey(EcKeyPem()).error().Text(), "PKCS8 key is not RSA (got EC)");
  std::string broken = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  auto bad = PemDecodeRSAPrivateKey(broken);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("parse PKCS1 key: ", 0), 0u) << bad.error().Text();
}

TEST(CryptoTest, CertificateValidityIsChecked) {
  auto cert = ParseCertificate(testing::MakeCertificate("urn:x", 10, 20).der).value();
  int64_t now = std::time(nullptr);
  EXPECT_EQ(CheckValidity(cert, now).error().Text(), "certificate is not yet valid");
  EXPECT_TRUE(CheckValidity(cert, now + 15 * 86400).has_value());
  EXPECT_EQ(CheckValidity(cert, now + 21 * 86400).error().Text(), "certificate has expired");
  EXPECT_FALSE(ParseCertificate("not der").has_value());
}

TEST(CryptoTest, RsaOperationsRoundTripOverSeveralBlocks) {
  for (int bits : {2048, 4096}) {
    auto c = testing::MakeCertificate("urn:x", -1, 1, bits);
    auto pub = ParseCertificate(c.der).value().key;
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
    for (bool oaep : {false, true}) {
      SCOPED_TRACE(fmt::format("{} bits oaep={}", bits, oaep));
      auto enc = RsaEncrypt(pub.get(), oaep, data);
      ASSERT_TRUE(enc.has_value()) << enc.error().Text();
      size_t blocks = (data.size() + RsaPlainBlock(pub.get(), oaep) - 1) / RsaPlainBlock(pub.get(), oaep);
      EXPECT_EQ(enc->size(), blocks * KeyBytes(pub.get()));
      auto dec = RsaDecrypt(c.key.get(), oaep, *enc);
      ASSERT_TRUE(dec.has_value()) << dec.error().Text();
      EXPECT_EQ(*dec, data);
    }
    auto sig = RsaSign(c.key.get(), EVP_sha256(), data).value();
    EXPECT_TRUE(RsaVerify(pub.get(), EVP_sha256(), data, sig));
    EXPECT_FALSE(RsaVerify(pub.get(), EVP_sha1(), data, sig));
    data[3] ^= 1;
    EXPECT_FALSE(RsaVerify(pub.get(), EVP_sha256(), data, sig));
  }
}

TEST(CryptoTest, DerivedKeysHaveThePolicyLengthsAndDifferPerSide) {
  for (const char* name : {"Basic128Rsa15", "Basic256", "Basic256Sha256"}) {
    const SecurityPolicy& p = *PolicyByName(name);
    std::string a = RandomBytes(p.nonce_len), b = RandomBytes(p.nonce_len);
    SymmetricKeys client = DeriveKeys(p, b, a), server = DeriveKeys(p, a, b);
    EXPECT_EQ(client.sign_key.size(), p.sign_key_len) << name;
    EXPECT_EQ(client.enc_key.size(), p.enc_key_len) << name;
    EXPECT_EQ(client.iv.size(), 16u) << name;
    EXPECT_NE(client.sign_key, server.sign_key) << name;
    // P_SHA is a prefix-stable stream: a longer output starts with a shorter one.
    EXPECT_EQ(PHash(p.sym_digest(), a, b, 80).substr(0, 40), PHash(p.sym_digest(), a, b, 40));
    std::string plain(64, 'q');
    auto enc = AesCbc(true, client.enc_key, client.iv, plain).value();
    EXPECT_NE(enc, plain);
    EXPECT_EQ(AesCbc(false, client.enc_key, client.iv, enc).value(), plain);
  }
  EXPECT_FALSE(AesCbc(true, std::string(32, 'k'), std::string(16, 'i'), "short").has_value());
  EXPECT_EQ(PolicyByName("basic256sha256"), nullptr);
  EXPECT_EQ(PolicyByUri("http://opcfoundation.org/UA/SecurityPolicy#Basic256")->name, "Basic256");
}

TEST(CryptoTest, EndpointUrlsAreParsed) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
  };
  const Case good[] = {
      {"opc.tcp://127.0.0.1:4841", "127.0.0.1", 4841},
      {"OPC.TCP://plc.local/path/x", "plc.local", 4840},
      {"opc.tcp://[::1]:48010/", "::1", 48010},
  };
  for (const auto& c : good) {
    auto a = ParseEndpointUrl(c.url);
    ASSERT_TRUE(a.has_value()) << c.url << ": " << a.error().Text();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
  for (const char* bad : {"http://x:1", "opc.tcp://", "opc.tcp://:4840", "opc.tcp://h:0", "opc.tcp://h:99999",
                          "opc.tcp://h:12ab"}) {
    EXPECT_FALSE(ParseEndpointUrl(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace opcua
