/*
 * Starts the Modbus peers as child processes; each constructor returns once its peer is usable or
 * the wait for it has run out.
 */
#include "tests/modbus/modbus_peer.h"

#include <filesystem>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

ModbusServer::ModbusServer(std::string mode, std::string where, std::string parity)
    : mode_(std::move(mode)), where_(std::move(where)), parity_(std::move(parity)) {
  ready_ = Start();
}

bool ModbusServer::Start() {
  // The old process has to go first, since it may still hold the port or serial line the new one
  // opens.
  proc_.reset();
  std::vector<std::string> args{MODBUS_SERVER_PY, mode_, where_};
  if (mode_ == "serial") args.push_back(parity_);
  proc_ = std::make_unique<RunningProcess>("/usr/bin/python3", args);
  return proc_->WaitForLine("ready", 10s).has_value();
}

SerialPair::SerialPair(const std::string& dir) : a_(dir + "/a"), b_(dir + "/b") {
  proc_ = std::make_unique<RunningProcess>(
      "/usr/bin/socat", std::vector<std::string>{"pty,link=" + a_ + ",raw,echo=0", "pty,link=" + b_ + ",raw,echo=0"});
  // At most 500 waits of 10 ms, about 5 s; after that ready_ stays false.
  for (int i = 0; i < 500 && !ready_; ++i) {
    ready_ = std::filesystem::exists(a_) && std::filesystem::exists(b_);
    if (!ready_) std::this_thread::sleep_for(10ms);
  }
}

}  // namespace testsupport
