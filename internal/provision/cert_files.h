// The certificate folder: the client key and certificate and the CAs the
// link trusts, replaced together or not at all.
#pragma once

#include <string>

#include <openssl/evp.h>

#include "base/error.h"

namespace provision {

inline constexpr char kClientKeyFile[] = "client.key";
inline constexpr char kClientCertFile[] = "client.crt";
inline constexpr char kServerCAFile[] = "server-ca.pem";
inline constexpr char kTenantCAFile[] = "tenant-ca.pem";

// Where each file goes. The link may be configured with other names than
// the standard ones; whoever renews must write where the link reads.
struct CertPaths {
  std::string client_key;
  std::string client_cert;
  std::string server_ca;
  std::string tenant_ca;

  // The standard names inside dir.
  static CertPaths InDir(const std::string& dir);
};

struct CertMaterial {
  std::string client_cert_pem;
  EVP_PKEY* client_key = nullptr;  // not owned
  std::string server_ca_pem;
  std::string tenant_ca_pem;  // optional: an existing tenant CA file is kept when empty
};

// Writes the material into dir (created with mode 0700 when missing) under
// the standard names.
base::Status WriteCertMaterial(const std::string& dir, const CertMaterial& material);

// Writes the material to the given paths, whose folders must exist. Every
// file is written and flushed to a fresh temporary beside its target first;
// only when all of them are complete are they renamed over the targets, so a
// failure leaves the previous key and certificate pair in place.
base::Status WriteCertFiles(const CertPaths& paths, const CertMaterial& material);

}  // namespace provision
