// Metrics hooks of the actor runtime.
//
// The runtime calls these synchronously on whatever thread performs the
// observed operation, often several at once, so an implementation must be
// safe for concurrent calls and quick: a slow hook slows sends and message
// processing. NopHooks, the runtime's default, records nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace dunmarrow::metrics {

using Duration = std::chrono::nanoseconds;

// An abstract set of observation callbacks, with a second class that implements them as no-ops.
// Data flows one way: the observations return void, so an implementation has no result with which
// to steer its caller. Labels arrive as string views and quantities as integers or durations, and
// the interface itself holds no state between calls.
class Hooks {
 public:
  // Virtual so that deleting an implementation through a Hooks pointer runs the derived
  // destructor; without it that delete would be undefined behaviour.
  virtual ~Hooks() = default;

  // The view does not own its characters, so an implementation that keeps a label past the call
  // must copy it, here and in the methods below.
  virtual void ObserveMailboxDepth(std::string_view actor_id, int64_t depth) = 0;
  // Durations count nanoseconds: 1.5 ms arrives as a count of 1500000.
  virtual void ObserveEnqueueLatency(std::string_view actor_id, Duration d) = 0;
  virtual void ObserveLocalSendLatency(std::string_view actor_id, Duration d) = 0;
  virtual void ObserveProcessingLatency(std::string_view actor_id, Duration d) = 0;
  virtual void ObserveLocalRouting(std::string_view actor_id, std::string_view outcome) = 0;
  virtual void ObservePanicIntercept(std::string_view actor_id) = 0;
  virtual void ObserveMailboxPreservedDepth(std::string_view actor_id, int64_t depth) = 0;
  virtual void ObserveRestart(std::string_view actor_id) = 0;
  virtual void ObservePIDLookupLatency(std::string_view pid_key, Duration d) = 0;
  virtual void ObserveRegistryLookupLatency(std::string_view name, Duration d) = 0;
  virtual void ObserveRegistryOperation(std::string_view result) = 0;
  virtual void ObserveLifecycleHook(std::string_view phase, std::string_view result) = 0;
  virtual void ObserveGuardrailDecision(std::string_view kind, std::string_view outcome) = 0;
  virtual void ObserveAskOutcome(std::string_view outcome) = 0;
  virtual void ObserveRouterOutcome(std::string_view strategy, std::string_view outcome) = 0;
  virtual void ObserveBatchOutcome(std::string_view result) = 0;
  virtual void ObservePubSubOutcome(std::string_view operation, std::string_view result, int64_t matched) = 0;
  virtual void ObserveRemoteSendLatency(std::string_view target, Duration d) = 0;
  virtual void ObserveRemoteSendOutcome(std::string_view target, std::string_view outcome) = 0;
  virtual void ObserveClusterMemberEvent(std::string_view event) = 0;
  virtual void ObserveCodecLatency(std::string_view codec, Duration d) = 0;
};

// A pure virtual added to Hooks needs an override here too, or this class becomes abstract and can
// no longer be created. Being final, it cannot be a base either; hooks that want only a few
// observations derive from Hooks.
class NopHooks final : public Hooks {
 public:
  // The parameters are unnamed because nothing reads them, and override turns a signature that
  // differs from the one in Hooks into a compile error.
  void ObserveMailboxDepth(std::string_view, int64_t) override {}
  void ObserveEnqueueLatency(std::string_view, Duration) override {}
  void ObserveLocalSendLatency(std::string_view, Duration) override {}
  void ObserveProcessingLatency(std::string_view, Duration) override {}
  void ObserveLocalRouting(std::string_view, std::string_view) override {}
  void ObservePanicIntercept(std::string_view) override {}
  void ObserveMailboxPreservedDepth(std::string_view, int64_t) override {}
  void ObserveRestart(std::string_view) override {}
  void ObservePIDLookupLatency(std::string_view, Duration) override {}
  void ObserveRegistryLookupLatency(std::string_view, Duration) override {}
  void ObserveRegistryOperation(std::string_view) override {}
  void ObserveLifecycleHook(std::string_view, std::string_view) override {}
  void ObserveGuardrailDecision(std::string_view, std::string_view) override {}
  void ObserveAskOutcome(std::string_view) override {}
  void ObserveRouterOutcome(std::string_view, std::string_view) override {}
  void ObserveBatchOutcome(std::string_view) override {}
  void ObservePubSubOutcome(std::string_view, std::string_view, int64_t) override {}
  void ObserveRemoteSendLatency(std::string_view, Duration) override {}
  void ObserveRemoteSendOutcome(std::string_view, std::string_view) override {}
  void ObserveClusterMemberEvent(std::string_view) override {}
  void ObserveCodecLatency(std::string_view, Duration) override {}
};

}  // namespace dunmarrow::metrics
