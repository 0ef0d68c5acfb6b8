/*
 * Builds OpenSSL client contexts pinned to TLS 1.2, from files or from PEM text in memory. Both
 * entry points first decide whether TLS is wanted at all and return a null context with no error
 * if not. Otherwise they create a base context, install the trusted roots, then the client
 * certificate and its key. Each step works on the same context, and the first failure ends the
 * call with an error, so callers never receive a half-configured one.
 */
#include "internal/tlsutil/tlsutil.h"

#include "base/file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tlsutil {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The newest queued OpenSSL error as text; clears the queue.
std::string OpenSSLError(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  // Cleared only after the peek, so a stale error can't be blamed on a later, unrelated failure.
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

BioPtr MemBio(const std::string& text) {
  // The BIO reads text in place without copying it, so text must outlive the BIO.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// A TLS 1.2-only client context that verifies the server unless told not to.
base::Result<ClientConfig> NewBaseConfig(bool verify) {
  ClientConfig ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::Fail(OpenSSLError("SSL_CTX_new failed"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  // With SSL_VERIFY_NONE a client carries on with the handshake whatever the chain check finds.
  SSL_CTX_set_verify(ctx.get(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// Replaces the context's roots with every certificate of pem; false when
// not one certificate could be read from it.
bool SetRoots(SSL_CTX* ctx, const std::string& pem) {
  // A fresh store starts empty, so no system roots are trusted beside the given ones.
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  BioPtr bio = MemBio(pem);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference, so ours is dropped whether or not the add succeeded.
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  if (added == 0) {
    X509_STORE_free(store);
    return false;
  }
  SSL_CTX_set_cert_store(ctx, store);  // takes ownership
  return true;
}

// Installs the first certificate of cert_pem as the client certificate, the
// rest as its chain, and key_pem as its key.
base::Status UseClientPair(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
  BioPtr certs = MemBio(cert_pem);
  X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) {
    ERR_clear_error();
    return base::Fail("no certificate found in PEM data");
  }
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  // The context keeps its own reference to the leaf; ours goes before the result is checked, so
  // neither path leaks it.
  X509_free(leaf);
  if (used != 1) return base::Fail(OpenSSLError("unusable certificate"));
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    SSL_CTX_add0_chain_cert(ctx, extra);  // takes ownership
  }
  ERR_clear_error();

  BioPtr key_bio = MemBio(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    ERR_clear_error();
    return base::Fail("no private key found in PEM data");
  }
  const int key_used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (key_used != 1) {
    ERR_clear_error();
    return base::Fail("private key does not match public key");
  }
  // A key of another type than the certificate, say EC against RSA, goes into a slot of its own
  // and passes the call above; this check catches it.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return base::Fail("private key does not match public key");
  }
  return {};
}

}  // namespace

base::Result<ClientConfig> NewTLSConfig(const config::TLSConfig& cfg) {
  if (!cfg.Enabled()) return ClientConfig();

  // The CA is read and parsed before the client pair is opened, so with several bad files the CA's
  // error is the one reported.
  auto ca = base::ReadFile(cfg.CACertPath);
  if (!ca) return base::FailWrap("read CA cert", ca.error());

  auto ctx = NewBaseConfig(/*verify=*/true);
  if (!ctx) return ctx;
  if (!SetRoots(ctx->get(), *ca)) return base::Failf("failed to parse CA certificate from {}", cfg.CACertPath);

  auto cert = base::ReadFile(cfg.ClientCertPath);
  if (!cert) return base::FailWrap("load client certificate", cert.error());
  auto key = base::ReadFile(cfg.ClientKeyPath);
  if (!key) return base::FailWrap("load client certificate", key.error());
  if (auto used = UseClientPair(ctx->get(), *cert, *key); !used) {
    return base::FailWrap("load client certificate", used.error());
  }
  return ctx;
}

base::Result<ClientConfig> NewTLSConfigFromPEM(const std::string& ca_pem, const std::string& cert_pem,
                                               const std::string& key_pem, bool insecure_skip_verify) {
  if (ca_pem.empty() && cert_pem.empty() && key_pem.empty() && !insecure_skip_verify) return ClientConfig();
  // True when exactly one of the two is empty.
  if (cert_pem.empty() != key_pem.empty()) return base::Fail("client cert and key must both be set or both empty");

  auto ctx = NewBaseConfig(/*verify=*/!insecure_skip_verify);
  if (!ctx) return ctx;
  // A given CA must parse even when verification is skipped. The system's default roots are used
  // only when verifying without one.
  if (!ca_pem.empty()) {
    if (!SetRoots(ctx->get(), ca_pem)) return base::Fail("failed to parse CA certificate PEM");
  } else if (!insecure_skip_verify) {
    SSL_CTX_set_default_verify_paths(ctx->get());
  }
  if (!cert_pem.empty()) {
    if (auto used = UseClientPair(ctx->get(), cert_pem, key_pem); !used) {
      return base::FailWrap("load client certificate", used.error());
    }
  }
  return ctx;
}

}  // namespace tlsutil
