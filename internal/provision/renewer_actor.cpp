#include "internal/provision/renewer_actor.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace provision {
namespace {

namespace actor = dunmarrow::actor;

std::string rfc3339(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::time_point_cast<std::chrono::seconds>(t));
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
                                             {"check_interval", fmt::format("{}", c.CheckInterval)},
                                             {"lead_time", fmt::format("{}", c.LeadTime)}});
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
