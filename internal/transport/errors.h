// The failures the link hands to its callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace transport {

// "no transport connected": a Call or Cast while the link is down.
const base::Error& ErrNoTransportConnected();

// The platform answered a call with an error envelope. The error's text is
// Message alone; Code and Data are as the platform sent them.
struct CallError : base::ErrorDetail {
  int32_t Code = 0;
  std::string Message;
  std::string Data;
};
base::Error MakeCallError(int32_t code, std::string message, std::string data = {});

// An envelope whose encoded size is over the link's limit.
struct EnvelopeSizeError : base::ErrorDetail {
  size_t ActualBytes = 0;
  size_t LimitBytes = 0;
};
base::Error MakeEnvelopeSizeError(size_t actual, size_t limit);

// JSON-RPC codes the link writes into error envelopes.
inline constexpr int32_t kCodeInvalidParams = -32602;
inline constexpr int32_t kCodeMethodNotFound = -32601;
inline constexpr int32_t kCodeServerError = -32000;
inline constexpr int32_t kCodeInternalError = -32603;

}  // namespace transport
