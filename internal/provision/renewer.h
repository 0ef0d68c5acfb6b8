// Renewal of the client certificate over the platform link before it
// expires: a new key and request, the renew_cert call, the files replaced,
// and the link told to reconnect with them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/provision/cert_files.h"
#include "internal/provision/client_cert.h"
#include "tarnwick/trellan/v1/wire.pb.h"

namespace provision {

// What the renewer needs of the link.
class RenewCertCaller {
 public:
  virtual ~RenewCertCaller() = default;
  virtual base::Result<tarnwick::trellan::v1::CloudBoundResponse> Call(
      const base::Context& ctx, const tarnwick::trellan::v1::CloudBoundCall& call) = 0;
  // Closes the current connection so that the link dials again.
  virtual void Reconnect() = 0;
};

struct RenewerConfig {
  std::string CertDir;
  // Where the link reads its material; empty entries are the standard names
  // in CertDir. The renewed files go where the link will read them.
  CertPaths Paths;
  std::shared_ptr<RenewCertCaller> Caller;
  std::optional<base::Logger> Logger;
  std::chrono::nanoseconds CheckInterval{0};  // 6 h
  std::chrono::nanoseconds LeadTime{0};       // 7 days
  std::chrono::nanoseconds RPCTimeout{0};     // 30 s
  // While a due renewal waits for the link to come up: 5 min.
  std::chrono::nanoseconds RetryInterval{0};
  std::function<std::chrono::system_clock::time_point()> Now;  // the wall clock
};

// The renewal decisions and the renewal itself; whoever owns it decides
// when to call Check.
class Renewer {
 public:
  // Checks the settings, applies the defaults and loads the current
  // certificate. Errors: "RenewerConfig.CertDir is required", ...,
  // "load client cert: %w".
  static base::Result<std::shared_ptr<Renewer>> Create(RenewerConfig cfg);
  ~Renewer();  // waits for a renewal in flight

  // When a renewal is due and none is in flight, starts one on a thread of
  // its own with ctx (which should live as long as the owner). True when
  // one was started.
  bool Check(const base::Context& ctx);
  // True while a due renewal failed only because the link was down, so a
  // check should follow the next connection.
  bool AwaitingConnection() const;
  // Waits until no renewal is in flight.
  void WaitIdle();

  ClientCert Current() const;
  const RenewerConfig& Config() const { return cfg_; }

 private:
  explicit Renewer(RenewerConfig cfg, ClientCert cert) : cfg_(std::move(cfg)), cert_(std::move(cert)) {}
  bool due(const ClientCert& cert) const;
  void runRenew(const base::Context& ctx, std::string common_name);
  void finish(bool awaiting_connection);

  const RenewerConfig cfg_;
  mutable std::mutex mu_;  // guards everything below
  ClientCert cert_;
  bool inflight_ = false;
  bool awaiting_connection_ = false;
  std::thread worker_;
  std::condition_variable idle_;
};

// The renewer's folder and paths for the link's TLS settings: the folder of
// the client certificate, and the files the link itself reads.
RenewerConfig RenewerConfigForTLS(const std::string& ca_cert, const std::string& client_cert,
                                  const std::string& client_key, const std::string& tenant_ca_cert);

namespace internal {
// The link's answer while no connection is up.
bool IsNotConnected(const base::Error& err);
}  // namespace internal

}  // namespace provision
