/*
 * Builds X.509 certificates with OpenSSL for tests, all in memory until WriteFile puts a text on
 * disk. The TestCA constructor makes a key and a self-signed root; Issue then makes a fresh key
 * and a leaf signed with the root's key, and hands both back as PEM. Both paths go through NewCert
 * for the common fields, then AddExt for the extensions, and X509_sign comes last because the
 * signature covers everything set before it.
 */
#include "tests/fakeplatform/test_pki.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fakeplatform {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "EC key");
  return key;
}

std::string PemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string PemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The value is in OpenSSL's configuration syntax. "hash" is computed from cert's public key and
// "keyid" is taken from issuer's key identifier, so the key must be set first and the root must
// carry its identifier before it issues. X509_add_ext stores a copy, hence the free.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(const std::string& cn, EVP_PKEY* key, long serial) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour back tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Serial 1 is the root's own, so leaves start at 2; mutable because Issue is const.
  mutable long next_serial = 2;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCA::TestCA(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = NewKey();
  impl_->cert = NewCert(common_name, impl_->key, 1);
  // A self-signed root names itself as issuer; leaves copy this subject as theirs.
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  AddExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  Check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "sign CA");
  cert_pem_ = PemOf(impl_->cert);
}

TestCA::~TestCA() = default;
TestCA::TestCA(TestCA&&) noexcept = default;
TestCA& TestCA::operator=(TestCA&&) noexcept = default;

CertPair TestCA::Issue(const std::string& common_name, const std::vector<std::string>& names) const {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(common_name, key, impl_->next_serial++);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  AddExt(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, impl_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(cert, impl_->cert, NID_ext_key_usage, "serverAuth,clientAuth");
  AddExt(cert, impl_->cert, NID_authority_key_identifier, "keyid");
  if (!names.empty()) {
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "" : ",") + std::string(IsIP(n) ? "IP:" : "DNS:") + n;
    AddExt(cert, impl_->cert, NID_subject_alt_name, san);
  }
  Check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "sign leaf");
  CertPair pair{PemOf(cert), PemOf(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

std::string WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

}  // namespace fakeplatform
