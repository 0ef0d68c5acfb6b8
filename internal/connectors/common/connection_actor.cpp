#include "internal/connectors/common/connection_actor.h"

#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"

namespace connectors {

namespace actor = dunmarrow::actor;

namespace {

// The loop's cancel function and done signal, shared by the two hooks.
struct LoopState {
  std::mutex mu;
  std::function<void()> cancel;             // guarded by mu
  std::optional<std::shared_future<void>> done;  // guarded by mu
};

// The loops still running, of every connection actor of the process.
struct RunningLoops {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

RunningLoops& Loops() {
  static auto* loops = new RunningLoops();  // never destroyed: loops may end during exit
  return *loops;
}

}  // namespace

bool AwaitConnectionLoops(std::chrono::milliseconds limit) {
  auto& loops = Loops();
  std::unique_lock lock(loops.mu);
  return loops.cv.wait_for(lock, limit, [&] { return loops.count == 0; });
}

std::string ConnectionActorID(std::string_view kind, std::string_view appID, std::string_view name) {
  return fmt::format("edgeApp.{}.{}.{}", kind, appID, name);
}

base::Status StartConnectionActor(actor::Runtime& rt, ConnectionActorSpec spec, base::Logger logger) {
  auto state = std::make_shared<LoopState>();
  auto shared = std::make_shared<const ConnectionActorSpec>(std::move(spec));
  auto startHook = [state, shared, logger](const base::Context& actorCtx, const std::string&) -> base::Status {
    auto [ctx, cancel] = base::WithCancel(actorCtx);
    std::promise<void> finished;
    std::shared_future<void> done = finished.get_future().share();
    {
      std::lock_guard lock(state->mu);
      state->cancel = cancel;
      state->done = done;
    }
    // Detached: the stop hook waits for the done signal, never for the
    // thread, so a loop stuck past the wait cannot hold the runtime. The
    // loops are counted for AwaitConnectionLoops at the process's end.
    {
      std::lock_guard lock(Loops().mu);
      ++Loops().count;
    }
    std::thread([ctx = ctx, shared, finished = std::move(finished)]() mutable {
      {
        struct Raise {
          std::promise<void>& p;
          ~Raise() { p.set_value(); }
        } raise{finished};
        shared->loop(ctx);
      }
      // Counted out only once nothing of the connection is held any more.
      shared.reset();
      ctx = base::Context::Background();
      std::lock_guard lock(Loops().mu);
      if (--Loops().count == 0) Loops().cv.notify_all();
    }).detach();
    base::LogAttrs attrs{{"actor", shared->actorID}};
    attrs.insert(attrs.end(), shared->startedAttrs.begin(), shared->startedAttrs.end());
    logger.Log(base::LogLevel::kDebug, shared->startedMsg, attrs);
    return {};
  };
  auto stopHook = [state, shared, logger](const base::Context&, const std::string&) -> base::Status {
    std::function<void()> cancel;
    std::optional<std::shared_future<void>> done;
    {
      std::lock_guard lock(state->mu);
      cancel = std::exchange(state->cancel, nullptr);
      done = std::exchange(state->done, std::nullopt);
    }
    if (cancel) cancel();
    if (done && done->wait_for(kLoopExitWait) != std::future_status::ready) {
      logger.Warn(shared->lateLoopMsg, {{"actor", shared->actorID}});
    }
    logger.Debug(shared->stoppedMsg, {{"actor", shared->actorID}});
    return {};
  };
  auto handler = [shared](const base::Context&, const std::any& st, const actor::Message& m) -> base::Result<std::any> {
    shared->handle(m);
    return st;
  };
  const std::string id = shared->actorID;
  auto ref = rt.CreateActor(id, std::any(), handler,
                            {actor::WithMailboxCapacity(kConnectionMailbox), actor::WithStartHook(startHook),
                             actor::WithStopHook(stopHook)});
  if (!ref) return base::FailWrap(fmt::format("create {} {}", shared->createWhat, base::Quote(id)), ref.error());
  return {};
}

base::Status StopConnectionActor(actor::Runtime& rt, const std::string& actorID) {
  const std::string answer = rt.Stop(actorID);
  if (answer != "stopped" && answer != "already_stopped") {
    return base::Failf("stop {}: {}", base::Quote(actorID), answer);
  }
  if (auto st = rt.RemoveActor(actorID); !st) return base::FailWrap("remove " + base::Quote(actorID), st.error());
  return {};
}

}  // namespace connectors
