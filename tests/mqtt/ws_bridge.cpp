/*
 * Launches a Python relay as a child process and keeps it for the object's lifetime. Construction
 * returns once the relay prints a line containing "ready" or after ten seconds, so callers check
 * ready() before connecting.
 */
#include "tests/mqtt/ws_bridge.h"

#include <filesystem>

#include "tests/support/free_port.h"

namespace testsupport {

using namespace std::chrono_literals;

WebSocketBridge::WebSocketBridge(int targetPort, bool tls) : tls_(tls) {
  dir_ = MakeTempDir("ws_bridge_");
  port_ = FreeTCPPort();
  std::vector<std::string> args{WS_BRIDGE_PY, "--port", std::to_string(port_), "--target", std::to_string(targetPort)};
  if (tls_) {
    fakeplatform::TestCA ca("ws bridge test CA");
    auto server = ca.Issue("bridge");
    caPEM_ = ca.cert_pem();
    args.insert(args.end(), {"--cert", fakeplatform::WriteFile(dir_ + "/server.pem", server.cert_pem), "--key",
                             fakeplatform::WriteFile(dir_ + "/server.key", server.key_pem)});
  }
  proc_ = std::make_unique<RunningProcess>("/usr/bin/python3", args);
  ready_ = proc_->WaitForLine("ready", 10s).has_value();
}

WebSocketBridge::~WebSocketBridge() {
  // The child goes first, so it is no longer running when its certificate folder is deleted; the
  // error_code overload reports a failed removal without throwing.
  proc_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string WebSocketBridge::url() const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/mqtt";
}

}  // namespace testsupport
