// An SNMP agent for the tests: Net-SNMP's snmpd on 127.0.0.1 on a UDP port
// of its own, with a v2c community, a v3 authPriv user (SHA-256 and AES-128)
// and a few fixed values under .1.3.6.1.4.1.99999 beside the agent's own
// system group. Stopped by its own PID when the object goes; Start brings
// it back on the same port with the same engine id.
#pragma once

#include <memory>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

class SnmpAgent {
 public:
  static constexpr const char* kCommunity = "public-test";
  static constexpr const char* kUser = "trellan";
  static constexpr const char* kAuthPass = "auth-pass-123";
  static constexpr const char* kPrivPass = "priv-pass-456";
  static constexpr const char* kSysName = "test-agent";
  // The fixed values: a text, the bytes 00 01, -7, Counter32 5, TimeTicks
  // 1234, an OID, Gauge32 9, a text with a tab.
  static constexpr const char* kBase = ".1.3.6.1.4.1.99999";

  // port: 0 picks a free one.
  explicit SnmpAgent(int port = 0);
  ~SnmpAgent();
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // SIGTERM, so the agent keeps its engine id and boot count for Start.
  void Stop();
  bool Start();

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<RunningProcess> proc_;
  bool ready_ = false;
};

}  // namespace testsupport
