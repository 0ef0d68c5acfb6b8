/*
 * Resends due outbox records and adapts how many each pass may take. A tick checks the link, runs
 * one batch and derives the next window from the result. State is passed by value and returned, so
 * a caller must keep the returned copy or the window's progress is lost.
 */
#include "internal/actorsys/replay.h"

#include <algorithm>
#include <limits>

namespace actorsys {

namespace {

constexpr int64_t kDefaultBatchSize = 10;
constexpr int64_t kDefaultCleanupIntervalSec = 600;
constexpr int64_t kGrowthSwitch = 32;  // records sent before the window grows linearly
constexpr int64_t kLinearStep = 16;

bool linkDown(const ReplayLink& link, const base::Error& err) {
  if (link.isLinkDown) return link.isLinkDown(err);
  // Follows causes to the innermost error, so wrapping the transport's error in more context does
  // not hide it.
  const base::Error* e = &err;
  while (e->Cause() != nullptr) e = e->Cause();
  return e->Text() == "no transport connected";
}

}  // namespace

ReplayState NewReplayState(std::shared_ptr<outbox::Outbox> ob, ReplayLink link, base::Logger logger,
                           const config::OfflineBufferConfig& cfg) {
  ReplayState s;
  s.ob = std::move(ob);
  s.link = std::move(link);
  s.logger = std::move(logger);
  s.batchSize = cfg.FlushBatchSize > 0 ? cfg.FlushBatchSize : kDefaultBatchSize;
  return s;
}

std::chrono::seconds ReplayCleanupInterval(const config::OfflineBufferConfig& cfg) {
  return std::chrono::seconds(cfg.CleanupIntervalSec > 0 ? cfg.CleanupIntervalSec : kDefaultCleanupIntervalSec);
}

ReplayBatchResult ReplayBatch(const ReplayState& s, int64_t n) {
  ReplayBatchResult r;
  const base::Context bg = base::Context::Background();
  auto due = s.ob->DequeueBatch(bg, n);
  if (!due) {
    r.err = due.error();
    return r;
  }
  for (const outbox::Message& m : *due) {
    // Each record gets its own timeout, so a slow send does not eat into the time of those after
    // it.
    auto [ctx, cancel] = base::WithTimeout(bg, s.sendTimeout);
    const base::Status sent = s.link.send(ctx, m.Topic, m.Payload);
    cancel();
    if (!sent) {
      const base::Error& err = sent.error();
      r.err = err;
      if (linkDown(s.link, err)) {
        // Not the record's fault: it stays due with its attempts untouched.
        r.linkDown = true;
        return r;
      }
      if (auto st = s.ob->MarkFailed(bg, m.ID, err.Text()); !st) {
        s.logger.Warn("replay mark failed error", {{"id", m.ID}, {"error", st.error()}});
      }
      s.logger.Debug("replay failed", {{"id", m.ID}, {"error", err}});
      return r;
    }
    if (auto st = s.ob->MarkSent(bg, m.ID); !st) {
      // Still counted as sent; the record stays due and goes again later.
      s.logger.Warn("replay mark sent failed", {{"id", m.ID}, {"error", st.error()}});
    }
    s.logger.Debug("replayed message", {{"id", m.ID}});
    ++r.sent;
  }
  return r;
}

ReplayState HandleReplayTick(ReplayState s) {
  if (s.link.connected && !s.link.connected()) return s;
  const ReplayBatchResult r = ReplayBatch(s, std::min(s.window, s.batchSize));
  if (r.err) {
    // Also reached when the dequeue fails or the link drops mid-pass; the window restarts at 1
    // even if some records were sent.
    s.logger.Warn("replay batch error", {{"error", *r.err}});
    s.window = 1;
    s.consecutiveSuccess = 0;
    return s;
  }
  if (r.sent > 0) {
    s.consecutiveSuccess += r.sent;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // With a batch size of 100 and full passes, the window goes 1, 2, 4, 8, 16, 32; the running
    // total is then 31, so the next pass passes the switch and growth becomes 48, 64, 80, 96, 100.
    // The comparisons with kMax come before the arithmetic because signed overflow is undefined.
    const int64_t grown = s.consecutiveSuccess >= kGrowthSwitch
                              ? (s.window > kMax - kLinearStep ? kMax : s.window + kLinearStep)
                              : (s.window > kMax / 2 ? kMax : s.window * 2);
    s.window = std::min(grown, s.batchSize);
  }
  return s;
}

void RunReplayCleanup(const ReplayState& s) {
  if (auto st = s.ob->Cleanup(base::Context::Background()); !st) {
    s.logger.Warn("outbox cleanup error", {{"error", st.error()}});
  }
}

ReplayState HandleReplayMessages(ReplayState s, bool cleanup, bool tick) {
  // Clean-up goes first, so the pass dequeues from an outbox that has already been cleaned.
  if (cleanup) RunReplayCleanup(s);
  if (tick) return HandleReplayTick(std::move(s));
  return s;
}

}  // namespace actorsys
