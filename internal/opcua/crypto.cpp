/*
 * Wraps OpenSSL for OPC UA message security: policy lookup, certificate and key parsing, RSA
 * signing and encryption, and the derivation and use of symmetric keys. A SecurityPolicy row
 * supplies the digests and key lengths that DeriveKeys turns into a signing key, an encryption key
 * and an IV, and AesCbc takes a key and IV of that kind. PEM text is first reduced to DER bytes,
 * which are then parsed into OpenSSL objects held by owning pointers. Failures come back as
 * base::Result or base::Status, while RsaVerify folds them into false and RandomBytes aborts. Much
 * of the error text is drawn from OpenSSL's per-thread error queue, so code that drops an error
 * also empties that queue.
 */
#include "internal/opcua/crypto.h"

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <openssl/sha.h>

#include <cstring>
#include <ctime>

#include "base/text.h"

namespace opcua {
namespace {

// PolicyNone returns element 0, so the None row must stay first. Its digest pointers are null, so
// they must not be called for that policy.
const SecurityPolicy kPolicies[] = {
    {"None", "http://opcfoundation.org/UA/SecurityPolicy#None", true, nullptr, false, nullptr, 0, 0, 0, "", ""},
    {"Basic128Rsa15", "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", false, EVP_sha1, false,
     EVP_sha1, 16, 16, 16, "http://www.w3.org/2000/09/xmldsig#rsa-sha1", "http://www.w3.org/2001/04/xmlenc#rsa-1_5"},
    {"Basic256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256", false, EVP_sha1, true, EVP_sha1, 24, 32,
     32, "http://www.w3.org/2000/09/xmldsig#rsa-sha1", "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
    {"Basic256Sha256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", false, EVP_sha256, true,
     EVP_sha256, 32, 32, 32, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
     "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
};

// Reports the oldest queued error, usually the root cause, and discards the rest so that they
// cannot be blamed on a later call.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// These casts carry no length and promise no terminating NUL, so the size has to be passed to
// OpenSSL alongside the pointer.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Yields 0, the Unix epoch, when the time cannot be converted; as a not_after value that makes
// CheckValidity report expiry for any later time.
int64_t AsnTimeToUnix(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // timegm reads the fields as UTC; mktime would shift the result by the host's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

// The first PEM block: its type and bytes.
base::Result<std::pair<std::string, std::string>> FirstPemBlock(std::string_view pem) {
  // The BIO reads the caller's memory in place without copying it, which works because it is gone
  // before this function returns.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // A failed search leaves an entry in the error queue, which would otherwise surface in the
    // next OpenSSLError message.
    ERR_clear_error();
    return base::Fail("no PEM block found");
  }
  // PEM_read_bio allocates all three buffers, so the contents are copied out before they are
  // freed. The header is never interpreted, so a body encrypted through PEM headers is not
  // decrypted here.
  std::pair<std::string, std::string> out{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

}  // namespace

base::Result<SecurityMode> ParseSecurityMode(std::string_view name) {
  if (name == "None") return SecurityMode::kNone;
  if (name == "Sign") return SecurityMode::kSign;
  if (name == "SignAndEncrypt") return SecurityMode::kSignAndEncrypt;
  return base::Failf("unknown security mode {}", base::Quote(name));
}

// The fallback covers enum values outside the three modes; ParseSecurityMode does not accept
// "Invalid" back.
std::string_view SecurityModeName(SecurityMode m) {
  switch (m) {
    case SecurityMode::kNone: return "None";
    case SecurityMode::kSign: return "Sign";
    case SecurityMode::kSignAndEncrypt: return "SignAndEncrypt";
    default: return "Invalid";
  }
}

const SecurityPolicy& PolicyNone() { return kPolicies[0]; }

// The pointer refers to a row of the static table, so the caller must not free it. An unknown name
// gives null.
const SecurityPolicy* PolicyByName(std::string_view name) {
  for (const auto& p : kPolicies)
    if (p.name == name) return &p;
  return nullptr;
}

const SecurityPolicy* PolicyByUri(std::string_view uri) {
  for (const auto& p : kPolicies)
    if (p.uri == uri) return &p;
  return nullptr;
}

base::Result<Certificate> ParseCertificate(std::string_view der) {
  // d2i_X509 advances the pointer it is given, hence a local copy.
  const unsigned char* p = U(der);
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return base::Failf("parse certificate: {}", OpenSSLError());
  std::unique_ptr<X509, decltype(&X509_free)> cert(x, X509_free);
  Certificate out;
  out.der = std::string(der);
  EVP_PKEY* key = X509_get_pubkey(x);
  if (key == nullptr) return base::Failf("certificate public key: {}", OpenSSLError());
  // X509_get_pubkey hands over a reference that must be released. Storing it before the RSA check
  // lets the early return free it.
  out.key = PublicKey(key, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return base::Fail("certificate key is not RSA");
  out.not_before = AsnTimeToUnix(X509_get0_notBefore(x));
  out.not_after = AsnTimeToUnix(X509_get0_notAfter(x));
  // The decoded list is a separate allocation that needs its own free, while its entries are only
  // borrowed from it. Without the extension, application_uri keeps its default.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type == GEN_URI) {
        const ASN1_STRING* s = n->d.uniformResourceIdentifier;
        // The first URI entry wins. The explicit length is needed because ASN.1 strings need not
        // end in NUL.
        out.application_uri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                   static_cast<size_t>(ASN1_STRING_length(s)));
        break;
      }
    }
    GENERAL_NAMES_free(names);
  }
  return out;
}

// Both bounds are inclusive: a time equal to not_before or not_after still passes.
base::Status CheckValidity(const Certificate& cert, int64_t now) {
  if (now < cert.not_before) return base::Fail("certificate is not yet valid");
  if (now > cert.not_after) return base::Fail("certificate has expired");
  return {};
}

// Only unwraps the PEM; the DER bytes it returns have not been checked to be a certificate, which
// is left to ParseCertificate.
base::Result<std::string> PemDecodeCertificate(std::string_view pem) {
  auto block = FirstPemBlock(pem);
  if (!block) return std::unexpected(block.error());
  if (block->first != "CERTIFICATE")
    return base::Failf("PEM block type {}, want CERTIFICATE", base::Quote(block->first));
  return std::move(block->second);
}

// Accepts PKCS8 and PKCS1 blocks, told apart by the PEM label. An "ENCRYPTED PRIVATE KEY" block
// matches neither and is refused, as no passphrase is handled.
base::Result<PrivateKey> PemDecodeRSAPrivateKey(std::string_view pem) {
  auto block = FirstPemBlock(pem);
  if (!block) return std::unexpected(block.error());
  const std::string& der = block->second;
  const unsigned char* p = U(der);
  EVP_PKEY* key = nullptr;
  if (block->first == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info == nullptr) return base::Failf("parse PKCS8 key: {}", OpenSSLError());
    key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key == nullptr) return base::Failf("parse PKCS8 key: {}", OpenSSLError());
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
      // The type name belongs to the key, so it is copied before the key is freed.
      std::string kind = EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "unknown";
      EVP_PKEY_free(key);
      return base::Failf("PKCS8 key is not RSA (got {})", kind);
    }
  } else if (block->first == "RSA PRIVATE KEY") {
    // PKCS1 data carries no algorithm identifier, so the key type has to be given.
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (key == nullptr) return base::Failf("parse PKCS1 key: {}", OpenSSLError());
  } else {
    return base::Failf("PEM block type {}, want PRIVATE KEY or RSA PRIVATE KEY", base::Quote(block->first));
  }
  return PrivateKey(key, EVP_PKEY_free);
}

size_t KeyBytes(EVP_PKEY* key) { return static_cast<size_t>(EVP_PKEY_get_size(key)); }

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(U(out), static_cast<int>(n)) != 1) abort();  // no safe way on without randomness
  return out;
}

std::string Sha1(std::string_view data) {
  // SHA1 takes no output size and writes 20 bytes, so the buffer must be at least that long.
  std::string out(20, '\0');
  SHA1(U(data), data.size(), U(out));
  return out;
}

base::Result<std::string> RsaSign(EVP_PKEY* key, const EVP_MD* md, std::string_view data) {
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // This context belongs to the digest context and must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return base::Failf("sign: {}", OpenSSLError());
  size_t len = 0;
  // With a null output, this call only reports the largest possible signature size; the second
  // call signs and sets the actual length.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, U(data), data.size()) != 1)
    return base::Failf("sign: {}", OpenSSLError());
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), U(sig), &len, U(data), data.size()) != 1)
    return base::Failf("sign: {}", OpenSSLError());
  sig.resize(len);
  return sig;
}

bool RsaVerify(EVP_PKEY* key, const EVP_MD* md, std::string_view data, std::string_view sig) {
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx.get(), U(sig), sig.size(), U(data), data.size()) == 1;
  // A bad signature is an ordinary outcome here, so its queued errors are dropped instead of
  // leaking into a later message.
  ERR_clear_error();
  return ok;
}

// PKCS1 padding takes at least 11 bytes; OAEP takes two digests plus 2, which is 42 with the
// 20-byte SHA-1 set in RsaCrypt. A 256-byte key thus leaves 245 or 214 bytes per block.
size_t RsaPlainBlock(EVP_PKEY* key, bool oaep) { return KeyBytes(key) - (oaep ? 42 : 11); }

// Handles data longer than one RSA block by processing it piecewise. With a 256-byte key and OAEP,
// 500 bytes are encrypted as 214, 214 and 72, giving 768 bytes; decryption splits those into three
// blocks of 256. Empty input gives empty output.
static base::Result<std::string> RsaCrypt(EVP_PKEY* key, bool oaep, bool encrypt, std::string_view data) {
  size_t in_block = encrypt ? RsaPlainBlock(key, oaep) : KeyBytes(key);
  if (!encrypt && data.size() % in_block != 0) return base::Fail("decrypt: data is not a whole number of blocks");
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  int rc = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (rc != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) != 1)
    return base::Failf("rsa: {}", OpenSSLError());
  // Changing this digest would also change the padding overhead that RsaPlainBlock assumes.
  if (oaep && (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
               EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1))
    return base::Failf("rsa: {}", OpenSSLError());
  std::string out;
  for (size_t at = 0; at < data.size(); at += in_block) {
    std::string_view in = data.substr(at, in_block);
    // OpenSSL reads len as the buffer capacity and overwrites it with the bytes produced, so it is
    // reset for each block.
    size_t len = KeyBytes(key);
    std::string buf(len, '\0');
    rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), U(buf), &len, U(in), in.size())
                 : EVP_PKEY_decrypt(ctx.get(), U(buf), &len, U(in), in.size());
    if (rc != 1) return base::Failf("{}: {}", encrypt ? "encrypt" : "decrypt", OpenSSLError());
    out.append(buf.data(), len);
  }
  return out;
}

base::Result<std::string> RsaEncrypt(EVP_PKEY* key, bool oaep, std::string_view data) {
  return RsaCrypt(key, oaep, true, data);
}

base::Result<std::string> RsaDecrypt(EVP_PKEY* key, bool oaep, std::string_view data) {
  return RsaCrypt(key, oaep, false, data);
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // Sized for the largest digest, then cut to the length reported, such as 20 for SHA-1 or 32 for
  // SHA-256.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), U(data), data.size(), U(out), &len);
  out.resize(len);
  return out;
}

// Expands a secret into len bytes by chaining HMACs, as the TLS P_hash function does. For 72 bytes
// with SHA-1, the output grows through 20, 40, 60 and 80, and is then cut to 72.
std::string PHash(const EVP_MD* md, std::string_view secret, std::string_view seed, size_t len) {
  std::string out;
  std::string a = Hmac(md, secret, seed);
  while (out.size() < len) {
    out += Hmac(md, secret, a + std::string(seed));
    // The chain value advances only after it has been used; swapping the two steps would yield
    // different keys from the peer's.
    a = Hmac(md, secret, a);
  }
  out.resize(len);
  return out;
}

// Adds and strips no padding, so the caller must supply whole 16-byte blocks and gets the same
// number of bytes back. A 16-byte key selects AES-128; anything else is treated as AES-256, which
// needs 32 bytes.
base::Result<std::string> AesCbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view data) {
  if (data.size() % 16 != 0) return base::Fail("aes: data is not a whole number of blocks");
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, U(key), U(iv), encrypt ? 1 : 0) != 1)
    return base::Failf("aes: {}", OpenSSLError());
  // With padding left on, decryption would hold back the last block until a final call, and none
  // is made here.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size(), '\0');
  int len = 0;
  if (EVP_CipherUpdate(ctx.get(), U(out), &len, U(data), static_cast<int>(data.size())) != 1)
    return base::Failf("aes: {}", OpenSSLError());
  return out;
}

// Cuts one PHash stream into signing key, encryption key and IV, in that order, which both peers
// must share. For Basic256Sha256 the signing key is bytes 0 to 31, the encryption key 32 to 63,
// and the IV starts at 64. The policy needs a symmetric digest, so None cannot be used.
SymmetricKeys DeriveKeys(const SecurityPolicy& p, std::string_view secret, std::string_view seed) {
  std::string bytes = PHash(p.sym_digest(), secret, seed, p.sign_key_len + p.enc_key_len + SecurityPolicy::kBlockSize);
  SymmetricKeys k;
  k.sign_key = bytes.substr(0, p.sign_key_len);
  k.enc_key = bytes.substr(p.sign_key_len, p.enc_key_len);
  k.iv = bytes.substr(p.sign_key_len + p.enc_key_len, SecurityPolicy::kBlockSize);
  return k;
}

}  // namespace opcua
