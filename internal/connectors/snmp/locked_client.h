// The device's client as its poll groups and the app's scripts share it:
// every GET and every whole walk holds one mutex, so one request or walk at
// a time uses the device's session; a long walk delays the others.
//
// Thread rules: safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/connectors/common/registry.h"
#include "internal/connectors/snmp/client.h"

namespace snmp {

// What a registered device offers its app's scripts.
class SNMPClient {
 public:
  virtual ~SNMPClient() = default;
  virtual base::Result<Response> Get(const std::vector<std::string>& oids) = 0;
  // The subtree under prefix (walk.h), GETBULK with non-repeaters 0 and
  // max-repetitions 50.
  virtual base::Result<std::vector<VarBind>> BulkWalkAll(const std::string& prefix) = 0;
};

class LockedSNMPClient final : public SNMPClient {
 public:
  explicit LockedSNMPClient(std::unique_ptr<Client> inner);
  base::Result<Response> Get(const std::vector<std::string>& oids) override;
  base::Result<std::vector<VarBind>> BulkWalkAll(const std::string& prefix) override;
  // Closes the session for good; later requests fail.
  void Close();

 private:
  std::mutex mu_;
  std::unique_ptr<Client> inner_;  // guarded by mu_
};

using SNMPClientRegistry = connectors::ClientRegistry<std::shared_ptr<SNMPClient>>;

}  // namespace snmp
