// The machine's key pair and the certificate signing request for it.
#pragma once

#include <string>

#include "base/error.h"
#include "internal/provision/openssl_util.h"

namespace provision {

struct KeyAndCSR {
  PrivateKey key;       // ECDSA on P-256
  std::string csr_pem;  // "CERTIFICATE REQUEST", subject CN only, signed with SHA-256
};

// A fresh key from the system's secure random source and a request whose
// subject holds common_name as its only part.
base::Result<KeyAndCSR> GenerateKeyAndCSR(const std::string& common_name);

// The key as PKCS#8 in a "PRIVATE KEY" PEM block.
base::Result<std::string> EncodeKeyPKCS8(EVP_PKEY* key);

}  // namespace provision
