/*
 * Builds the transport's error values, pairing a readable text with a typed detail that callers
 * can get back through As.
 */
#include "internal/transport/errors.h"

#include <fmt/format.h>

namespace transport {

// Constructed once, on first use; every caller gets a reference to the same object.
const base::Error& ErrNoTransportConnected() {
  static const base::Error e("no transport connected");
  return e;
}

base::Error MakeCallError(int32_t code, std::string message, std::string data) {
  auto detail = std::make_shared<CallError>();
  detail->Code = code;
  // Copied, not moved, because message is still needed for the error's own text below.
  detail->Message = message;
  detail->Data = std::move(data);
  return base::Error(std::move(message), std::move(detail));
}

base::Error MakeEnvelopeSizeError(size_t actual, size_t limit) {
  auto detail = std::make_shared<EnvelopeSizeError>();
  detail->ActualBytes = actual;
  detail->LimitBytes = limit;
  return base::Error(fmt::format("edge envelope too large: actual {} bytes, limit {} bytes; "
                                 "page or reduce the request/result",
                                 actual, limit),
                     std::move(detail));
}

}  // namespace transport
