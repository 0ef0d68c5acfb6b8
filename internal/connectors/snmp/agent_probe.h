// Whether an SNMP agent answers at all, asked without the SNMP library: one
// SNMPv3 engine-discovery message (no user, no keys) over UDP, sent again
// after each time-out. Any datagram from the agent counts as an answer. The
// v3 client asks this before it takes the library's process-wide lock for
// its own discovery, so an agent that is away does not hold up the others.
//
// Thread rules: a free function, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace snmp {

// The host's first address as numeric text: "resolve %q: %s" when it has
// none. Done before the library sees the host, so a slow name server never
// holds the library's lock.
base::Result<std::string> ResolveHost(const std::string& host);

// "request timeout (after %d retries)" when nothing came back; the end of
// ctx stops the wait with its error.
base::Status ProbeAgent(const base::Context& ctx, const std::string& host, uint16_t port, std::chrono::milliseconds timeout, int retries);

}  // namespace snmp
