// The envelope a handler receives and the answers of the send paths.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dunmarrow/src/actor/payload.h"
#include "dunmarrow/src/actor/pid.h"

namespace dunmarrow::actor {

// Carried by the message of an ask. A handler answers by sending
// AskReplyEnvelope{RequestID, answer} (or any bare value) with SendPID to
// ReplyTo.
struct AskRequestContext {
  std::string RequestID;
  PID ReplyTo;
};

struct AskReplyEnvelope {
  std::string RequestID;
  actor::Payload Payload;
  Time RepliedAt;
};

struct AskResult {
  std::string RequestID;
  actor::Payload Payload;
};

struct Message {
  uint64_t ID = 0;
  std::string ActorID;
  std::string SenderActorID;  // always empty in this runtime's send paths
  actor::Payload Payload;
  // Set for asks only; shared so that moving a message stays cheap.
  std::shared_ptr<const AskRequestContext> Ask;
  // The payload type's name; refers to storage that lives as long as the
  // program.
  std::string_view TypeName;
  std::string SchemaVersion;
  Time AcceptedAt;
  int64_t Attempt = 1;

  bool IsAsk() const { return Ask != nullptr; }
  std::string AskRequestID() const { return Ask ? Ask->RequestID : std::string(); }
  std::optional<PID> AskReplyTo() const {
    if (!Ask) return std::nullopt;
    return Ask->ReplyTo;
  }
};

// SubmitResult words.
inline constexpr const char* kAccepted = "accepted";
inline constexpr const char* kRejectedFull = "rejected_full";
inline constexpr const char* kRejectedStopped = "rejected_stopped";
inline constexpr const char* kRejectedNotFound = "rejected_not_found";
inline constexpr const char* kRejectedNilPayload = "rejected_nil_payload";
inline constexpr const char* kRejectedUnsupportedType = "rejected_unsupported_type";
inline constexpr const char* kRejectedVersionMismatch = "rejected_version_mismatch";

// The answer of a local send; MessageID is the id the attempt took, also
// when it was refused.
struct SubmitAck {
  std::string Result;
  uint64_t MessageID = 0;
};

// PIDDeliveryOutcome words.
inline constexpr const char* kDelivered = "delivered";
inline constexpr const char* kRejectedStaleGeneration = "rejected_stale_generation";
inline constexpr const char* kUnresolved = "unresolved";

// The answer of every PID send; never an error.
struct PIDSendAck {
  std::string Outcome;
  uint64_t MessageID = 0;
};

}  // namespace dunmarrow::actor
