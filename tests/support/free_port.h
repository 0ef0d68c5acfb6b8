// A TCP port on 127.0.0.1 that nothing listens on right now, for a program
// under test to bind (every controller a test starts serves HTTP on PORT).
#pragma once

#include <cstdint>

namespace testsupport {

uint16_t FreeTCPPort();
// A UDP port on 127.0.0.1 that nothing is bound to right now (test agents).
uint16_t FreeUDPPort();

}  // namespace testsupport
