// Times in the texts the edge-app runtime sends: UTC, RFC 3339 with up to
// nine fraction digits, trailing zeros of the fraction dropped (none at all
// when it is zero), suffix "Z": 2025-03-01T08:30:00.25Z.
#pragma once

#include <chrono>
#include <string>

namespace edgeapp {

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace edgeapp
