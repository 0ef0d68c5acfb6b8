// Replay of the outbox: every pass takes the due records in priority order,
// resends them one by one and marks each sent or failed, stopping at the
// first failure. How many records a pass may take (the window) grows while
// sends succeed and falls back to one after a failure.
//
// While the link is down nothing is tried and no attempt is spent: a record
// waiting out an outage must not drift toward a dead letter, since the outage
// is exactly what the buffer is for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/log.h"
#include "internal/config/config.h"
#include "internal/outbox/outbox.h"

namespace actorsys {

// The longest a replayed send may wait for the platform; a send that runs
// out counts as a failed attempt.
inline constexpr std::chrono::seconds kReplaySendTimeout{30};

// What replay needs of the link besides the send itself.
struct ReplayLink {
  outbox::ReplaySendFunc send;
  // False skips the pass altogether. Empty: the send's error alone tells.
  std::function<bool()> connected;
  // Whether a send failed only because no connection is up. Empty: the
  // failure's innermost text is "no transport connected".
  std::function<bool(const base::Error&)> isLinkDown;
};

// The replay actor's state. Copies share the outbox and the link.
struct ReplayState {
  std::shared_ptr<outbox::Outbox> ob;
  ReplayLink link;
  base::Logger logger;
  int64_t batchSize = 10;  // the most records one pass may take
  int64_t window = 1;      // how many the next pass may take, before the cap
  int64_t consecutiveSuccess = 0;
  std::chrono::nanoseconds sendTimeout = kReplaySendTimeout;
};

// batchSize from FlushBatchSize, 10 when that is 0 or less.
ReplayState NewReplayState(std::shared_ptr<outbox::Outbox> ob, ReplayLink link, base::Logger logger,
                           const config::OfflineBufferConfig& cfg);

// The clean-up period: CleanupIntervalSec, 600 s when that is 0 or less.
std::chrono::seconds ReplayCleanupInterval(const config::OfflineBufferConfig& cfg);

struct ReplayBatchResult {
  int64_t sent = 0;
  std::optional<base::Error> err;  // the failure that ended the pass
  bool linkDown = false;           // err only says the link is down; nothing was marked failed
};

// Resends up to n due records in order; stops at the first failure.
ReplayBatchResult ReplayBatch(const ReplayState& s, int64_t n);

// One pass with the adaptive window; returns the new state.
ReplayState HandleReplayTick(ReplayState s);

// Runs the outbox's clean-up; a failure is logged and changes nothing else.
void RunReplayCleanup(const ReplayState& s);

// What one batch of queued messages does, however many ticks and clean-up
// requests piled up: at most one clean-up, then at most one pass.
ReplayState HandleReplayMessages(ReplayState s, bool cleanup, bool tick);

}  // namespace actorsys
