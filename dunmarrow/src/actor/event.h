// Events: what the runtime reports of its operations. Each is handed
// synchronously to the runtime's EventEmitter on the thread that caused it,
// often on several threads at once, so an emitter must be thread-safe.
//
// Event ids count from 1 and are unique: an event takes its id just before
// it is handed over. Events of one thread reach the emitter in id order;
// events of different threads may reach it out of id order, and the ids
// then tell which was taken first. Ordering every delivery would make all
// threads queue on one lock around the emitter.
#pragma once

#include <cstdint>
#include <string>

#include "dunmarrow/src/actor/pid.h"

namespace dunmarrow::actor {

struct Event {
  uint64_t EventID = 0;
  std::string Type;
  std::string ActorID;
  uint64_t MessageID = 0;
  std::string PIDNamespace;
  std::string PIDActorID;
  uint64_t PIDGeneration = 0;
  std::string TypeName;
  std::string SchemaVersion;
  std::string SupervisionDecision;
  int64_t RestartCount = 0;
  std::string RegistryName;
  std::string LifecyclePhase;
  std::string GatewayMode;
  std::string ReadinessScope;
  std::string RequestID;
  std::string ReplyToNamespace;
  std::string ReplyToActorID;
  uint64_t ReplyToGeneration = 0;
  std::string RouterStrategy;
  std::string SelectedWorker;
  int64_t BatchSize = 0;
  Time Timestamp;
  std::string Result;
  std::string ErrorCode;
};

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void Emit(const Event& e) = 0;
};

class NopEmitter final : public EventEmitter {
 public:
  void Emit(const Event&) override {}
};

}  // namespace dunmarrow::actor
