// The cron broker: an actor whose subscriptions send CronTickMessages on
// cron schedules. Every wake-up is an action on the runtime's scheduler.
#include <set>

#include "dunmarrow/src/actor/cron_schedule.h"
#include "dunmarrow/src/actor/runtime_impl.h"

namespace dunmarrow::actor {

namespace {

// The wake-up chain of one subscription; cancelling stops it at its next
// wait (a tick already being sent may still go out).
struct CronTask {
  // Guards the two fields below, which the broker and the scheduler's wake-up both use. Where both
  // locks are needed, mu_ is taken before this one; a wake-up takes this one without mu_.
  std::mutex mu;
  bool cancelled = false;
  uint64_t pending = 0;
};

// Owned by subs_, while wake-ups hold it weakly. ref.ID is its key there, and ref.Schedule keeps
// the original text that Snapshot hands on for Restore to parse again.
struct CronSubscription {
  CronRef ref;
  PID subscriber;
  std::string actor_id;
  // Optional because CronSchedule cannot be default-constructed from outside; Schedule
  // dereferences it unchecked, so it must be filled before AddLocked.
  std::optional<CronSchedule> schedule;
  Payload payload;
  std::string tag;
  MonitorRef monitor;
  std::shared_ptr<CronTask> task = std::make_shared<CronTask>();
};

}  // namespace

// Runs as the broker actor's handler: Handle changes the two indexes under mu_, replies to asks
// and returns a snapshot as the actor's new state. Ticks run outside that path, on the scheduler,
// and re-arm themselves through Schedule without touching the indexes.
class CronBrokerService {
 public:
  CronBrokerService(Runtime::Impl* impl, std::string id) : impl_(impl), id_(std::move(id)) {}

  base::Result<std::any> Handle(const std::any& state, const Message& m);

 private:
  // Dereferences m.Ask, so callers check m.IsAsk() first.
  void Reply(const Message& m, CronCommandAck ack) {
    impl_->SendPIDWithSender(base::Context::Background(), "",
                             AskReplyEnvelope{m.Ask->RequestID, std::move(ack), impl_->now()}, m.Ask->ReplyTo);
  }
  // Stores and starts a subscription; the caller holds mu_.
  void AddLocked(std::shared_ptr<CronSubscription> sub);
  void RemoveLocked(const std::string& ref_id);
  void Schedule(std::shared_ptr<CronSubscription> sub);
  std::string NextRefIDLocked();
  void Restore(const CronHandoffState& st);
  CronHandoffState Snapshot();

  Runtime::Impl* const impl_;
  const std::string id_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<CronSubscription>> subs_;
  // Maps an actor id to its ref ids in subs_; both indexes change together under mu_. The set
  // makes the list order textual: cron-x-10 comes before cron-x-2.
  std::unordered_map<std::string, std::set<std::string>> by_actor_;
  std::atomic<uint64_t> seq_{0};
  bool restored_ = false;  // only the broker's own thread touches it
};

std::string CronBrokerService::NextRefIDLocked() {
  // Skips ids that restored subscriptions already hold.
  for (;;) {
    // A new service counts from 0, so after restoring cron-x-1 and cron-x-2 the first two
    // candidates are taken and cron-x-3 is returned.
    std::string id = "cron-" + id_ + "-" + std::to_string(seq_.fetch_add(1) + 1);
    if (!subs_.contains(id)) return id;
  }
}

// Arms one wait for the next activation. AddLocked calls it with mu_ held and the wake-up calls it
// without, so it must neither lock mu_ nor read the indexes.
void CronBrokerService::Schedule(std::shared_ptr<CronSubscription> sub) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  auto next = sub->schedule->Next(now);
  if (!next) return;  // never again: the subscription stays listed until removed
  // The wall-clock gap is moved onto the steady clock: at 10:07:12 with the next activation at
  // 10:15:00 the wait is 468 s, and a later change of the system clock does not alter it.
  const auto due = steady_clock::now() + duration_cast<steady_clock::duration>(*next - now);
  Runtime::Impl* impl = impl_;
  std::weak_ptr<CronSubscription> weak = sub;
  // Held across At so that a canceller sees either no new wait or its stored id. The action locks
  // the same non-recursive mutex, so it must not run inside At.
  std::lock_guard lock(sub->task->mu);
  if (sub->task->cancelled) return;
  sub->task->pending = impl_->scheduler->At(due, [this, impl, weak, fired = *next] {
    auto sub = weak.lock();
    if (!sub) return;
    {
      std::lock_guard lock(sub->task->mu);
      if (sub->task->cancelled) return;
    }
    // A refused tick (full mailbox, no such actor) is lost; the schedule goes on.
    impl->LocalSend(base::Context::Background(), sub->actor_id, CronTickMessage{sub->ref, sub->payload, fired, sub->tag},
                    std::nullopt);
    // Counts from the present time, so activations missed by a late wake-up are skipped: a
    // minutely 10:00 tick sent at 10:02:30 is followed by 10:03. If the task was cancelled
    // meanwhile, the chain ends inside Schedule.
    Schedule(sub);
  });
}

void CronBrokerService::AddLocked(std::shared_ptr<CronSubscription> sub) {
  sub->monitor = impl_->self->Monitor(PID{sub->subscriber.Namespace, id_, 1}, sub->subscriber);
  subs_[sub->ref.ID] = sub;
  by_actor_[sub->actor_id].insert(sub->ref.ID);
  Schedule(sub);
}

// Does nothing for an unknown id. ref_id is still used after the entry is erased, so it must not
// refer to the key stored inside subs_.
void CronBrokerService::RemoveLocked(const std::string& ref_id) {
  auto it = subs_.find(ref_id);
  if (it == subs_.end()) return;
  auto sub = it->second;
  {
    std::lock_guard lock(sub->task->mu);
    // The flag covers a wake-up that is already running when Cancel is called: it finds the flag
    // at its own check or in Schedule.
    sub->task->cancelled = true;
    impl_->scheduler->Cancel(sub->task->pending);
  }
  impl_->RemoveMonitor(sub->monitor.id);
  subs_.erase(it);
  auto set = by_actor_.find(sub->actor_id);
  if (set != by_actor_.end()) {
    set->second.erase(ref_id);
    if (set->second.empty()) by_actor_.erase(set);
  }
}

// Rebuilds subscriptions under their old ref ids. Next runs from the present time, so activations
// that fell due during the handoff are not made up, and an expression without a zone takes this
// process's local zone.
void CronBrokerService::Restore(const CronHandoffState& st) {
  std::lock_guard lock(mu_);
  for (const auto& e : st.Entries) {
    auto schedule = CronSchedule::Parse(e.Schedule);
    if (!schedule) continue;
    auto sub = std::make_shared<CronSubscription>();
    sub->ref = CronRef{e.RefID, e.Schedule, e.ActorID};
    sub->subscriber = PID{impl_->node_id, e.ActorID, 1};
    sub->actor_id = e.ActorID;
    sub->schedule = std::move(*schedule);
    sub->payload = e.Payload;
    sub->tag = e.Tag;
    AddLocked(sub);
  }
}

CronHandoffState CronBrokerService::Snapshot() {
  CronHandoffState st;
  std::lock_guard lock(mu_);
  for (const auto& [id, sub] : subs_) {
    st.Entries.push_back({id, sub->actor_id, sub->ref.Schedule, sub->tag, sub->payload});
  }
  return st;
}

// Known commands that were not sent as an ask are ignored without a reply.
base::Result<std::any> CronBrokerService::Handle(const std::any& state, const Message& m) {
  // Only the first message's state is looked at; from then on subs_ is the source and the state is
  // just its copy.
  if (!restored_) {
    restored_ = true;
    if (const auto* st = std::any_cast<CronHandoffState>(&state)) Restore(*st);
  }
  const std::string invalid_schedule = ErrCronInvalidSchedule().Text();
  if (const auto* c = m.Payload.As<CronSubscribeCommand>()) {
    if (m.IsAsk()) {
      auto schedule = CronSchedule::Parse(c->Schedule);
      if (!schedule) {
        Reply(m, {"subscribe", "invalid_schedule", {}, {}, invalid_schedule});
      } else {
        auto sub = std::make_shared<CronSubscription>();
        sub->subscriber = c->Subscriber;
        sub->actor_id = c->Subscriber.ActorID;
        sub->schedule = std::move(*schedule);
        sub->payload = c->Payload;
        sub->tag = c->Tag;
        CronRef ref;
        {
          // One lock spans choosing the id and inserting it, and ends before the reply is sent.
          std::lock_guard lock(mu_);
          sub->ref = CronRef{NextRefIDLocked(), c->Schedule, sub->actor_id};
          ref = sub->ref;
          AddLocked(sub);
        }
        Reply(m, {"subscribe", "subscribe_success", ref, {}, ""});
      }
    }
  } else if (const auto* c = m.Payload.As<CronUnsubscribeCommand>()) {
    if (m.IsAsk()) {
      std::optional<CronRef> removed;
      {
        std::lock_guard lock(mu_);
        if (auto it = subs_.find(c->RefID); it != subs_.end()) {
          removed = it->second->ref;
          RemoveLocked(c->RefID);
        }
      }
      if (removed) {
        Reply(m, {"unsubscribe", "unsubscribe_success", *removed, {}, ""});
      } else {
        Reply(m, {"unsubscribe", "not_found", {}, {}, ErrCronRefNotFound().Text()});
      }
    }
  } else if (const auto* c = m.Payload.As<CronUnsubscribeAllCommand>()) {
    if (m.IsAsk()) {
      {
        std::lock_guard lock(mu_);
        if (auto it = by_actor_.find(c->Subscriber.ActorID); it != by_actor_.end()) {
          // A copy, because RemoveLocked erases from the set and drops it once empty.
          std::set<std::string> ids = it->second;
          for (const auto& id : ids) RemoveLocked(id);
        }
      }
      Reply(m, {"unsubscribe_all", "unsubscribe_success", {}, {}, ""});
    }
  } else if (const auto* c = m.Payload.As<CronListCommand>()) {
    if (m.IsAsk()) {
      std::vector<CronRef> refs;
      {
        std::lock_guard lock(mu_);
        if (auto it = by_actor_.find(c->Subscriber.ActorID); it != by_actor_.end()) {
          for (const auto& id : it->second) refs.push_back(subs_[id]->ref);
        }
      }
      Reply(m, {"list", "list_success", {}, std::move(refs), ""});
    }
  } else if (const auto* d = m.Payload.As<DownMessage>()) {
    std::lock_guard lock(mu_);
    if (auto it = by_actor_.find(d->Target.ActorID); it != by_actor_.end()) {
      // Works on subs_ directly, since RemoveLocked would change the set being walked; the whole
      // set goes after the loop.
      for (const auto& id : it->second) {
        auto sub = subs_.find(id);
        if (sub == subs_.end()) continue;
        std::lock_guard task_lock(sub->second->task->mu);
        sub->second->task->cancelled = true;
        impl_->scheduler->Cancel(sub->second->task->pending);
        subs_.erase(sub);
      }
      by_actor_.erase(it);
    }
  } else if (m.IsAsk()) {
    Reply(m, {"subscribe", "invalid_command", {}, {}, ErrCronInvalidCommand().Text()});
  }
  return std::any(Snapshot());
}

std::shared_ptr<CronBrokerService> Runtime::Impl::CronService(const std::string& cron_id) {
  std::unique_lock lock(cron_mu);
  auto& svc = crons[cron_id];
  if (!svc) svc = std::make_shared<CronBrokerService>(this, cron_id);
  return svc;
}

Handler Runtime::CronHandler(const std::string& cron_id_in) {
  const std::string id = cron_id_in.empty() ? kDefaultCronBroker : cron_id_in;
  auto svc = impl_->CronService(id);
  // Shares ownership of the service, so handlers made for one id work on the same subscriptions.
  return [svc](const base::Context&, const std::any& st, const Message& m) { return svc->Handle(st, m); };
}

base::Result<ActorRef> Runtime::EnsureCronActor(const std::string& cron_id_in) {
  const std::string id = cron_id_in.empty() ? kDefaultCronBroker : cron_id_in;
  {
    std::shared_lock lock(impl_->cron_mu);
    if (impl_->crons.contains(id)) return ActorRef(this, id);
  }
  auto svc = std::make_shared<CronBrokerService>(impl_.get(), id);
  auto created = CreateActor(
      id, std::any(),
      [svc](const base::Context&, const std::any& st, const Message& m) { return svc->Handle(st, m); },
      {WithMailboxCapacity(kBrokerMailboxCapacity)});
  if (!created) {
    // Another caller may have created the broker since the check above. A duplicate id that is not
    // listed in crons is returned as an error.
    if (created.error().Is(ErrDuplicateActorID())) {
      std::shared_lock lock(impl_->cron_mu);
      if (impl_->crons.contains(id)) return ActorRef(this, id);
    }
    return std::unexpected(created.error());
  }
  std::unique_lock lock(impl_->cron_mu);
  impl_->crons.emplace(id, svc);
  return *created;
}

namespace {

// A refusal such as not_found is still a value here; errors stand for a failed ask or a reply of
// another type.
base::Result<CronCommandAck> CronAckFrom(base::Result<AskResult> r) {
  if (!r) return std::unexpected(r.error());
  if (const auto* ack = r->Payload.As<CronCommandAck>()) return *ack;
  return std::unexpected(
      base::Error::WrapText(ErrCronInvalidCommand().Text() + ": ack type", ErrCronInvalidCommand()));
}

}  // namespace

// Sent as an ask because Handle ignores a plain send; a bad schedule comes back in the ack, not as
// an error.
base::Result<CronCommandAck> Runtime::CronSubscribe(const base::Context& ctx, const std::string& cron_id,
                                                    const PID& subscriber, const std::string& schedule,
                                                    Payload payload, const std::string& tag, Duration timeout) {
  auto ref = EnsureCronActor(cron_id);
  if (!ref) return std::unexpected(ref.error());
  return CronAckFrom(Ask(ctx, ref->ID(), CronSubscribeCommand{subscriber, schedule, std::move(payload), tag}, timeout));
}

base::Result<CronCommandAck> Runtime::CronUnsubscribe(const base::Context& ctx, const std::string& cron_id,
                                                      const PID& subscriber, const std::string& ref_id,
                                                      Duration timeout) {
  auto ref = EnsureCronActor(cron_id);
  if (!ref) return std::unexpected(ref.error());
  return CronAckFrom(Ask(ctx, ref->ID(), CronUnsubscribeCommand{subscriber, ref_id}, timeout));
}

base::Result<CronCommandAck> Runtime::CronUnsubscribeAll(const base::Context& ctx, const std::string& cron_id,
                                                         const PID& subscriber, Duration timeout) {
  auto ref = EnsureCronActor(cron_id);
  if (!ref) return std::unexpected(ref.error());
  return CronAckFrom(Ask(ctx, ref->ID(), CronUnsubscribeAllCommand{subscriber}, timeout));
}

base::Result<CronCommandAck> Runtime::CronList(const base::Context& ctx, const std::string& cron_id,
                                               const PID& subscriber, Duration timeout) {
  auto ref = EnsureCronActor(cron_id);
  if (!ref) return std::unexpected(ref.error());
  return CronAckFrom(Ask(ctx, ref->ID(), CronListCommand{subscriber}, timeout));
}

}  // namespace dunmarrow::actor
