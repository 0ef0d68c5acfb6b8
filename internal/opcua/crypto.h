// The security policies and the OpenSSL operations they are made of.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/error.h"

namespace opcua {

enum class SecurityMode : uint32_t { kInvalid = 0, kNone = 1, kSign = 2, kSignAndEncrypt = 3 };

// "None", "Sign", "SignAndEncrypt" (exact case).
base::Result<SecurityMode> ParseSecurityMode(std::string_view name);
std::string_view SecurityModeName(SecurityMode m);

struct SecurityPolicy {
  std::string_view name;  // "Basic256Sha256"
  std::string_view uri;
  bool none;
  const EVP_MD* (*asym_digest)();  // RSA PKCS#1 v1.5 signatures
  bool oaep;                       // RSA-OAEP (SHA-1) instead of PKCS#1 v1.5 encryption
  const EVP_MD* (*sym_digest)();   // HMAC and key derivation
  size_t sign_key_len;
  size_t enc_key_len;
  size_t nonce_len;
  std::string_view asym_signature_uri;
  std::string_view asym_encryption_uri;

  size_t SymSignatureLen() const { return static_cast<size_t>(EVP_MD_get_size(sym_digest())); }
  static constexpr size_t kBlockSize = 16;  // AES-CBC
};

const SecurityPolicy& PolicyNone();
// By name ("Basic256") or by URI; nullptr when unknown.
const SecurityPolicy* PolicyByName(std::string_view name);
const SecurityPolicy* PolicyByUri(std::string_view uri);

using PrivateKey = std::shared_ptr<EVP_PKEY>;
using PublicKey = std::shared_ptr<EVP_PKEY>;

// A parsed X.509 certificate with its DER bytes.
struct Certificate {
  std::string der;
  PublicKey key;
  int64_t not_before = 0;  // Unix seconds
  int64_t not_after = 0;
  std::string application_uri;  // the URI in subjectAltName, if any
};

base::Result<Certificate> ParseCertificate(std::string_view der);
// Fails when now (Unix seconds) lies outside the certificate's validity.
base::Status CheckValidity(const Certificate& cert, int64_t now);

// DER bytes of the first PEM block, which must be a CERTIFICATE.
base::Result<std::string> PemDecodeCertificate(std::string_view pem);
// The RSA key of the first PEM block: "PRIVATE KEY" (PKCS#8) or "RSA PRIVATE KEY" (PKCS#1).
base::Result<PrivateKey> PemDecodeRSAPrivateKey(std::string_view pem);

size_t KeyBytes(EVP_PKEY* key);  // RSA modulus length
std::string RandomBytes(size_t n);
std::string Sha1(std::string_view data);

base::Result<std::string> RsaSign(EVP_PKEY* key, const EVP_MD* md, std::string_view data);
bool RsaVerify(EVP_PKEY* key, const EVP_MD* md, std::string_view data, std::string_view sig);
// Encrypts in blocks of the key's plain-text size.
base::Result<std::string> RsaEncrypt(EVP_PKEY* key, bool oaep, std::string_view data);
base::Result<std::string> RsaDecrypt(EVP_PKEY* key, bool oaep, std::string_view data);
// Plain-text bytes that fit in one encrypted block.
size_t RsaPlainBlock(EVP_PKEY* key, bool oaep);

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data);
// The P_SHA key-derivation function (TLS 1.0 style).
std::string PHash(const EVP_MD* md, std::string_view secret, std::string_view seed, size_t len);
// AES-CBC without padding; data must be a multiple of 16 bytes.
base::Result<std::string> AesCbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view data);

// The keys one side of a secure channel signs and encrypts with.
struct SymmetricKeys {
  std::string sign_key;
  std::string enc_key;
  std::string iv;
};
// Keys for the side whose peer supplied `secret`: the client's keys are
// Derive(policy, server_nonce, client_nonce), the server's the reverse.
SymmetricKeys DeriveKeys(const SecurityPolicy& p, std::string_view secret, std::string_view seed);

}  // namespace opcua
