/*
 * Builds a certificate authority with OpenSSL entirely in memory and issues leaf certificates from
 * it as PEM text. The constructor makes a P-256 key and a self-signed certificate. IssueServer and
 * IssueClient create a fresh key, while SignRequest takes key and subject from a request; all
 * three end in Impl::sign, which sets serial, validity and extensions. A failed key generation for
 * the CA, extension or signature throws, whereas a request that cannot be used gives an empty
 * string.
 */
#include "tests/fakeclaim/signing_ca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace fakeclaim {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("signing CA: ") + what);
}

// Frees an OpenSSL object at the end of its scope with the function given as template argument.
// The conversion to T* lets it be passed straight to OpenSSL calls, and the deleted copy prevents
// a double free.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p;
  explicit Owned(T* p) : p(p) {}
  ~Owned() { Free(p); }
  Owned(const Owned&) = delete;
  operator T*() const { return p; }
};
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Req = Owned<X509_REQ, X509_REQ_free>;
// BIO_free returns an int and so does not fit the void function pointer that Owned takes.
void bioFree(BIO* b) { BIO_free(b); }
using Bio = Owned<BIO, bioFree>;

// The pointer refers to the BIO's own buffer, so the bytes are copied before the caller frees the
// BIO.
std::string drain(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pemOf(X509* cert) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b, cert);
  return drain(b);
}

std::string pemOf(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  // A null cipher writes the private key unencrypted, so it can be loaded without a password.
  PEM_write_bio_PKCS8PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  return drain(b);
}

// The context names issuer and subject because some values are computed from them: "hash" digests
// the subject's public key, which therefore has to be set before this call. X509_add_ext stores a
// copy, so the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The caller owns the result, which is null when the text does not parse. The error queue is
// cleared because OpenSSL keeps it per thread, and a leftover entry could be mistaken for the
// failure of a later TLS call.
X509_REQ* parseRequest(std::string_view pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  ERR_clear_error();
  return req;
}

}  // namespace

struct SigningCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Starts at 2 because the CA's own certificate has serial 1. Mutable, since issuing is const for
  // callers.
  mutable long next_serial = 2;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  // A certificate for pub with the given subject, signed by this CA.
  std::string sign(X509_NAME* subject, EVP_PKEY* pub, time_t not_after, bool server) const {
    Cert c(X509_new());
    // The stored value 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), next_serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    // Zero offsets from not_after make this an absolute time. A time in the past is accepted and
    // gives an expired certificate.
    X509_time_adj_ex(X509_getm_notAfter(c), 0, 0, &not_after);
    X509_set_subject_name(c, subject);
    X509_set_issuer_name(c, X509_get_subject_name(cert));
    X509_set_pubkey(c, pub);
    addExt(c, cert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, cert, NID_key_usage, "critical,digitalSignature");
    addExt(c, cert, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
    // Clients that connect by address check the IP entry here, not the common name.
    if (server) addExt(c, cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // The signature covers every field, so it has to come last.
    check(X509_sign(c, key, EVP_sha256()) > 0, "sign");
    return pemOf(c);
  }
};

SigningCA::SigningCA(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  check(impl_->key != nullptr, "key");
  impl_->cert = X509_new();
  X509* c = impl_->cert;
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 30L * 86400);
  X509_set_pubkey(c, impl_->key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // Self-signed means issuer equals subject, so this must follow the common name entry above.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  addExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
  addExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(c, c, NID_subject_key_identifier, "hash");
  check(X509_sign(c, impl_->key, EVP_sha256()) > 0, "sign CA");
  cert_pem_ = pemOf(c);
}

SigningCA::~SigningCA() = default;

IssuedCert SigningCA::IssueServer() const {
  Key key(EVP_EC_gen("P-256"));
  Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  return {impl_->sign(name, key, time(nullptr) + 86400, true), pemOf(key)};
}

IssuedCert SigningCA::IssueClient(const std::string& common_name, std::chrono::system_clock::time_point not_after,
                                  const std::string& organization) const {
  Key key(EVP_EC_gen("P-256"));
  Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  if (!organization.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(organization.c_str()),
                               -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return {impl_->sign(name, key, std::chrono::system_clock::to_time_t(not_after), false), pemOf(key)};
}

std::string SigningCA::SignRequest(std::string_view csr_pem, std::chrono::system_clock::time_point not_after) const {
  X509_REQ* raw = parseRequest(csr_pem);
  if (raw == nullptr) return "";
  Req req(raw);
  // Returns a reference of its own, which Key releases; the subject name used below still belongs
  // to the request.
  Key pub(X509_REQ_get_pubkey(req));
  // Verifying with the request's own key proves that the requester holds the matching private key.
  if (pub == nullptr || X509_REQ_verify(req, pub) != 1) {
    ERR_clear_error();
    return "";
  }
  // Only subject and key are taken over. Extensions asked for in the request are ignored, and the
  // result is always a client certificate.
  return impl_->sign(X509_REQ_get_subject_name(req), pub, std::chrono::system_clock::to_time_t(not_after), false);
}

// Reads the first common name without checking the request's signature. The bytes are returned as
// stored, with no conversion of their encoding.
std::string RequestCommonName(std::string_view csr_pem) {
  X509_REQ* raw = parseRequest(csr_pem);
  if (raw == nullptr) return "";
  Req req(raw);
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  const int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace fakeclaim
