// What the renewer needs to know of the client certificate.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace provision {

struct ClientCert {
  std::string common_name;
  std::chrono::system_clock::time_point not_after;
};

// Parses the first PEM block of pem, whatever its type, as an X.509 certificate.
base::Result<ClientCert> ParseClientCertPEM(std::string_view pem);

// Reads and parses a certificate file.
base::Result<ClientCert> LoadClientCert(const std::string& path);

}  // namespace provision
