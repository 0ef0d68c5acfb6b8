// A throw-away certificate authority made in memory at test start: it
// issues the claim server's own certificate and signs certificate requests
// with a chosen expiry, as the platform does for provisioning and renewal.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace fakeclaim {

struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;  // empty when signed from a request
};

class SigningCA {
 public:
  explicit SigningCA(const std::string& common_name);
  ~SigningCA();
  SigningCA(const SigningCA&) = delete;
  SigningCA& operator=(const SigningCA&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate for 127.0.0.1 and localhost, valid for a day.
  IssuedCert IssueServer() const;
  // A client certificate with a new key, expiring at not_after; the subject
  // gets an organization only when one is given.
  IssuedCert IssueClient(const std::string& common_name, std::chrono::system_clock::time_point not_after,
                         const std::string& organization = "") const;
  // Signs the PEM request for a client certificate expiring at not_after.
  // Empty when the request does not parse or its signature is wrong.
  std::string SignRequest(std::string_view csr_pem, std::chrono::system_clock::time_point not_after) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

// The subject common name of a request, or empty.
std::string RequestCommonName(std::string_view csr_pem);

}  // namespace fakeclaim
