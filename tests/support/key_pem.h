// A fresh P-256 private key in PEM, for tests and benchmarks that need a key
// the way the controller's certificate files hold it.
#pragma once

#include <string>

namespace testsupport {

std::string NewP256KeyPEM();

}  // namespace testsupport
