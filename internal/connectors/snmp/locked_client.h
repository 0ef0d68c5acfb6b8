// The device's client as its poll groups and the app's scripts share it:
// every GET and every whole walk holds one mutex, so one request or walk at
// a time uses the device's session; a long walk delays the others.
//
// A v3 session whose requests failed is opened afresh before the next
// request, at most once every 5 s (by default): an agent that restarted
// keeps its engine but no longer takes the engine time the old session
// holds. A session that could not be opened again is tried on every
// request; the observer hears of every such attempt.
//
// Thread rules: safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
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
  // Told of every reopen: the error, or none when the session is back.
  using ReopenObserver = std::function<void(const base::Status&)>;
  inline static constexpr std::chrono::seconds kReopenEvery{5};

  explicit LockedSNMPClient(std::unique_ptr<Client> inner, ReopenObserver observer = nullptr,
                            std::chrono::milliseconds reopenEvery = kReopenEvery);
  base::Result<Response> Get(const std::vector<std::string>& oids) override;
  base::Result<std::vector<VarBind>> BulkWalkAll(const std::string& prefix) override;
  // Closes the session for good; later requests fail.
  void Close();

 private:
  // Locks, opens the session again when it is due, runs op.
  template <class Op>
  auto Run(Op op) -> decltype(op(std::declval<Client&>()));

  std::mutex mu_;
  std::unique_ptr<Client> inner_;  // guarded by mu_
  ReopenObserver observer_;
  std::chrono::milliseconds reopenEvery_;
  bool closed_ = false;                                 // guarded by mu_
  std::chrono::steady_clock::time_point lastReopen_{};  // guarded by mu_
};

using SNMPClientRegistry = connectors::ClientRegistry<std::shared_ptr<SNMPClient>>;

}  // namespace snmp
