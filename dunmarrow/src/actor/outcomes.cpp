/*
 * Keeps a bounded record of how operations ended and answers queries from it, with one mutex
 * guarding all of the state. Message results go into a table indexed by the low bits of the id,
 * where a newer id displaces an older one. The other outcomes go into lists that drop their oldest
 * record, or into a ring for readiness checks. Queries return copies, so callers hold nothing that
 * a later write could change.
 */
#include "dunmarrow/src/actor/outcomes.h"

#include "dunmarrow/src/actor/message.h"


namespace dunmarrow::actor {

namespace {

// Scans the whole list, oldest first, and keeps that order. The caller must hold mu_ throughout.
template <class T, class Pred>
std::vector<T> CopyIf(const std::deque<T>& list, Pred match) {
  std::vector<T> out;
  for (const T& r : list) {
    if (match(r)) out.push_back(r);
  }
  return out;
}

}  // namespace

// A limit of 0 becomes 1, so a list can hold the record just added.
OutcomeStore::OutcomeStore(size_t max_retained) : max_(max_retained == 0 ? 1 : max_retained) {
  readiness_.reserve(kReadinessRing);
  // Rounds up to a power of two so that a mask can replace a modulo: a limit of 10000 gives 16384
  // slots and mask 16383.
  size_t slots = 1;
  while (slots < max_) slots <<= 1;
  mask_ = slots - 1;
}

// Callers hold mu_ and must pass an rvalue. Each call adds one record, so dropping one is enough
// to restore the limit.
template <class T>
void OutcomeStore::Append(std::deque<T>& list, T&& rec) {
  list.push_back(std::move(rec));
  if (list.size() > max_) list.pop_front();
}

// With 16384 slots, ids 5 and 16389 share slot 5. Once 16389 is stored, a late record for 5 is
// ignored, while a second record for 16389 replaces the first.
void OutcomeStore::Put(ProcessingOutcome o) {
  std::lock_guard lock(mu_);
  if (by_id_.empty()) by_id_.resize(mask_ + 1);
  ProcessingOutcome& slot = by_id_[o.MessageID & mask_];
  // A record older than the slot's is already outside what is retained.
  if (slot.MessageID > o.MessageID) return;
  slot = std::move(o);
}

void OutcomeStore::PutDelivered(uint64_t message_id, const std::string& actor_id, Time at) {
  std::lock_guard lock(mu_);
  if (by_id_.empty()) by_id_.resize(mask_ + 1);
  ProcessingOutcome& slot = by_id_[message_id & mask_];
  if (slot.MessageID > message_id) return;
  // The slot may still hold another message's record, so every field has to be overwritten. A
  // field added to ProcessingOutcome must be set here too.
  slot.MessageID = message_id;
  slot.ActorID.assign(actor_id);
  slot.Result.assign(kDelivered);
  slot.SupervisionDecision.clear();
  slot.SupervisionIteration = 0;
  slot.CompletedAt = at;
  slot.ErrorCode.clear();
}

std::optional<ProcessingOutcome> OutcomeStore::Get(uint64_t message_id) const {
  std::lock_guard lock(mu_);
  // Id 0 is refused because it would match an empty slot.
  if (by_id_.empty() || message_id == 0) return std::nullopt;
  const ProcessingOutcome& slot = by_id_[message_id & mask_];
  if (slot.MessageID != message_id) return std::nullopt;
  return slot;
}

void OutcomeStore::PutLifecycle(LifecycleHookOutcome o) {
  std::lock_guard lock(mu_);
  Append(lifecycle_, std::move(o));
}

void OutcomeStore::PutGuardrail(GuardrailOutcome o) {
  std::lock_guard lock(mu_);
  Append(guardrail_, std::move(o));
}

void OutcomeStore::PutAsk(AskOutcome o) {
  std::lock_guard lock(mu_);
  Append(ask_, std::move(o));
}

void OutcomeStore::PutRouting(RoutingOutcome o) {
  std::lock_guard lock(mu_);
  Append(routing_, std::move(o));
}

void OutcomeStore::PutBatch(BatchOutcome o) {
  std::lock_guard lock(mu_);
  Append(batch_, std::move(o));
}

void OutcomeStore::PutBroker(BrokerOutcome o) {
  std::lock_guard lock(mu_);
  // Counted before the move empties the record. The total is kept apart from the list, so it still
  // includes publishes whose records have been dropped.
  if (o.Operation == "publish") broker_published_[o.BrokerID] += 1;
  Append(broker_, std::move(o));
}

void OutcomeStore::PutReadiness(ReadinessValidationRecord r) {
  std::lock_guard lock(mu_);
  if (readiness_.size() < kReadinessRing) {
    readiness_.push_back(std::move(r));
    return;
  }
  // Once the ring is full, the cursor marks the oldest record, which is the one replaced.
  readiness_[readiness_cursor_] = std::move(r);
  readiness_cursor_ = (readiness_cursor_ + 1) % kReadinessRing;
}

std::vector<LifecycleHookOutcome> OutcomeStore::LifecycleByActor(const std::string& id) const {
  std::lock_guard lock(mu_);
  return CopyIf(lifecycle_, [&](const auto& r) { return r.ActorID == id; });
}

std::vector<GuardrailOutcome> OutcomeStore::GuardrailByActor(const std::string& id) const {
  std::lock_guard lock(mu_);
  return CopyIf(guardrail_, [&](const auto& r) { return r.ActorID == id; });
}

std::vector<AskOutcome> OutcomeStore::AskByActor(const std::string& id) const {
  std::lock_guard lock(mu_);
  return CopyIf(ask_, [&](const auto& r) { return r.ActorID == id; });
}

std::vector<RoutingOutcome> OutcomeStore::RoutingByRouter(const std::string& id) const {
  std::lock_guard lock(mu_);
  return CopyIf(routing_, [&](const auto& r) { return r.RouterID == id; });
}

std::vector<BatchOutcome> OutcomeStore::BatchByActor(const std::string& id) const {
  std::lock_guard lock(mu_);
  return CopyIf(batch_, [&](const auto& r) { return r.ActorID == id; });
}

std::vector<BrokerOutcome> OutcomeStore::BrokerByID(const std::string& id) const {
  std::lock_guard lock(mu_);
  return CopyIf(broker_, [&](const auto& r) { return r.BrokerID == id; });
}

int64_t OutcomeStore::BrokerPublishedCount(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = broker_published_.find(id);
  return it == broker_published_.end() ? 0 : it->second;
}

std::vector<ReadinessValidationRecord> OutcomeStore::ReadinessAll() const {
  std::lock_guard lock(mu_);
  std::vector<ReadinessValidationRecord> out;
  out.reserve(readiness_.size());
  for (size_t i = 0; i < readiness_.size(); ++i) {
    // With a full ring and the cursor at 3, this reads 3 to 255, then 0 to 2. Before the ring
    // fills, the cursor is 0 and the order is plain insertion order.
    out.push_back(readiness_[(readiness_cursor_ + i) % readiness_.size()]);
  }
  return out;
}

}  // namespace dunmarrow::actor
