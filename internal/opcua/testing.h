// Test support: the OPC UA test server (node, started on 127.0.0.1 on a free
// port with its PKI in a temporary folder) and throw-away certificates.
#pragma once

#include <sys/types.h>

#include <memory>

#include <string>

#include "base/error.h"
#include "internal/opcua/crypto.h"

namespace opcua::testing {

// False when node is not installed; the reason goes to why.
bool NodeAvailable(std::string& why);

class TestServer {
 public:
  struct Options {
    bool reject_unknown_certificates = false;
    // PEM texts of the server's own certificate and key; empty lets it make one.
    std::string cert_pem;
    std::string key_pem;
    // Variables "ns=1;s=Fast.<i>" that change every 10 ms.
    int fast_variables = 0;
  };
  // Installs the server's packages when they are missing, then starts it.
  static base::Result<std::unique_ptr<TestServer>> Start(Options options);
  static base::Result<std::unique_ptr<TestServer>> Start() { return Start(Options{}); }
  ~TestServer();

  std::string Url() const;
  uint16_t Port() const { return port_; }
  void Stop();
  // Stops and starts again on the same port with the same PKI (and so the
  // same server certificate).
  base::Status Restart();
  // Freezes the process (SIGSTOP): its connections stay open and silent.
  void Pause();
  void Resume();

 private:
  TestServer() = default;
  base::Status Launch();

  Options options_;
  std::string dir_;  // temporary folder: PKI and log
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

struct TestCertificate {
  std::string der;
  std::string cert_pem;
  std::string key_pkcs8_pem;
  std::string key_pkcs1_pem;
  PrivateKey key;
};

// A self-signed RSA certificate for uri, valid from now+from_days to now+to_days.
TestCertificate MakeCertificate(const std::string& uri, int from_days = -1, int to_days = 365, int bits = 2048);

}  // namespace opcua::testing
