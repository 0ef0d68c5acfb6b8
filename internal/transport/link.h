// What the link offers the rest of the service, and what it needs of the
// request handlers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "internal/transport/wire_message.h"
#include "tarnwick/trellan/v1/wire.pb.h"

namespace transport {

namespace v1 = tarnwick::trellan::v1;

// The answer to one platform call: the response message, or the response
// already in wire form (a serialised ControllerBoundResponse) from handlers
// that write large answers straight into bytes.
using CallAnswer = std::variant<v1::ControllerBoundResponse, WireMessage>;

// Runs one platform call; called on a task of its own with the context of
// the connection the call came on.
using InvocationHandler =
    std::function<base::Result<CallAnswer>(const base::Context&, const v1::ControllerBoundCall&)>;
// Takes one configuration push; pushes of a connection arrive one at a time,
// in order.
using ConfigHandler = std::function<void(const base::Context&, const v1::ControllerConfigUpdate&)>;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<v1::CloudBoundResponse> Call(const base::Context& ctx, const v1::CloudBoundCall& call) = 0;
  virtual base::Status Cast(const base::Context& ctx, const v1::CloudBoundCast& cast) = 0;
  virtual bool Connected() const = 0;
  virtual std::string Name() const = 0;
  // The connection loop; returns success once ctx has ended.
  virtual base::Status Run(const base::Context& ctx, InvocationHandler on_call, ConfigHandler on_config) = 0;
};

// Optional capability of a Transport: how long the current connection has
// been up, or nullopt while there is none.
class UptimeReporter {
 public:
  virtual ~UptimeReporter() = default;
  virtual std::optional<std::chrono::steady_clock::duration> ConnectionUptime() const = 0;
};

// What the link needs of the request handlers.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual base::Result<v1::ControllerBoundResponse> Handle(const base::Context& ctx,
                                                           const v1::ControllerBoundCall& call) = 0;
  // The answer the link sends: Handle's, unless the dispatcher answers some
  // calls in wire form.
  virtual base::Result<CallAnswer> Answer(const base::Context& ctx, const v1::ControllerBoundCall& call) {
    return Handle(ctx, call);
  }
  virtual void HandleConfig(const base::Context& ctx, const v1::ControllerConfigUpdate& update) = 0;
};

}  // namespace transport
