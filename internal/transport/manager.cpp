/*
 * Guards a single transport behind a connection check and adapts the dispatcher to the two
 * handlers the transport's Run takes. Outbound calls and casts go down through tp_, while inbound
 * calls and pushes come back through lambdas made in Run. Either pointer may be null.
 */
#include "internal/transport/manager.h"

#include "internal/transport/errors.h"

namespace transport {

Manager::Manager(std::shared_ptr<Transport> tp, std::shared_ptr<Dispatcher> disp,
                 std::shared_ptr<outbox::Outbox> outbox, base::Logger log)
    : tp_(std::move(tp)), disp_(std::move(disp)), outbox_(std::move(outbox)), log_(std::move(log)) {}

// A null transport counts as down, which is what lets the methods that test this first dereference
// tp_.
bool Manager::Connected() const { return tp_ && tp_->Connected(); }

std::string Manager::ActiveTransport() const { return Connected() ? tp_->Name() : "none"; }

std::optional<std::chrono::steady_clock::duration> Manager::ConnectionUptime() const {
  if (!tp_) return std::nullopt;
  // UptimeReporter is not a base of Transport, so only a runtime cast can tell whether this object
  // implements both.
  const auto* reporter = dynamic_cast<const UptimeReporter*>(tp_.get());
  if (reporter == nullptr) return std::nullopt;
  return reporter->ConnectionUptime();
}

base::Result<v1::CloudBoundResponse> Manager::Call(const base::Context& ctx, const v1::CloudBoundCall& call) const {
  if (!Connected()) return base::Fail(ErrNoTransportConnected());
  return tp_->Call(ctx, call);
}

base::Status Manager::Cast(const base::Context& ctx, const v1::CloudBoundCast& cast) const {
  if (!Connected()) return base::Fail(ErrNoTransportConnected());
  return tp_->Cast(ctx, cast);
}

base::Status Manager::Run(const base::Context& ctx) const {
  if (!tp_) return base::Fail("transport manager has no transport");
  // The lambdas hold their own reference to the dispatcher, not to this Manager.
  auto disp = disp_;
  InvocationHandler on_call = [disp](const base::Context& c, const v1::ControllerBoundCall& call)
      -> base::Result<CallAnswer> {
    if (!disp) return base::Fail("no dispatcher");
    return disp->Answer(c, call);
  };
  ConfigHandler on_config = [disp](const base::Context& c, const v1::ControllerConfigUpdate& update) {
    // A push has no answer to carry an error, so without a dispatcher it is dropped.
    if (disp) disp->HandleConfig(c, update);
  };
  return tp_->Run(ctx, std::move(on_call), std::move(on_config));
}

}  // namespace transport
