// Ports on 127.0.0.1 for a program under test to bind (every controller a
// test starts serves HTTP on PORT; peers listen on theirs). Each was free a
// moment ago and lies below the ephemeral range, so no outgoing connection
// takes it before the program binds it.
#pragma once

#include <cstdint>

namespace testsupport {

uint16_t FreeTCPPort();
// A UDP port on 127.0.0.1 that nothing is bound to right now (test agents).
uint16_t FreeUDPPort();

}  // namespace testsupport
