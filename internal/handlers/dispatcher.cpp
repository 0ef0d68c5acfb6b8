/*
 * Picks a handler by the arm set in the call's oneof and returns its answer in the same arm of the
 * response, or an error when the handler or the arm is missing. Answer can pass an SQL result on
 * as serialised bytes without building a message, and leaves the other calls to Handle. Handle
 * yields a message in every successful case, so with only SQLWire set it parses those bytes back.
 */
#include "internal/handlers/dispatcher.h"

namespace handlers {
namespace {

// Runs handler (or refuses when unset) and moves its answer into the arm
// that mutable_arm selects.
template <class Req, class Resp, class Arm>
base::Result<v1::ControllerBoundResponse> route(const CallHandler<Req, Resp>& handler, const char* arm,
                                                const base::Context& ctx, const Req& req, Arm mutable_arm) {
  // Calling an empty std::function would throw, so an unset slot is turned into an error first.
  if (!handler) return base::Failf("{} handler not registered", arm);
  auto resp = handler(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  // Calling the selected mutable accessor also sets the oneof case, so even an empty answer marks
  // its arm.
  v1::ControllerBoundResponse out;
  *(out.*mutable_arm)() = std::move(*resp);
  return out;
}

constexpr uint32_t kLocalSQLField = v1::ControllerBoundResponse::kLocalSqlFieldNumber;

}  // namespace

base::Result<transport::CallAnswer> Dispatcher::Answer(const base::Context& ctx,
                                                       const v1::ControllerBoundCall& call) {
  if (call.method_case() != v1::ControllerBoundCall::kLocalSql || !SQLWire) return Handle(ctx, call);
  auto wire = SQLWire(ctx, call.local_sql());
  if (!wire) return std::unexpected(wire.error());
  // Until here the bytes are a bare DeviceSQLResponse; enclosed in this field they read as a whole
  // ControllerBoundResponse.
  wire->Enclose(kLocalSQLField);
  return std::move(*wire);
}

base::Result<v1::ControllerBoundResponse> Dispatcher::Handle(const base::Context& ctx,
                                                             const v1::ControllerBoundCall& call) {
  using C = v1::ControllerBoundCall;
  using R = v1::ControllerBoundResponse;
  switch (call.method_case()) {
    case C::kLocalHttp:
      return route(HTTP, "local_http", ctx, call.local_http(), &R::mutable_local_http);
    case C::kLocalSql:
      if (!SQL && SQLWire) {
        auto wire = SQLWire(ctx, call.local_sql());
        if (!wire) return std::unexpected(wire.error());
        R out;
        const auto bytes = wire->bytes();
        // The UTF-8 flag is tested before the parse, and both failures give the same error.
        if (!wire->valid_utf8 ||
            !out.mutable_local_sql()->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
          return base::Fail("marshal response: string field contains invalid UTF-8");
        }
        return out;
      }
      return route(SQL, "local_sql", ctx, call.local_sql(), &R::mutable_local_sql);
    case C::kLocalFile:
      return route(File, "local_file", ctx, call.local_file(), &R::mutable_local_file);
    case C::kLocalEdgeAppInvoke:
      return route(EdgeAppInvoke, "local_edge_app_invoke", ctx, call.local_edge_app_invoke(),
                   &R::mutable_local_edge_app_invoke);
    // Leaves the switch for the error below, which also catches a case value not listed here.
    case C::METHOD_NOT_SET:
      break;
  }
  return base::Fail("ControllerBoundCall.method oneof not set");
}

void Dispatcher::HandleConfig(const base::Context& ctx, const v1::ControllerConfigUpdate& update) {
  if (Config) Config(ctx, update);
}

}  // namespace handlers
