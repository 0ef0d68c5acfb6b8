/*
 * Carries a reading into its actor's mailbox and, on the actor's side, from an event map through
 * JSON into a handler run. Both steps use the background context, so the end of a connection does
 * not cancel a send or a handler run by itself. A failure becomes one WARN line and the reading is
 * gone.
 */
#include "internal/connectors/common/delivery.h"

#include "internal/edgeapp/json.h"
#include "internal/edgeapp/time_text.h"
#include "lua/embed/host_call.h"

namespace connectors {

bool DeliverReading(dunmarrow::actor::Runtime& rt, const std::string& actorID, dunmarrow::actor::Payload reading,
                    const base::Logger& logger, std::string_view dropMsg, base::LogAttrs attrs) {
  auto ack = rt.Send(base::Context::Background(), actorID, std::move(reading));
  if (ack.Result == "accepted") return true;
  // The actor id goes in front and the result at the end, with the caller's attributes between
  // them; the tests match this order as text.
  attrs.insert(attrs.begin(), {"actor", actorID});
  attrs.push_back({"result", ack.Result});
  logger.Log(base::LogLevel::kWarn, dropMsg, attrs);
  return false;
}

void InvokeWithEvent(const ConnectionHost& host, const std::string& appID, const std::string& handler,
                     const lua::HostMap& event, const base::Logger& logger, std::string_view failMsg,
                     base::LogAttrs attrs) {
  // Changes attrs in place, so it may run only once per call; each path below reaches it at most
  // once.
  auto fail = [&](const base::Error& err) {
    attrs.insert(attrs.begin(), {"bundle", appID});
    attrs.push_back({"error", err});
    logger.Log(base::LogLevel::kWarn, failMsg, attrs);
  };
  // Encoding comes before the invoker check, so an event that cannot be encoded is logged even
  // when no invoker is set.
  auto json = edgeapp::EncodeJSON(lua::HostValue(event));
  if (!json) return fail(json.error());
  if (!host.invoker) return;
  auto r = host.invoker->Invoke(base::Context::Background(), appID, handler, *json, nullptr);
  if (!r) fail(r.error());
}

void EmitConnectionError(const ConnectionHost& host, const std::string& appID, const std::string& message,
                         const std::string& nameKey, const std::string& name, const std::string& error) {
  if (!host.emitter) return;
  host.emitter->EmitLog(appID, "error", message, {{nameKey, lua::HostValue(name)}, {"error", lua::HostValue(error)}});
}

std::string EventTime(std::chrono::system_clock::time_point t) { return edgeapp::FormatRFC3339Nano(t); }

base::Error Soft(const base::Error& err) {
  // Tested first because a soft error is built from the text alone, which would lose the identity
  // that Is looks for.
  if (err.Is(base::ContextCanceled()) || err.Is(base::ContextDeadlineExceeded())) return err;
  return lua::MakeSoftError(err.Text());
}

}  // namespace connectors
