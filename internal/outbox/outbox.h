// The offline buffer of cloud-bound messages.
//
// A message that cannot reach the platform at once is stored under a topic
// (its kind: "edgeApp.event", "trellan/proxy", ...) with its serialized
// payload; the replay actor later takes the due records in priority order,
// resends them and marks each sent or failed. The outbox never looks inside
// a payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace outbox {

using Time = std::chrono::sys_seconds;

// "pending" (never tried), "failed" (will be retried), and the terminal
// "sent", "expired" and "dead_letter".
enum class MessageStatus { kPending, kFailed, kSent, kExpired, kDeadLetter };

std::string_view MessageStatusName(MessageStatus s);
// Unknown words give nullopt.
std::optional<MessageStatus> ParseMessageStatus(std::string_view word);

struct Message {
  std::string ID;  // random UUID, 36 lower-case characters
  std::string Topic;
  std::string Payload;  // bytes, stored unchanged
  int64_t Priority = 1;  // higher goes first
  MessageStatus Status = MessageStatus::kPending;
  int64_t AttemptCount = 0;
  Time NextAttemptAt{};
  Time CreatedAt{};
  Time ExpiresAt{};
  std::string LastError;
};

struct HealthSnapshot {
  int64_t Pending = 0;
  int64_t Failed = 0;
  int64_t Sent = 0;
  int64_t Expired = 0;
  int64_t DeadLetter = 0;
  int64_t Total = 0;  // every record, whatever its status
  int64_t Capacity = 0;
  std::optional<int64_t> OldestPendingAgeSec;
};

// How the replay actor resends a stored record: no error means the platform
// took it.
using ReplaySendFunc =
    std::function<base::Status(const base::Context& ctx, std::string_view topic, std::string_view payload)>;

// The answer of SQLiteOutbox::Status for an id it does not hold.
const base::Error& ErrNoRows();  // "no rows in result set"

class Outbox {
 public:
  virtual ~Outbox() = default;

  // The same as EnqueueWithPriority with priority 1.
  virtual base::Status Enqueue(const base::Context& ctx, std::string_view topic, std::string_view payload) = 0;
  virtual base::Status EnqueueWithPriority(const base::Context& ctx, std::string_view topic,
                                           std::string_view payload, int64_t priority) = 0;
  // Up to n due records, highest priority first, oldest first within one.
  // Dequeuing changes nothing: a record stays due until it is marked.
  virtual base::Result<std::vector<Message>> DequeueBatch(const base::Context& ctx, int64_t n) = 0;
  virtual base::Status MarkSent(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Status MarkFailed(const base::Context& ctx, std::string_view id, std::string_view error_text) = 0;
  virtual base::Result<std::optional<Message>> Status(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<outbox::HealthSnapshot> HealthSnapshot(const base::Context& ctx) = 0;
  // Expires overdue records and deletes old finished ones.
  virtual base::Status Cleanup(const base::Context& ctx) = 0;
  virtual base::Status Close() = 0;
};

// The JSON documents of the local HTTP server's outbox query: the snapshot
// under "pending", "failed", "sent", "expired", "deadLetter", "total",
// "capacity" and, when known, "oldestPendingAgeSeconds"; a message under its
// field names with the payload in standard Base64 and RFC 3339 times
// ("Payload" left out when with_payload is false).
std::string HealthSnapshotJSON(const outbox::HealthSnapshot& s);
std::string MessageJSON(const Message& m, bool with_payload = true);

}  // namespace outbox
