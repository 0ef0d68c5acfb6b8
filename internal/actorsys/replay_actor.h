// The actor "outbox.replay": drains the outbox every 5 s and cleans it up at
// the configured interval, for the life of the process, whether or not the
// link is up. Only its own timers talk to it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/log.h"
#include "dunmarrow/src/actor/runtime.h"
#include "internal/actorsys/replay.h"

namespace actorsys {

inline constexpr const char* kReplayActorID = "outbox.replay";
inline constexpr int64_t kReplayMailboxCapacity = 64;
inline constexpr int64_t kReplayBatchSize = 16;
inline constexpr std::chrono::seconds kReplayTickInterval{5};

// The actor's two messages.
struct MsgReplayTick {};
struct MsgReplayCleanup {};

// Tests shorten the periods; the service leaves them alone.
struct ReplayActorOptions {
  std::chrono::nanoseconds tickInterval = kReplayTickInterval;
  std::optional<std::chrono::nanoseconds> cleanupInterval;  // default: from the settings
  std::chrono::nanoseconds sendTimeout = kReplaySendTimeout;
};

// Creates the actor; its timers first fire one period after the start, so
// there is no pass at start-up. Errors are the runtime's, unchanged.
base::Result<dunmarrow::actor::ActorRef> NewReplayActor(dunmarrow::actor::Runtime& rt,
                                                        std::shared_ptr<outbox::Outbox> ob, ReplayLink link,
                                                        base::Logger logger, const config::OfflineBufferConfig& cfg,
                                                        ReplayActorOptions opts = {});

// The actor's two ways in, exposed for tests. Messages one at a time: a tick
// runs a pass, a clean-up request the clean-up, anything else fails with
// "replay: unknown message type %T".
base::Result<std::any> ReplayHandler(const base::Context& ctx, const std::any& state,
                                     const dunmarrow::actor::Message& msg);

// A batch of queued messages: one clean-up at most, then one pass at most;
// other payloads are ignored and it never fails.
class ReplayBatchReceiver final : public dunmarrow::actor::BatchReceiver {
 public:
  base::Result<std::any> BatchReceive(const base::Context& ctx, const std::any& state,
                                      const std::vector<dunmarrow::actor::Payload>& payloads) override;
};

}  // namespace actorsys
