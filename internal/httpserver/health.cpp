/*
 * Gathers the state of the link and the outbox and turns it into HTTP answers. Snapshot collects
 * the values into a HealthCheckResponse, and Health renders that through HealthJSON, with the link
 * alone deciding between 200 and 503. Readyz asks only the link, Livez asks nothing, and
 * OutboxStatus goes to the outbox directly. ManagerLinkState passes the link's questions on to the
 * Manager.
 */
#include "internal/httpserver/health.h"

#include <fmt/format.h>

#include "internal/transport/manager.h"

namespace httpserver {

bool ManagerLinkState::Connected() const { return m_->Connected(); }
std::optional<std::chrono::steady_clock::duration> ManagerLinkState::ConnectionUptime() const {
  return m_->ConnectionUptime();
}
std::string ManagerLinkState::ActiveTransport() const { return m_->ActiveTransport(); }
bool ManagerLinkState::PrimaryConnected() const { return m_->PrimaryConnected(); }

// The text is built in pieces because optional members are left out when they have no value, not
// written as null. Strings go through AppendJSONString for quoting; in the fmt formats a doubled
// brace stands for one.
std::string HealthJSON(const HealthCheckResponse& r) {
  std::string out = "{\"status\":";
  base::AppendJSONString(out, r.Status);
  out += ",\"version\":";
  base::AppendJSONString(out, r.Version);
  // The connection object stays open here, so that its own uptimeSeconds and transport can follow;
  // the format that begins the outbox closes it.
  fmt::format_to(std::back_inserter(out), ",\"uptimeSeconds\":{},\"connection\":{{\"connected\":{},\"state\":",
                 r.UptimeSeconds, r.Connection.Connected);
  base::AppendJSONString(out, r.Connection.State);
  if (r.Connection.UptimeSeconds) fmt::format_to(std::back_inserter(out), ",\"uptimeSeconds\":{}", *r.Connection.UptimeSeconds);
  if (r.Connection.Transport) {
    fmt::format_to(std::back_inserter(out), ",\"transport\":{{\"primaryConnected\":{},\"activeTransport\":",
                   r.Connection.Transport->PrimaryConnected);
    base::AppendJSONString(out, r.Connection.Transport->ActiveTransport);
    out += '}';
  }
  fmt::format_to(std::back_inserter(out), "}},\"outbox\":{{\"enabled\":{},\"pendingCount\":{},\"deadLetterCount\":{}",
                 r.Outbox.Enabled, r.Outbox.PendingCount, r.Outbox.DeadLetterCount);
  if (r.Outbox.OldestPendingAgeSeconds) {
    fmt::format_to(std::back_inserter(out), ",\"oldestPendingAgeSeconds\":{}", *r.Outbox.OldestPendingAgeSeconds);
  }
  // Appended without fmt, so these are two real braces: one ends the outbox, the other the
  // document.
  out += "}}";
  return out;
}

HealthHandler::HealthHandler(std::shared_ptr<const ConnectivityChecker> connectivity,
                             std::shared_ptr<outbox::Outbox> outbox, std::string version, base::Logger log)
    : connectivity_(std::move(connectivity)),
      outbox_(std::move(outbox)),
      version_(std::move(version)),
      start_time_(std::chrono::steady_clock::now()),
      log_(std::move(log)) {}

std::pair<HealthCheckResponse, base::Status> HealthHandler::Snapshot(const base::Context& ctx) const {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  HealthCheckResponse r;
  // Read once, so that Status, Connected and State agree even if the link changes during the call.
  const bool up = connected();
  r.Status = up ? "ok" : "disconnected";
  r.Version = version_;
  r.UptimeSeconds = duration_cast<seconds>(std::chrono::steady_clock::now() - start_time_).count();
  r.Connection.Connected = up;
  r.Connection.State = up ? "connected" : "disconnected";
  if (up) {
    // Finds the optional interface on the same object; a checker without it gives null and the
    // uptime is left out.
    if (auto* u = dynamic_cast<const ConnectionUptimeProvider*>(connectivity_.get())) {
      // The link may drop after the check above, so the uptime can still be empty here. Whole
      // seconds are kept, fractions cut off (90.7 s gives 90), and a negative value becomes 0.
      if (auto d = u->ConnectionUptime()) r.Connection.UptimeSeconds = std::max<int64_t>(0, duration_cast<seconds>(*d).count());
    }
  }
  if (transport_state_) {
    r.Connection.Transport = TransportStateInfo{transport_state_->PrimaryConnected(), transport_state_->ActiveTransport()};
  }
  r.Outbox.Enabled = outbox_enabled_;
  base::Status st;
  auto snap = outbox_->HealthSnapshot(ctx);
  if (snap) {
    r.Outbox.PendingCount = snap->Pending;
    r.Outbox.DeadLetterCount = snap->DeadLetter;
    r.Outbox.OldestPendingAgeSeconds = snap->OldestPendingAgeSec;
  } else {
    // The counts keep their initial 0 and the error travels beside them, so the caller still gets
    // the link's part.
    st = std::unexpected(snap.error());
  }
  return {std::move(r), std::move(st)};
}

Response HealthHandler::Health(const Request& req) const {
  auto [snap, err] = Snapshot(req.ctx);
  (void)err;  // the counts are 0 then; the answer still tells the link's state
  return JSON(snap.Connection.Connected ? 200 : 503, HealthJSON(snap));
}

Response HealthHandler::Livez(const Request&) const { return Text(200, "ok"); }

Response HealthHandler::Readyz(const Request&) const {
  return connected() ? Text(200, "ok") : Text(503, "not connected");
}

Response HealthHandler::OutboxStatus(const Request& req) const {
  const std::string id = req.QueryValue("messageId");
  // QueryValue gives "" for an absent parameter and an empty one alike, so "?messageId=" also gets
  // the counts.
  if (!id.empty()) {
    auto m = outbox_->Status(req.ctx, id);
    // A failed read and an unknown id get the same 404; the client is not told which it was.
    if (!m || !*m) return TextError(404, "not found");
    return JSON(200, outbox::MessageJSON(**m, req.from_loopback));
  }
  // This read does not use the request's context, so a client going away does not cancel it; the
  // lookup by id above does use it.
  auto snap = outbox_->HealthSnapshot(base::Context::Background());
  if (!snap) return TextError(500, snap.error().Text());
  return JSON(200, outbox::HealthSnapshotJSON(*snap));
}

}  // namespace httpserver
