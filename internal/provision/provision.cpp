#include "internal/provision/provision.h"

#include "internal/config/config.h"
#include "internal/provision/cert_files.h"
#include "internal/provision/claim.h"
#include "internal/provision/keys.h"

namespace provision {

namespace internal {

std::map<std::string, std::string> BundleEnvEntries(const ConnectBundle& b, const std::string& cert_dir) {
  return {
      {"PLATFORM_URL", b.PlatformURL},
      {"TLS_CA_CERT", config::JoinPath(cert_dir, kServerCAFile)},
      {"TLS_CLIENT_CERT", config::JoinPath(cert_dir, kClientCertFile)},
      {"TLS_CLIENT_KEY", config::JoinPath(cert_dir, kClientKeyFile)},
      // Named even when no tenant CA was written, so one arriving later is picked up.
      {"TLS_TENANT_CA_CERT", config::JoinPath(cert_dir, kTenantCAFile)},
      {"ACTOR_CLIENT_ID", b.MQTTClientID},
      {"OFFLINE_BUFFER_ENABLED", b.OfflineBufferEnabled ? "true" : "false"},
  };
}

}  // namespace internal

base::Result<Result> Provision(const base::Context& ctx, std::string_view bundle_text, const std::string& env_path,
                               const std::string& cert_dir_in) {
  auto bundle = DecodeBundle(bundle_text);
  if (!bundle) return std::unexpected(bundle.error());
  const std::string cert_dir = cert_dir_in.empty() ? config::DefaultCertDir() : cert_dir_in;

  auto key = GenerateKeyAndCSR(bundle->MQTTUsername);
  if (!key) return base::FailWrap("generate CSR", key.error());

  auto claim = RedeemClaim(ctx, bundle->ClaimURL, bundle->ClaimToken, key->csr_pem, bundle->ServerCACertPEM);
  if (!claim) return std::unexpected(claim.error());

  CertMaterial material{
      .client_cert_pem = claim->client_cert_pem,
      .client_key = key->key.get(),
      .server_ca_pem = claim->server_ca_cert_pem,
      .tenant_ca_pem = claim->tenant_ca_cert_pem.empty() ? bundle->TenantCACertPEM : claim->tenant_ca_cert_pem,
  };
  if (auto ok = WriteCertMaterial(cert_dir, material); !ok) return std::unexpected(ok.error());

  auto written = config::WriteEnvFile(env_path, internal::BundleEnvEntries(*bundle, cert_dir));
  if (!written) return std::unexpected(written.error());
  return Result{*written, cert_dir, bundle->MQTTUsername};
}

}  // namespace provision
