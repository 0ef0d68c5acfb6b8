// The actor "provision.renewer": checks the client certificate at start and
// every CheckInterval, and again after the link's next connection (or every
// RetryInterval) while a due renewal is waiting for the link.
#pragma once

#include <memory>

#include "dunmarrow/src/actor/runtime.h"
#include "internal/provision/renewer.h"

namespace provision {

inline constexpr char kRenewerActorID[] = "provision.renewer";
inline constexpr int64_t kRenewerMailboxCapacity = 8;

// Asks for a check.
struct RenewTick {};
// Asks for a check only when a renewal waits for the link.
struct RenewRetryTick {};

class RenewerService {
 public:
  // The link calls this whenever a connection is up.
  void NotifyConnected();
  const std::shared_ptr<Renewer>& renewer() const { return renewer_; }

 private:
  friend base::Result<std::shared_ptr<RenewerService>> StartRenewer(dunmarrow::actor::Runtime& rt,
                                                                    RenewerConfig cfg);
  RenewerService(dunmarrow::actor::Runtime& rt, std::shared_ptr<Renewer> r) : rt_(rt), renewer_(std::move(r)) {}

  dunmarrow::actor::Runtime& rt_;
  std::shared_ptr<Renewer> renewer_;
};

// Errors: those of Renewer::Create unchanged, "create renewer actor: %w".
base::Result<std::shared_ptr<RenewerService>> StartRenewer(dunmarrow::actor::Runtime& rt, RenewerConfig cfg);

}  // namespace provision
