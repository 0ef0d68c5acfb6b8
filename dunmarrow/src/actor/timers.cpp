// Timers: delayed and repeating sends, all driven by the shared scheduler.
#include "dunmarrow/src/actor/runtime_impl.h"

namespace dunmarrow::actor {

namespace {

using Steady = Scheduler::SteadyClock;

// One live timer. Its next wake-up is a scheduler action; cancelling drops
// that action and stops it from being scheduled again.
struct TimerState {
  std::mutex mu;
  bool cancelled = false;
  uint64_t pending = 0;  // scheduler id of the next wake-up
};

}  // namespace

TimerRef Runtime::Impl::StartTimer(bool interval, Duration d, std::function<void()> send) {
  TimerRef ref;
  ref.id_ = timer_seq.fetch_add(1) + 1;
  ref.interval_ = interval;
  auto st = std::make_shared<TimerState>();
  const uint64_t id = ref.id_;
  Scheduler* sched = scheduler.get();
  Impl* impl = this;
  ref.cancel_ = [st, sched, impl, id] {
    uint64_t pending;
    {
      std::lock_guard lock(st->mu);
      if (st->cancelled) return;
      st->cancelled = true;
      pending = st->pending;
    }
    if (sched->Cancel(pending)) {
      std::lock_guard lock(impl->timer_mu);
      impl->timers.erase(id);
    }
  };
  {
    std::lock_guard lock(timer_mu);
    timers[id] = ref;
  }
  auto finish = [impl, id] {
    std::lock_guard lock(impl->timer_mu);
    impl->timers.erase(id);
  };
  if (!interval) {
    std::lock_guard lock(st->mu);
    st->pending = sched->After(std::max(d, Duration::zero()), [send, finish] {
      send();
      finish();
    });
    return ref;
  }
  // Ticks keep the phase of the start: the k-th tick is due at start + k*d,
  // and ticks that passed while a send was running are skipped, not queued.
  const auto start = Steady::now();
  auto tick = std::make_shared<std::function<void(Steady::time_point)>>();
  *tick = [st, sched, send, finish, start, d, weak = std::weak_ptr(tick)](Steady::time_point due) {
    {
      std::lock_guard lock(st->mu);
      if (st->cancelled) return finish();
    }
    send();
    auto next = due + d;
    auto now = Steady::now();
    if (next <= now) next += d * ((now - next) / d + 1);
    auto self = weak.lock();
    std::lock_guard lock(st->mu);
    if (st->cancelled || !self) return finish();
    st->pending = sched->At(next, [self, next] { (*self)(next); });
  };
  {
    std::lock_guard lock(st->mu);
    st->pending = sched->At(start + d, [tick, due = start + d] { (*tick)(due); });
  }
  return ref;
}

namespace {
// A zero or negative interval would fire without pause; it is taken as 1 ms.
Duration IntervalOrMinimum(Duration d) { return d <= Duration::zero() ? Duration(std::chrono::milliseconds(1)) : d; }
}  // namespace

TimerRef Runtime::SendAfter(const PID& target, Payload payload, Duration delay) {
  Impl* impl = impl_.get();
  return impl_->StartTimer(false, delay, [impl, target, payload] {
    impl->SendPIDWithSender(base::Context::Background(), "", payload, target);
  });
}

TimerRef Runtime::SendInterval(const PID& target, Payload payload, Duration interval) {
  Impl* impl = impl_.get();
  return impl_->StartTimer(true, IntervalOrMinimum(interval), [impl, target, payload] {
    impl->SendPIDWithSender(base::Context::Background(), "", payload, target);
  });
}

TimerRef Runtime::SendAfterName(const std::string& name, Payload payload, Duration delay) {
  Runtime* self = this;
  return impl_->StartTimer(false, delay,
                           [self, name, payload] { self->SendName(base::Context::Background(), name, payload); });
}

TimerRef Runtime::SendIntervalName(const std::string& name, Payload payload, Duration interval) {
  Runtime* self = this;
  return impl_->StartTimer(true, IntervalOrMinimum(interval),
                           [self, name, payload] { self->SendName(base::Context::Background(), name, payload); });
}

void Runtime::CancelTimer(const TimerRef* ref) {
  if (ref) ref->Cancel();
}

}  // namespace dunmarrow::actor
