#include "internal/provision/keys.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace provision {
namespace {

struct X509ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct X509NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

base::Result<std::string> signedRequestPEM(EVP_PKEY* key, const std::string& common_name) {
  std::unique_ptr<X509_REQ, X509ReqFree> req(X509_REQ_new());
  std::unique_ptr<X509_NAME, X509NameFree> subject(X509_NAME_new());
  if (!req || !subject) return std::unexpected(internal::OpenSSLError("out of memory"));
  if (X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), subject.get()) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return std::unexpected(internal::OpenSSLError("cannot build the request"));
  }
  BIOPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) {
    return std::unexpected(internal::OpenSSLError("cannot encode the request"));
  }
  return internal::DrainMemBIO(out.get());
}

}  // namespace

base::Result<KeyAndCSR> GenerateKeyAndCSR(const std::string& common_name) {
  if (common_name.empty()) return base::Fail("commonName is required");
  PrivateKey key(EVP_EC_gen("P-256"));
  if (!key) return base::FailWrap("generate ecdsa key", internal::OpenSSLError("key generation failed"));
  auto csr = signedRequestPEM(key.get(), common_name);
  if (!csr) return base::FailWrap("create CSR", csr.error());
  return KeyAndCSR{std::move(key), std::move(*csr)};
}

base::Result<std::string> EncodeKeyPKCS8(EVP_PKEY* key) {
  BIOPtr out(BIO_new(BIO_s_mem()));
  if (key == nullptr || !out ||
      PEM_write_bio_PKCS8PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::FailWrap("marshal pkcs8", internal::OpenSSLError("no key"));
  }
  return internal::DrainMemBIO(out.get());
}

}  // namespace provision
