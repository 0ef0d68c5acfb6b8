#include "internal/provision/keys.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>

#include <gtest/gtest.h>

#include "internal/provision/client_cert.h"
#include "tests/fakeclaim/signing_ca.h"

namespace provision {
namespace {

TEST(GenerateKeyAndCSR, RequestCarriesOnlyTheCommonNameAndVerifies) {
  auto made = GenerateKeyAndCSR("gw-17 ünïcode");
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  ASSERT_TRUE(made->csr_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));

  BIOPtr in(BIO_new_mem_buf(made->csr_pem.data(), static_cast<int>(made->csr_pem.size())));
  X509_REQ* req = PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req)), 1);
  EXPECT_EQ(fakeclaim::RequestCommonName(made->csr_pem), "gw-17 ünïcode");
  EXPECT_EQ(X509_REQ_get_attr_count(req), 0) << "no extensions or other attributes";
  EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_REQ_verify(req, made->key.get()), 1) << "signed by the new key";

  char curve[64] = {};
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_utf8_string_param(made->key.get(), "group", curve, sizeof curve, &len), 1);
  EXPECT_STREQ(curve, "prime256v1");
  X509_REQ_free(req);
}

TEST(GenerateKeyAndCSR, FreshKeyEveryTimeAndEmptyNameRefused) {
  auto a = GenerateKeyAndCSR("gw");
  auto b = GenerateKeyAndCSR("gw");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*EncodeKeyPKCS8(a->key.get()), *EncodeKeyPKCS8(b->key.get()));

  auto none = GenerateKeyAndCSR("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "commonName is required");
}

TEST(EncodeKeyPKCS8, RoundTripsAsPrivateKeyBlock) {
  auto made = GenerateKeyAndCSR("gw");
  ASSERT_TRUE(made.has_value());
  auto pem = EncodeKeyPKCS8(made->key.get());
  ASSERT_TRUE(pem.has_value());
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *pem;

  BIOPtr in(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  PrivateKey back(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), made->key.get()), 1);

  EXPECT_FALSE(EncodeKeyPKCS8(nullptr).has_value());
}

TEST(ParseClientCertPEM, ReadsNameAndExpiryOfTheFirstBlock) {
  using namespace std::chrono;
  fakeclaim::SigningCA ca("ca");
  const auto expiry = time_point_cast<seconds>(system_clock::now() + hours(24 * 3));
  const auto issued = ca.IssueClient("gw-17", expiry);

  auto cert = ParseClientCertPEM(issued.cert_pem + ca.cert_pem());
  ASSERT_TRUE(cert.has_value()) << cert.error().Text();
  EXPECT_EQ(cert->common_name, "gw-17");
  EXPECT_EQ(cert->not_after, expiry);

  auto none = ParseClientCertPEM("not a pem");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no PEM block found");

  // The first block is taken whatever its type, so a key first is an error.
  auto key_first = ParseClientCertPEM(issued.key_pem + issued.cert_pem);
  EXPECT_FALSE(key_first.has_value());
}

}  // namespace
}  // namespace provision
