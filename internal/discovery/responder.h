// Responder: announces this gateway by Multicast DNS and DNS-SD. It claims
// the host name <label>.trellan.local. and the instance
// <label>._amblen-trellan._tcp.local. on every interface of the endpoints it
// is given, by probing three times, then announces them, answers queries for
// them (multicast, unicast on request, and one-shot legacy queries),
// defends them, and says goodbye when it stops or its endpoints change. A
// lost name conflict leaves it in the state "conflict"; it never renames.
//
// It logs nothing: what it has to say is in Status.
//
// Thread rules: Update and Close run one at a time (operation_mu_); Status
// may be called from any task. Each link runs its own task that alone uses
// its socket. operation_mu_ is always taken before mu_; link tasks take only
// mu_.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/discovery/endpoint.h"

namespace discovery {

struct MDNSStatus {
  std::string State;          // "idle", "probing", "advertising", "unavailable", "conflict", "stopped"
  std::string RequestedName;  // the label + ".trellan.local"
  std::string EffectiveName;  // the requested name while advertising, else empty
  std::string Error;

  bool operator==(const MDNSStatus&) const = default;
};

class Responder {
 public:
  // Fails unless label is a DNS label. The label is lower-cased.
  static base::Result<std::unique_ptr<Responder>> New(const std::string& label);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  MDNSStatus Status() const;
  // Restarts the links when the endpoints differ from the last restart's, or
  // retries when the state is "unavailable"; otherwise does nothing.
  base::Status Update(const std::vector<Endpoint>& endpoints);
  // Stops every link (ready links say goodbye) and ends in "stopped".
  void Close();

  struct Link;
  struct Generation;

 private:
  explicit Responder(std::string label);
  void closeLinks();
  // Called by link tasks.
  friend struct Link;
  void linkReady(Link* link);
  void fail(Link* link, const std::string& state, const std::string& text);
  bool failed(const Link* link) const;

  const std::string name_;
  std::mutex operation_mu_;
  std::string fingerprint_;  // guarded by operation_mu_

  mutable std::mutex mu_;
  MDNSStatus status_;                         // guarded by mu_
  std::vector<std::shared_ptr<Link>> links_;  // guarded by mu_, with each link's ready and failed
};

}  // namespace discovery
