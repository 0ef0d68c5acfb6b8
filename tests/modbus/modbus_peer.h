// Modbus peers of the tests: the pymodbus server of modbus_server.py on
// 127.0.0.1 (MBAP or RTU framing) or on one end of a serial pty pair made
// by socat. Each is stopped by its own PID when the object goes.
#pragma once

#include <memory>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

class ModbusServer {
 public:
  // mode "tcp" or "rtuovertcp" with a port; "serial" with a device path.
  ModbusServer(std::string mode, std::string where, std::string parity = "N");
  bool ready() const { return ready_; }
  // Stops the server; Start brings it back on the same address.
  void Stop() { proc_.reset(); }
  bool Start();

 private:
  std::string mode_, where_, parity_;
  std::unique_ptr<RunningProcess> proc_;
  bool ready_ = false;
};

// Two linked pseudo-terminals, dir/a and dir/b.
class SerialPair {
 public:
  explicit SerialPair(const std::string& dir);
  bool ready() const { return ready_; }
  std::string a() const { return a_; }
  std::string b() const { return b_; }
  // Ends socat: both lines hang up.
  void Stop() { proc_.reset(); }

 private:
  std::string a_, b_;
  std::unique_ptr<RunningProcess> proc_;
  bool ready_ = false;
};

}  // namespace testsupport
