// The frame every service request shares: encoding id, request header,
// fields; the response's header checked and its fields handed back.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/opcua/binary.h"
#include "internal/opcua/channel.h"

namespace opcua {

// Sends one request on ch with the session's token; a service fault or a
// bad service result becomes a StatusError.
base::Result<std::string> ServiceOn(const base::Context& ctx, SecureChannel& ch, const NodeId& token, uint32_t handle,
                                    uint32_t request_type, uint32_t response_type,
                                    const std::function<void(Writer&)>& fields, std::chrono::milliseconds timeout);

// A context that ends with the caller's or with the client's life.
struct Bound {
  base::Context ctx;
  std::function<void()> cancel;
  base::Context::Registration reg;
  ~Bound() {
    reg.Stop();
    cancel();
  }
};

inline Bound BindTo(const base::Context& ctx, const base::Context& life) {
  auto [c, cancel] = base::WithCancel(ctx);
  return Bound{c, cancel, life.OnDone(cancel)};
}

}  // namespace opcua
