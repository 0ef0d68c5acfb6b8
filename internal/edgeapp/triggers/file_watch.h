// The file-watch trigger: one actor per trigger, "bundle.fwatch.<app>.<name>",
// that lists a folder at every poll and runs the handler once per file name
// that appeared ("fileCreated") or disappeared ("fileDeleted") since the
// previous listing, in ascending byte order. The first successful listing,
// and the first one after a failed listing, only remember what is there.
//
// Thread rules: start and stop are called on the supervisor's task; polls
// and handler runs happen on the actor's own thread, one tick at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "dunmarrow/src/actor/runtime.h"
#include "internal/edgeapp/model.h"

namespace edgeapp {

class Manager;

std::string FileWatchActorID(const std::string& edgeAppID, const std::string& triggerName);

// Whole-name match, case-sensitive: "*" any run and "?" any one character
// other than a path separator ("/" or "\"), "[a-z]" and "[^...]" classes;
// every other character (the backslash too) matches itself. A malformed
// pattern fails with "syntax error in pattern".
base::Result<bool> MatchFilePattern(std::string_view pattern, std::string_view name);

base::Status StartFileWatchTrigger(dunmarrow::actor::Runtime& rt, std::shared_ptr<Manager> mgr,
                                   const std::string& edgeAppID, std::chrono::milliseconds pollInterval,
                                   const base::Logger& logger, const TriggerSpec& spec);
base::Status StopFileWatchTrigger(dunmarrow::actor::Runtime& rt, const std::string& edgeAppID,
                                  const std::string& triggerName);

}  // namespace edgeapp
