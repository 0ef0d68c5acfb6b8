/*
 * Lets several threads share one device session. Get and BulkWalkAll pass their work to Run, which
 * takes the mutex, reopens the session if needed and then runs the operation. Close takes the same
 * mutex, so it waits for a request or walk in progress.
 */
#include "internal/connectors/snmp/locked_client.h"

#include "internal/connectors/snmp/walk.h"

namespace snmp {

LockedSNMPClient::LockedSNMPClient(std::unique_ptr<Client> inner, ReopenObserver observer,
                                   std::chrono::milliseconds reopenEvery)
    : inner_(std::move(inner)), observer_(std::move(observer)), reopenEvery_(reopenEvery),
      lastReopen_(std::chrono::steady_clock::now()) {}

template <class Op>
auto LockedSNMPClient::Run(Op op) -> decltype(op(std::declval<Client&>())) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("snmp: client closed");
  const auto now = std::chrono::steady_clock::now();
  const bool due = inner_->config().V3 && inner_->IsOpen() && inner_->Broken() && now - lastReopen_ >= reopenEvery_;
  if (due || !inner_->IsOpen()) {
    // Set before the attempt, so a failed reopen also restarts the interval.
    lastReopen_ = now;
    inner_->Close();
    // Requests are bounded by the device's time-out, not by a caller.
    auto st = inner_->Open(base::Context::Background());
    if (observer_) observer_(st);
    if (!st) return std::unexpected(st.error());
  }
  return op(*inner_);
}

base::Result<Response> LockedSNMPClient::Get(const std::vector<std::string>& oids) {
  return Run([&](Client& c) { return c.Get(oids); });
}

base::Result<std::vector<VarBind>> LockedSNMPClient::BulkWalkAll(const std::string& prefix) {
  // The walk calls c directly: going through this class's Get would lock mu_ a second time on the
  // same thread.
  return Run([&](Client& c) {
    return BulkWalk(
        prefix, [&](const std::string& oid) { return c.GetBulk(oid, 0, kWalkMaxRepetitions); },
        [&](const std::string& oid) { return c.Get({oid}); });
  });
}

void LockedSNMPClient::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  inner_->Close();
}

}  // namespace snmp
