// A WebSocket-to-TCP bridge in front of a test broker (Debian's mosquitto
// has no WebSocket listener): ws_bridge.py on 127.0.0.1, plain or with TLS
// from a test CA, relaying every WebSocket client to the broker's plain
// listener. Stopped by its own PID when the object goes.
#pragma once

#include <memory>
#include <string>

#include "tests/fakeplatform/test_pki.h"
#include "tests/support/process.h"

namespace testsupport {

class WebSocketBridge {
 public:
  // tls: wss with a server certificate of its own CA (caPEM()).
  WebSocketBridge(int targetPort, bool tls);
  ~WebSocketBridge();
  bool ready() const { return ready_; }
  // ws://127.0.0.1:<port>/mqtt or wss://...
  std::string url() const;
  const std::string& caPEM() const { return caPEM_; }

 private:
  std::string dir_;
  int port_ = 0;
  bool tls_ = false;
  std::string caPEM_;
  std::unique_ptr<RunningProcess> proc_;
  bool ready_ = false;
};

}  // namespace testsupport
