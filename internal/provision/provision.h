// Provisioning a machine from a connect bundle: a new key, the claim
// redeemed for its certificate, the certificate folder and the env file.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/provision/bundle.h"

namespace provision {

struct Result {
  std::string EnvPath;   // the env file written
  std::string CertDir;   // the certificate folder used
  std::string Identity;  // the bundle's MQTT user name
};

// Empty env_path and cert_dir select the defaults. The claim token is spent
// once the claim succeeds; a later failure needs a new bundle.
base::Result<Result> Provision(const base::Context& ctx, std::string_view bundle_text, const std::string& env_path,
                               const std::string& cert_dir);

namespace internal {
std::map<std::string, std::string> BundleEnvEntries(const ConnectBundle& b, const std::string& cert_dir);
}  // namespace internal

}  // namespace provision
