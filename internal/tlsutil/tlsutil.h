// TLS client settings for the platform link and for edge apps' MQTT brokers:
// TLS 1.2 exactly, the given CA as the only roots, an optional client pair.
#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "base/error.h"
#include "internal/config/config.h"

namespace tlsutil {

// A ready OpenSSL client context. Connections made from it still need the
// expected server name set on each SSL (SSL_set1_host and SNI).
using ClientConfig = std::shared_ptr<SSL_CTX>;

// From the certificate files named by cfg. nullptr (and no error) when mTLS
// is off, i.e. one of the three paths is empty. Reads the files on every call,
// so a renewed certificate is picked up by the next call.
base::Result<ClientConfig> NewTLSConfig(const config::TLSConfig& cfg);

// From PEM texts held in memory. nullptr when all three texts are empty and
// verification is not skipped.
base::Result<ClientConfig> NewTLSConfigFromPEM(const std::string& ca_pem, const std::string& cert_pem,
                                               const std::string& key_pem, bool insecure_skip_verify);

}  // namespace tlsutil
