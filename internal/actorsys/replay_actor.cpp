#include "internal/actorsys/replay_actor.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace actorsys {

namespace actor = dunmarrow::actor;

namespace {

// The ticker task: sends a tick every period and a clean-up request every
// clean-up period, each first one period after the start. Every send happens
// under mu and only while the ticker runs, so once stop() returns the
// runtime is never touched again; that is what lets the runtime's own
// shutdown end it from the actor's context.
class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  Ticker(dunmarrow::actor::Runtime& rt, std::string target, std::chrono::nanoseconds tick_every,
         std::chrono::nanoseconds cleanup_every)
      : rt_(rt), target_(std::move(target)), tick_every_(tick_every), cleanup_every_(cleanup_every) {}
  ~Ticker() { stopAndJoin(); }

  // Starts afresh: a restarted actor gets a new ticker task, never two.
  void start(const base::Context& ctx) {
    stopAndJoin();
    {
      std::lock_guard lock(mu_);
      stopping_ = false;
    }
    thread_ = std::thread([this] { run(); });
    // Runs at once when the context has already ended; it takes mu, so it is
    // registered with mu released.
    auto registration = ctx.OnDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->stop();
    });
    std::lock_guard lock(mu_);
    on_done_ = std::move(registration);
  }

  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void stopAndJoin() {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  // The first due time after now on the grid start + k*period; ticks missed
  // while a send was running are skipped, not queued.
  static Clock::time_point nextAfter(Clock::time_point due, std::chrono::nanoseconds period,
                                     Clock::time_point now) {
    due += period;
    if (due <= now) due += period * ((now - due) / period + 1);
    return due;
  }

  void run() {
    const auto start = Clock::now();
    auto next_tick = start + tick_every_;
    auto next_cleanup = start + cleanup_every_;
    std::unique_lock lock(mu_);
    while (!stopping_) {
      const auto wake = std::min(next_tick, next_cleanup);
      if (cv_.wait_until(lock, wake, [this] { return stopping_; })) break;
      const auto now = Clock::now();
      // A refused send (the mailbox holds 64 already) is simply lost.
      if (now >= next_cleanup) {
        (void)rt_.Send(base::Context::Background(), target_, MsgReplayCleanup{});
        next_cleanup = nextAfter(next_cleanup, cleanup_every_, now);
      }
      if (now >= next_tick) {
        (void)rt_.Send(base::Context::Background(), target_, MsgReplayTick{});
        next_tick = nextAfter(next_tick, tick_every_, now);
      }
    }
  }

  dunmarrow::actor::Runtime& rt_;
  const std::string target_;
  const std::chrono::nanoseconds tick_every_, cleanup_every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
  base::Context::Registration on_done_;
};

}  // namespace

base::Result<std::any> ReplayHandler(const base::Context&, const std::any& state, const actor::Message& msg) {
  const auto* s = std::any_cast<ReplayState>(&state);
  if (s == nullptr) return base::Fail("replay: state is not a ReplayState");
  if (msg.Payload.Is<MsgReplayTick>()) return std::any(HandleReplayTick(*s));
  if (msg.Payload.Is<MsgReplayCleanup>()) {
    RunReplayCleanup(*s);
    return state;
  }
  return base::Failf("replay: unknown message type {}", msg.Payload.TypeName());
}

base::Result<std::any> ReplayBatchReceiver::BatchReceive(const base::Context&, const std::any& state,
                                                         const std::vector<actor::Payload>& payloads) {
  const auto* s = std::any_cast<ReplayState>(&state);
  if (s == nullptr) return state;
  bool cleanup = false, tick = false;
  for (const auto& p : payloads) {
    cleanup = cleanup || p.Is<MsgReplayCleanup>();
    tick = tick || p.Is<MsgReplayTick>();
  }
  return std::any(HandleReplayMessages(*s, cleanup, tick));
}

base::Result<actor::ActorRef> NewReplayActor(actor::Runtime& rt, std::shared_ptr<outbox::Outbox> ob,
                                             ReplayLink link, base::Logger logger,
                                             const config::OfflineBufferConfig& cfg, ReplayActorOptions opts) {
  ReplayState initial = NewReplayState(std::move(ob), std::move(link), std::move(logger), cfg);
  initial.sendTimeout = opts.sendTimeout;
  const std::chrono::nanoseconds cleanup_every = opts.cleanupInterval.value_or(ReplayCleanupInterval(cfg));
  const std::chrono::nanoseconds tick_every = opts.tickInterval;

  // Periods below a millisecond would only spin.
  const auto at_least_1ms = [](std::chrono::nanoseconds d) {
    return std::max<std::chrono::nanoseconds>(d, std::chrono::milliseconds(1));
  };
  auto ticker =
      std::make_shared<Ticker>(rt, kReplayActorID, at_least_1ms(tick_every), at_least_1ms(cleanup_every));
  actor::LifecycleHook start = [ticker](const base::Context& ctx, const std::string&) -> base::Status {
    ticker->start(ctx);
    return {};
  };
  return rt.CreateActor(kReplayActorID, std::move(initial), ReplayHandler,
                        {actor::WithMailboxCapacity(kReplayMailboxCapacity), actor::WithStartHook(std::move(start)),
                         actor::WithBatching(kReplayBatchSize, std::make_shared<ReplayBatchReceiver>())});
}

}  // namespace actorsys
