// The tail trigger: one actor per trigger, "bundle.tail.<app>.<name>",
// that reads what was appended to a file at every poll and runs the
// handler once per line, in order, with a line number that never resets.
// It follows rotation: truncation in place (copy-truncate), rename and
// recreation, and deletion. Lines are cut at 65,536 bytes; the rest of an
// over-long line is dropped without being stored.
//
// Thread rules: start and stop are called on the supervisor's task; polls
// and handler runs happen on the actor's own thread, one tick at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/log.h"
#include "dunmarrow/src/actor/runtime.h"
#include "internal/edgeapp/model.h"

namespace edgeapp {

class Manager;

inline constexpr size_t kTailMaxLineBytes = 65536;
inline constexpr size_t kTailReadBufferBytes = 32768;

std::string TailTriggerActorID(const std::string& edgeAppID, const std::string& triggerName);

base::Status StartTailTrigger(dunmarrow::actor::Runtime& rt, std::shared_ptr<Manager> mgr,
                              const std::string& edgeAppID, std::chrono::milliseconds pollInterval,
                              const base::Logger& logger, const TriggerSpec& spec);
base::Status StopTailTrigger(dunmarrow::actor::Runtime& rt, const std::string& edgeAppID,
                             const std::string& triggerName);

}  // namespace edgeapp
