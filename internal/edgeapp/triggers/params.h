// What the triggers and routes share: the encoder of handler parameters,
// the check of a trigger's path, and the stop of a trigger's actor.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "dunmarrow/src/actor/runtime.h"
#include "lua/embed/host_value.h"

namespace edgeapp {

// The parameters as one JSON object (invalid UTF-8 in texts becomes
// U+FFFD). Only numbers that are not finite fail: "marshal cron tick
// params: <encoder message>", the same text for every caller.
base::Result<std::string> MustMarshal(const lua::HostMap& params);

// "path is required", "path contains null byte", "path must be absolute: <path>".
base::Status ValidateBundlePath(std::string_view path);

// Stops and removes a trigger's actor: "stop \"<id>\": <answer>" unless it
// answers stopped or already_stopped, "remove \"<id>\": <cause>".
base::Status StopTriggerActor(dunmarrow::actor::Runtime& rt, const std::string& actorID);

}  // namespace edgeapp
