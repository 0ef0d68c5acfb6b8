// The service's answer to the platform's calls: routes each call to the
// handler of its arm and wraps the handler's answer in the same arm. An
// unset handler answers "<arm> handler not registered"; a handler's error
// goes back to the link unchanged (the link answers it with code -32000).
//
// Handlers are plain functions, one per arm, built by the composition root.
// The record is filled once before the link starts and only read after
// that, so any number of call tasks may use it at once without a lock.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "internal/transport/link.h"
#include "tarnwick/trellan/v1/wire.pb.h"

namespace handlers {

namespace v1 = tarnwick::trellan::v1;

template <class Req, class Resp>
using CallHandler = std::function<base::Result<Resp>(const base::Context&, const Req&)>;

using HTTPHandler = CallHandler<v1::DeviceHTTPRequest, v1::DeviceHTTPResponse>;
using SQLHandler = CallHandler<v1::DeviceSQLRequest, v1::DeviceSQLResponse>;
// The SQL arm answering with the serialised DeviceSQLResponse.
using SQLWireHandler = CallHandler<v1::DeviceSQLRequest, transport::WireMessage>;
using FileHandler = CallHandler<v1::FileRPCRequest, v1::FileRPCResponse>;
using EdgeAppInvokeHandler = CallHandler<v1::EdgeAppInvokeRequest, v1::EdgeAppInvokeResponse>;
using ConfigHandler = transport::ConfigHandler;

struct Dispatcher final : transport::Dispatcher {
  HTTPHandler HTTP;
  SQLHandler SQL;
  // When set, answers local_sql in SQL's place: its bytes go to the link as
  // they are (Answer), or are read back into the message (Handle).
  SQLWireHandler SQLWire;
  FileHandler File;
  EdgeAppInvokeHandler EdgeAppInvoke;
  ConfigHandler Config;

  base::Result<v1::ControllerBoundResponse> Handle(const base::Context& ctx,
                                                   const v1::ControllerBoundCall& call) override;
  // Handle's answer, with local_sql in wire form when SQLWire is set.
  base::Result<transport::CallAnswer> Answer(const base::Context& ctx, const v1::ControllerBoundCall& call) override;
  // Runs Config on the calling task; without one the push is ignored.
  void HandleConfig(const base::Context& ctx, const v1::ControllerConfigUpdate& update) override;
};

}  // namespace handlers
