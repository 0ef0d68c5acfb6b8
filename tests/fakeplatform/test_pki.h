// Throw-away certificate authorities for tests: P-256 keys, certificates
// valid for a day, made in memory at fixture start.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace fakeplatform {

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  explicit TestCA(const std::string& common_name);
  ~TestCA();
  TestCA(TestCA&&) noexcept;
  TestCA& operator=(TestCA&&) noexcept;

  const std::string& cert_pem() const { return cert_pem_; }
  // A leaf certificate signed by this CA. Names that parse as IP addresses
  // become IP subject alternative names, the rest DNS names.
  CertPair Issue(const std::string& common_name, const std::vector<std::string>& names = {"127.0.0.1", "localhost"}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

// Writes text to path (creating nothing else); returns path.
std::string WriteFile(const std::string& path, const std::string& text);

}  // namespace fakeplatform
