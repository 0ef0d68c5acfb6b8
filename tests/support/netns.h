// Two network namespaces joined by a veth pair, for tests of multicast peers
// (loopback carries no mDNS for a responder that skips it). Needs root;
// Create says why when the kernel or the user cannot make them.
//
// Namespace A holds interface "vA" with a_ip/24 and a_ip6/64, B holds "vB"
// with b_ip/24 and b_ip6/64 (IPv6 usable at once, without duplicate address
// detection); both have IPv4 multicast routed to their end of the pair. The destructor
// removes both namespaces by name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

class NetnsPair {
 public:
  // nullptr, with the reason in why, when namespaces cannot be made here.
  static std::unique_ptr<NetnsPair> Create(const std::string& tag, std::string& why);
  ~NetnsPair();

  std::string a, b;        // namespace names
  std::string a_ip, b_ip;    // IPv4 addresses of vA and vB
  std::string a_ip6, b_ip6;  // IPv6 (unique local) addresses of vA and vB

  // Runs fn on a thread of its own inside the namespace and waits for it.
  // Sockets made there stay in the namespace, whatever thread uses them.
  static void RunIn(const std::string& ns, const std::function<void()>& fn);
  // The command line that runs program with args inside the namespace.
  static std::vector<std::string> Exec(const std::string& ns, const std::string& program,
                                       std::vector<std::string> args);

 private:
  NetnsPair() = default;
};

}  // namespace testsupport
