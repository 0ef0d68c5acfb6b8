// A TCP listener on 127.0.0.1 that never accepts: connections complete in
// the kernel's backlog and no answer ever comes. It holds its port until
// destroyed, as another process's server would.
#pragma once

#include <cstdint>

namespace testsupport {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testsupport
