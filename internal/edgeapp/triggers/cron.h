// The cron trigger: one actor per trigger, "bundle.cron.<app>.<name>",
// subscribed to the runtime's default cron broker. Each activation becomes
// one MsgInvokeBundleHandler for the worker-pool router, so a slow handler
// never holds the trigger up; when the router refuses, that activation is
// lost.
//
// Thread rules: start and stop are called on the supervisor's task; the
// actor's state is fixed at creation and read only by its own thread.
#pragma once

#include <chrono>
#include <string>

#include "base/log.h"
#include "dunmarrow/src/actor/runtime.h"
#include "internal/edgeapp/model.h"
#include "lua/embed/host_value.h"

namespace edgeapp {

std::string CronTriggerActorID(const std::string& edgeAppID, const std::string& triggerName);
// "bundle:<app>:trigger:<name>".
std::string CronTriggerTag(const std::string& edgeAppID, const std::string& triggerName);

// The handler's parameters for one activation: firedAt (UTC, RFC 3339),
// tag and trigger.
lua::HostMap CronTickParams(std::chrono::system_clock::time_point firedAt, const std::string& tag,
                            const std::string& triggerName);

// Checks the spec and the schedule's syntax ("startCronTrigger: invalid
// schedule %q: %w"), then creates the actor; its start hook subscribes.
base::Status StartCronTrigger(dunmarrow::actor::Runtime& rt, const std::string& routerID,
                              const std::string& edgeAppID, const base::Logger& logger, const TriggerSpec& spec);
base::Status StopCronTrigger(dunmarrow::actor::Runtime& rt, const std::string& edgeAppID,
                             const std::string& triggerName);

}  // namespace edgeapp
