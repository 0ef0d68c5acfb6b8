// Routes each platform call to the handler of its arm and wraps the answer
// in the same arm. Handlers are plain functions; an unset one answers
// "<arm> handler not registered".
#pragma once

#include <functional>

#include "internal/transport/link.h"

namespace transport {

template <class Req, class Resp>
using ArmHandler = std::function<base::Result<Resp>(const base::Context&, const Req&)>;

struct RequestDispatcher final : Dispatcher {
  ArmHandler<v1::DeviceHTTPRequest, v1::DeviceHTTPResponse> HTTP;
  ArmHandler<v1::DeviceSQLRequest, v1::DeviceSQLResponse> SQL;
  ArmHandler<v1::FileRPCRequest, v1::FileRPCResponse> File;
  ArmHandler<v1::EdgeAppInvokeRequest, v1::EdgeAppInvokeResponse> EdgeAppInvoke;
  ConfigHandler Config;

  base::Result<v1::ControllerBoundResponse> Handle(const base::Context& ctx,
                                                   const v1::ControllerBoundCall& call) override;
  void HandleConfig(const base::Context& ctx, const v1::ControllerConfigUpdate& update) override;
};

}  // namespace transport
