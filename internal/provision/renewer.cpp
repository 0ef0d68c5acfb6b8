#include "internal/provision/renewer.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/provision/keys.h"

namespace provision {
namespace {

using namespace std::chrono_literals;
namespace wire = tarnwick::trellan::v1;

constexpr std::chrono::nanoseconds kDefaultCheckInterval = 6h;
constexpr std::chrono::nanoseconds kDefaultLeadTime = 7 * 24h;
constexpr std::chrono::nanoseconds kDefaultRPCTimeout = 30s;
constexpr std::chrono::nanoseconds kDefaultRetryInterval = 5min;

std::string rfc3339(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::time_point_cast<std::chrono::seconds>(t));
}

void fillPaths(RenewerConfig& cfg) {
  const CertPaths standard = CertPaths::InDir(cfg.CertDir);
  if (cfg.Paths.client_key.empty()) cfg.Paths.client_key = standard.client_key;
  if (cfg.Paths.client_cert.empty()) cfg.Paths.client_cert = standard.client_cert;
  if (cfg.Paths.server_ca.empty()) cfg.Paths.server_ca = standard.server_ca;
  if (cfg.Paths.tenant_ca.empty()) cfg.Paths.tenant_ca = standard.tenant_ca;
}

}  // namespace

namespace internal {

bool IsNotConnected(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Text().ends_with("no transport connected")) return true;
  }
  return false;
}

}  // namespace internal

RenewerConfig RenewerConfigForTLS(const std::string& ca_cert, const std::string& client_cert,
                                  const std::string& client_key, const std::string& tenant_ca_cert) {
  RenewerConfig cfg;
  const size_t slash = client_cert.rfind('/');
  cfg.CertDir = slash == std::string::npos ? "." : slash == 0 ? "/" : client_cert.substr(0, slash);
  cfg.Paths = {client_key, client_cert, ca_cert, tenant_ca_cert};  // an empty tenant CA: the standard name
  return cfg;
}

base::Result<std::shared_ptr<Renewer>> Renewer::Create(RenewerConfig cfg) {
  if (cfg.CertDir.empty()) return base::Fail("RenewerConfig.CertDir is required");
  if (!cfg.Caller) return base::Fail("RenewerConfig.Caller is required");
  if (!cfg.Logger) return base::Fail("RenewerConfig.Logger is required");
  if (cfg.CheckInterval <= 0ns) cfg.CheckInterval = kDefaultCheckInterval;
  if (cfg.LeadTime <= 0ns) cfg.LeadTime = kDefaultLeadTime;
  if (cfg.RPCTimeout <= 0ns) cfg.RPCTimeout = kDefaultRPCTimeout;
  if (cfg.RetryInterval <= 0ns) cfg.RetryInterval = kDefaultRetryInterval;
  if (!cfg.Now) cfg.Now = [] { return std::chrono::system_clock::now(); };
  fillPaths(cfg);

  auto cert = LoadClientCert(cfg.Paths.client_cert);
  if (!cert) return base::FailWrap("load client cert", cert.error());
  return std::shared_ptr<Renewer>(new Renewer(std::move(cfg), std::move(*cert)));
}

Renewer::~Renewer() {
  std::unique_lock lock(mu_);
  if (worker_.joinable()) {
    std::thread t = std::move(worker_);
    lock.unlock();
    t.join();
  }
}

bool Renewer::due(const ClientCert& cert) const { return cfg_.Now() + cfg_.LeadTime > cert.not_after; }

bool Renewer::Check(const base::Context& ctx) {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    if (inflight_ || !due(cert_)) return false;
    inflight_ = true;
    awaiting_connection_ = false;
    finished = std::move(worker_);  // the previous renewal has ended; reap its thread
    worker_ = std::thread([this, ctx, cn = cert_.common_name] { runRenew(ctx, cn); });
  }
  if (finished.joinable()) finished.join();
  return true;
}

bool Renewer::AwaitingConnection() const {
  std::lock_guard lock(mu_);
  return awaiting_connection_ && !inflight_;
}

void Renewer::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !inflight_; });
}

ClientCert Renewer::Current() const {
  std::lock_guard lock(mu_);
  return cert_;
}

void Renewer::finish(bool awaiting_connection) {
  std::lock_guard lock(mu_);
  inflight_ = false;
  awaiting_connection_ = awaiting_connection;
  idle_.notify_all();
}

void Renewer::runRenew(const base::Context& ctx, std::string common_name) {
  const base::Logger& log = *cfg_.Logger;
  auto made = GenerateKeyAndCSR(common_name);
  if (!made) {
    log.Error("renew: generate CSR", {{"error", made.error()}});
    return finish(false);
  }

  wire::CloudBoundCall call;
  call.mutable_renew_cert()->set_csr_pem(made->csr_pem);
  auto [call_ctx, cancel] = base::WithTimeout(ctx, std::chrono::duration_cast<base::Context::Clock::duration>(cfg_.RPCTimeout));
  auto answer = cfg_.Caller->Call(call_ctx, call);
  cancel();
  if (!answer) {
    log.Error("renew: rpc failed", {{"error", answer.error()}});
    return finish(internal::IsNotConnected(answer.error()));
  }
  if (!answer->has_renew_cert()) {
    log.Error("renew: cloud returned wrong response arm");
    return finish(false);
  }
  const wire::RenewCertResponse& renewed = answer->renew_cert();
  if (renewed.client_cert_pem().empty()) {
    log.Error("renew: response missing client_cert_pem");
    return finish(false);
  }

  // A certificate the link could not load would lock the machine out, so it
  // is refused before anything is replaced.
  auto cert = ParseClientCertPEM(renewed.client_cert_pem());
  if (!cert) {
    log.Error("renew: re-parse new cert", {{"error", cert.error()}});
    return finish(false);
  }
  CertMaterial material{
      .client_cert_pem = renewed.client_cert_pem(),
      .client_key = made->key.get(),
      .server_ca_pem = renewed.server_ca_cert_pem(),
      .tenant_ca_pem = renewed.tenant_ca_cert_pem(),
  };
  if (auto ok = WriteCertFiles(cfg_.Paths, material); !ok) {
    log.Error("renew: persist", {{"error", ok.error()}});
    return finish(false);
  }
  {
    std::lock_guard lock(mu_);
    cert_ = *cert;
  }
  log.Info("cert renewed", {{"cn", cert->common_name}, {"new_not_after", rfc3339(cert->not_after)}});
  cfg_.Caller->Reconnect();
  finish(false);
}

}  // namespace provision
