/*
 * Turns a cron spec into an actor whose start hook subscribes to the broker and whose stop hook
 * unsubscribes. Starting checks the spec first, then creates the actor under an id built from app
 * and trigger name. Each tick the broker delivers is encoded as JSON parameters and sent on to the
 * router as a message, so the script does not run on this actor's thread. Stopping rebuilds the
 * same id, so both calls need the same app and trigger name.
 */
#include "internal/edgeapp/triggers/cron.h"

#include "base/text.h"
#include "dunmarrow/src/actor/cron_schedule.h"
#include "internal/edgeapp/supervisor.h"
#include "internal/edgeapp/time_text.h"
#include "internal/edgeapp/triggers/params.h"

namespace edgeapp {

namespace actor = dunmarrow::actor;

namespace {

// Upper limit passed with both the subscribe and the unsubscribe request, so a hook does not wait
// on the broker without end.
constexpr auto kCronCommandTimeout = std::chrono::seconds(5);

// Handed to CreateActor as the actor's state; the message handler reads it back by exactly this
// type and returns it unchanged.
struct CronTriggerState {
  std::string edgeAppID;
  std::string triggerName;
  std::string handler;
  std::string schedule;
};

}  // namespace

// Start, both hooks and stop must agree on this id, since the subscription is made and removed
// under the PID issued for it.
std::string CronTriggerActorID(const std::string& edgeAppID, const std::string& triggerName) {
  return "bundle.cron." + edgeAppID + "." + triggerName;
}

std::string CronTriggerTag(const std::string& edgeAppID, const std::string& triggerName) {
  return "bundle:" + edgeAppID + ":trigger:" + triggerName;
}

// The time is passed as text, so the script gets the activation time carried by the tick, not the
// time at which its handler runs.
lua::HostMap CronTickParams(std::chrono::system_clock::time_point firedAt, const std::string& tag,
                            const std::string& triggerName) {
  return lua::HostMap{{"firedAt", FormatRFC3339Nano(firedAt)}, {"tag", tag}, {"trigger", triggerName}};
}

// Spec errors return before anything is created. The runtime is captured by reference in the hooks
// and the handler, so it must outlive the actor; the strings and the logger are captured as
// copies.
base::Status StartCronTrigger(actor::Runtime& rt, const std::string& routerID, const std::string& edgeAppID,
                              const base::Logger& logger, const TriggerSpec& spec) {
  if (spec.Kind != "cron") return base::Failf("startCronTrigger: kind = {}, want {}", base::Quote(spec.Kind), base::Quote("cron"));
  if (spec.Schedule.empty()) return base::Fail("startCronTrigger: schedule is required");
  if (spec.Name.empty()) return base::Fail("startCronTrigger: name is required");
  if (spec.Handler.empty()) return base::Fail("startCronTrigger: handler is required");
  // A schedule the broker would refuse fails here, so the app is reported as
  // failed to start rather than holding a trigger that never fires.
  if (auto parsed = actor::CronSchedule::Parse(spec.Schedule); !parsed) {
    return base::FailWrap("startCronTrigger: invalid schedule " + base::Quote(spec.Schedule), parsed.error());
  }

  const CronTriggerState state{edgeAppID, spec.Name, spec.Handler, spec.Schedule};
  const std::string id = CronTriggerActorID(edgeAppID, spec.Name);
  const std::string tag = CronTriggerTag(edgeAppID, spec.Name);

  auto start = [&rt, id, tag, schedule = spec.Schedule, logger](const base::Context& ctx,
                                                                const std::string&) -> base::Status {
    auto pid = rt.IssuePID("default", id);
    if (!pid) return base::FailWrap("issue PID", pid.error());
    // The payload is empty because the tick itself carries what the handler needs: the fire time
    // and the tag given here.
    auto ack = rt.CronSubscribe(ctx, "", *pid, schedule, actor::Payload(), tag, kCronCommandTimeout);
    if (!ack) return base::FailWrap("cron subscribe", ack.error());
    // An acknowledgement may still carry a refusal, so having one is not enough: any other result
    // fails the start hook with the broker's reason.
    if (ack->Result != "subscribe_success") {
      return base::Failf("cron subscribe rejected: {} ({})", ack->Result, ack->ReasonCode);
    }
    logger.Debug("cron trigger subscribed", {{"actor", id}, {"schedule", schedule}, {"ref", ack->Ref.ID}});
    return {};
  };
  auto stop = [&rt, id, logger](const base::Context& ctx, const std::string&) -> base::Status {
    auto pid = rt.IssuePID("default", id);
    if (!pid) return base::FailWrap("issue PID", pid.error());
    auto ack = rt.CronUnsubscribeAll(ctx, "", *pid, kCronCommandTimeout);
    // Unsubscribe problems are logged and the hook still returns success, so an unreachable broker
    // does not turn the stop into an error. Only a PID that cannot be issued does.
    if (!ack) {
      logger.Warn("cron unsubscribe failed", {{"actor", id}, {"error", ack.error()}});
    } else if (ack->Result != "unsubscribe_success") {
      logger.Warn("cron unsubscribe rejected", {{"actor", id}, {"result", ack->Result}});
    }
    return {};
  };
  // Returns the state and no error on every path: a foreign message or a failed encoding costs
  // that one message and is not reported as a failure of the actor.
  auto handler = [&rt, routerID, logger](const base::Context&, const std::any& st,
                                         const actor::Message& m) -> base::Result<std::any> {
    // Relies on CreateActor below being given a CronTriggerState; any_cast throws on another type,
    // so change both together.
    const auto& s = std::any_cast<const CronTriggerState&>(st);
    const auto* tick = m.Payload.As<actor::CronTickMessage>();
    if (!tick) {
      logger.Debug("cron trigger ignoring message", {{"type", m.Payload.TypeName()}});
      return st;
    }
    auto params = MustMarshal(CronTickParams(tick->FiredAt, tick->Tag, s.triggerName));
    if (!params) {
      logger.Warn("cron handler failed", {{"bundle", s.edgeAppID}, {"trigger", s.triggerName}, {"error", params.error()}});
      return st;
    }
    // A refusal (the router's mailbox is full) loses this activation; the
    // runtime reports it as its own event.
    (void)rt.Send(base::Context::Background(), routerID,
                  MsgInvokeBundleHandler{std::nullopt, s.edgeAppID, s.handler, std::move(*params)});
    return st;
  };
  // The state, the handler and both hooks go in with one call, so the subscription is tied to the
  // actor's start and stop and callers need no separate step.
  auto ref = rt.CreateActor(id, state, handler,
                            {actor::WithMailboxCapacity(64), actor::WithStartHook(start), actor::WithStopHook(stop)});
  if (!ref) return base::FailWrap("create cron trigger " + base::Quote(id), ref.error());
  return {};
}

base::Status StopCronTrigger(actor::Runtime& rt, const std::string& edgeAppID, const std::string& triggerName) {
  return StopTriggerActor(rt, CronTriggerActorID(edgeAppID, triggerName));
}

}  // namespace edgeapp
