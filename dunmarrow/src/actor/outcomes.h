// Outcome records: the runtime's own memory of how its operations ended,
// kept so that callers can ask later what became of a message, an ask, a
// routing decision, a hook run or a broker command.
//
// Nothing grows without bound, as a runtime lives as long as the process:
// every list keeps its latest kMaxRetained records (the oldest are dropped
// first), and the by-message records live in a table of a power-of-two size
// of at least kMaxRetained, indexed by message id, that keeps the record of
// the newest id of each slot. Message ids only grow, so the records of the
// latest ids are the ones kept; queries answer from what is retained.
// Readiness records live in a ring of the latest 256.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dunmarrow/src/actor/pid.h"

namespace dunmarrow::actor {

struct ProcessingOutcome {
  uint64_t MessageID = 0;
  std::string ActorID;
  std::string Result;
  std::string SupervisionDecision;
  int64_t SupervisionIteration = 0;
  Time CompletedAt;
  std::string ErrorCode;
};

struct LifecycleHookOutcome {
  std::string ActorID;
  std::string Phase;
  std::string Result;
  Time CompletedAt;
  std::string ErrorCode;
};

struct GuardrailOutcome {
  std::string ActorID;
  std::string PolicyMode;
  std::string GatewayMode;
  std::string Outcome;
  std::string ReasonCode;
  Time At;
};

struct AskOutcome {
  std::string RequestID;
  std::string ActorID;
  PID ReplyTo;
  std::string Outcome;
  std::string ReasonCode;
  Time CompletedAt;
};

struct RoutingOutcome {
  std::string RouterID;
  uint64_t MessageID = 0;
  std::string Strategy;
  std::string SelectedWorker;
  std::string Outcome;
  std::string ReasonCode;
  Time At;
};

struct BatchOutcome {
  std::string ActorID;
  int64_t BatchSize = 0;
  std::string Result;
  std::string ReasonCode;
  Time CompletedAt;
};

struct BrokerOutcome {
  std::string BrokerID;
  std::string Operation;
  std::string TopicPattern;
  PID Subscriber;
  int64_t MatchedCount = 0;
  std::string Result;
  std::string ReasonCode;
  Time At;
};

struct ReadinessValidationRecord {
  std::string Scope;
  std::string Result;
  Time CheckedAt;
  std::string EvidenceRef;
};

class OutcomeStore {
 public:
  static constexpr size_t kMaxRetained = 10000;
  static constexpr size_t kReadinessRing = 256;

  // max_retained bounds each list and sizes the by-message table.
  explicit OutcomeStore(size_t max_retained = kMaxRetained);

  void Put(ProcessingOutcome o);
  // Put of {message_id, actor_id, "delivered", "", 0, at, ""}: the record of
  // every handled message, written into its slot in place, so that it
  // allocates nothing once the slot has held an id as long before.
  void PutDelivered(uint64_t message_id, const std::string& actor_id, Time at);
  std::optional<ProcessingOutcome> Get(uint64_t message_id) const;

  void PutLifecycle(LifecycleHookOutcome o);
  void PutGuardrail(GuardrailOutcome o);
  void PutAsk(AskOutcome o);
  void PutRouting(RoutingOutcome o);
  void PutBatch(BatchOutcome o);
  // A "publish" record also counts towards BrokerPublishedCount.
  void PutBroker(BrokerOutcome o);
  void PutReadiness(ReadinessValidationRecord r);

  std::vector<LifecycleHookOutcome> LifecycleByActor(const std::string& id) const;
  std::vector<GuardrailOutcome> GuardrailByActor(const std::string& id) const;
  std::vector<AskOutcome> AskByActor(const std::string& id) const;
  std::vector<RoutingOutcome> RoutingByRouter(const std::string& id) const;
  std::vector<BatchOutcome> BatchByActor(const std::string& id) const;
  std::vector<BrokerOutcome> BrokerByID(const std::string& id) const;
  int64_t BrokerPublishedCount(const std::string& id) const;
  // Oldest first.
  std::vector<ReadinessValidationRecord> ReadinessAll() const;

 private:
  template <class T>
  void Append(std::deque<T>& list, T&& rec);

  const size_t max_;
  mutable std::mutex mu_;
  // Slot id & mask_; MessageID 0 marks an empty slot. Allocated on first use.
  std::vector<ProcessingOutcome> by_id_;
  size_t mask_ = 0;
  std::deque<LifecycleHookOutcome> lifecycle_;
  std::deque<GuardrailOutcome> guardrail_;
  std::deque<AskOutcome> ask_;
  std::deque<RoutingOutcome> routing_;
  std::deque<BatchOutcome> batch_;
  std::deque<BrokerOutcome> broker_;
  std::unordered_map<std::string, int64_t> broker_published_;
  std::vector<ReadinessValidationRecord> readiness_;
  size_t readiness_cursor_ = 0;
};

}  // namespace dunmarrow::actor
