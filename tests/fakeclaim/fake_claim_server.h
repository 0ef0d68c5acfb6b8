// A claim endpoint for tests: HTTPS on 127.0.0.1 with a certificate from its
// own test CA. It checks the JSON body and signs the request, or misbehaves
// in one of the ways a real endpoint might.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakeclaim/signing_ca.h"

namespace fakeclaim {

enum class Mode {
  kSign,              // 200 with the signed certificate and the CAs
  kForbiddenLongBody, // 403 with a body of 600 bytes after leading blanks
  kCreated,           // 201 with a valid-looking answer
  kMissingCert,       // 200 without client_cert_pem
  kMissingServerCA,   // 200 without server_ca_cert_pem
  kNeverAnswer,       // reads the request, never answers
  kTLS13Only,         // the handshake offers TLS 1.3 only
  kRedirect,          // 307 to the same endpoint
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string accept;
  std::string body;
  bool body_ok = false;  // exactly {"claim_token","csr_pem"}, both strings, in that order
  std::string claim_token;
  std::string csr_pem;
};

struct ServerOptions {
  Mode mode = Mode::kSign;
  std::string expected_token = "claim-token-1";
  bool include_tenant_ca = true;
  std::chrono::system_clock::duration cert_lifetime = std::chrono::hours(24 * 90);
};

class FakeClaimServer {
 public:
  // Starts listening on a free port of 127.0.0.1; throws when it cannot.
  explicit FakeClaimServer(ServerOptions options = {});
  ~FakeClaimServer();
  FakeClaimServer(const FakeClaimServer&) = delete;
  FakeClaimServer& operator=(const FakeClaimServer&) = delete;

  std::string url() const;  // https://127.0.0.1:<port>/v1/claim
  int port() const;
  const SigningCA& ca() const { return ca_; }
  const SigningCA& tenant_ca() const { return tenant_ca_; }
  std::vector<SeenRequest> requests() const;

 private:
  struct Impl;
  SigningCA ca_{"fake platform CA"};
  SigningCA tenant_ca_{"fake tenant CA"};
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakeclaim
