#include "internal/connectors/snmp/locked_client.h"

#include "internal/connectors/snmp/walk.h"

namespace snmp {

LockedSNMPClient::LockedSNMPClient(std::unique_ptr<Client> inner) : inner_(std::move(inner)) {}

base::Result<Response> LockedSNMPClient::Get(const std::vector<std::string>& oids) {
  std::lock_guard lock(mu_);
  return inner_->Get(oids);
}

base::Result<std::vector<VarBind>> LockedSNMPClient::BulkWalkAll(const std::string& prefix) {
  std::lock_guard lock(mu_);
  Client& c = *inner_;
  return BulkWalk(
      prefix, [&](const std::string& oid) { return c.GetBulk(oid, 0, kWalkMaxRepetitions); },
      [&](const std::string& oid) { return c.Get({oid}); });
}

void LockedSNMPClient::Close() {
  std::lock_guard lock(mu_);
  inner_->Close();
}

}  // namespace snmp
