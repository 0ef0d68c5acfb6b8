#include "internal/provision/renewer_actor.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace provision {
namespace {

namespace actor = dunmarrow::actor;

std::string rfc3339(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// Durations as the rest of the log writes them: "6h0m0s", "168h0m0s", "20ms".
std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < 1s) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  const auto h = duration_cast<hours>(d);
  const auto m = duration_cast<minutes>(d - h);
  const auto s = duration_cast<seconds>(d - h - m);
  if (h.count() > 0) return fmt::format("{}h{}m{}s", h.count(), m.count(), s.count());
  if (m.count() > 0) return fmt::format("{}m{}s", m.count(), s.count());
  return fmt::format("{}s", s.count());
}

// The periodic timers, cancelled by the stop hook (nothing else cancels them).
struct Timers {
  std::mutex mu;
  actor::TimerRef check;
  actor::TimerRef retry;

  void cancel() {
    std::lock_guard lock(mu);
    check.Cancel();
    retry.Cancel();
    check = {};
    retry = {};
  }
};

}  // namespace

void RenewerService::NotifyConnected() {
  if (renewer_->AwaitingConnection()) (void)rt_.Send(base::Context::Background(), kRenewerActorID, RenewTick{});
}

base::Result<std::shared_ptr<RenewerService>> StartRenewer(actor::Runtime& rt, RenewerConfig cfg) {
  auto renewer = Renewer::Create(std::move(cfg));
  if (!renewer) return std::unexpected(renewer.error());
  std::shared_ptr<Renewer> r = *renewer;
  auto timers = std::make_shared<Timers>();

  actor::Handler handler = [r](const base::Context& ctx, const std::any& state,
                               const actor::Message& msg) -> base::Result<std::any> {
    if (msg.Payload.Is<RenewTick>() || (msg.Payload.Is<RenewRetryTick>() && r->AwaitingConnection())) {
      r->Check(ctx);
    }
    return state;
  };
  actor::LifecycleHook start = [&rt, r, timers](const base::Context& ctx, const std::string& id) -> base::Status {
    auto pid = rt.IssuePID("default", id);
    if (!pid) return base::FailWrap("issue PID", pid.error());
    const RenewerConfig& c = r->Config();
    {
      std::lock_guard lock(timers->mu);
      timers->check = rt.SendInterval(*pid, RenewTick{}, c.CheckInterval);
      timers->retry = rt.SendInterval(*pid, RenewRetryTick{}, c.RetryInterval);
    }
    (void)rt.SendPID(ctx, *pid, RenewTick{});
    c.Logger->Debug("cert renewer started", {{"cert_not_after", rfc3339(r->Current().not_after)},
                                             {"check_interval", durationText(c.CheckInterval)},
                                             {"lead_time", durationText(c.LeadTime)}});
    return {};
  };
  actor::LifecycleHook stop = [timers](const base::Context&, const std::string&) -> base::Status {
    timers->cancel();
    return {};
  };

  auto ref = rt.CreateActor(kRenewerActorID, std::any(), std::move(handler),
                            {actor::WithMailboxCapacity(kRenewerMailboxCapacity), actor::WithStartHook(std::move(start)),
                             actor::WithStopHook(std::move(stop))});
  if (!ref) return base::FailWrap("create renewer actor", ref.error());
  return std::shared_ptr<RenewerService>(new RenewerService(rt, std::move(r)));
}

}  // namespace provision
