/*
 * Turns outbox records and health counts into JSON text and maps message statuses to and from
 * their words. Both directions of the status mapping read one table, so they cannot disagree, and
 * MessageJSON uses it for its Status field. Payloads are Base64-encoded because they may hold
 * bytes that JSON strings cannot carry.
 */
#include "internal/outbox/outbox.h"

#include <openssl/evp.h>

#include <boost/json.hpp>

#include "internal/outbox/rfc3339.h"

namespace outbox {

namespace {

// A new status needs a row here, or it prints as "unknown" and its word does not parse.
constexpr std::pair<MessageStatus, std::string_view> kStatusNames[] = {
    {MessageStatus::kPending, "pending"}, {MessageStatus::kFailed, "failed"},
    {MessageStatus::kSent, "sent"},       {MessageStatus::kExpired, "expired"},
    {MessageStatus::kDeadLetter, "dead_letter"},
};

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends: 4
  // bytes need 8 + 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off; empty input gives an empty
  // string.
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string_view MessageStatusName(MessageStatus s) {
  for (const auto& [status, name] : kStatusNames) {
    if (status == s) return name;
  }
  return "unknown";
}

std::optional<MessageStatus> ParseMessageStatus(std::string_view word) {
  for (const auto& [status, name] : kStatusNames) {
    if (name == word) return status;
  }
  return std::nullopt;
}

const base::Error& ErrNoRows() {
  static const base::Error err("no rows in result set");
  return err;
}

std::string HealthSnapshotJSON(const outbox::HealthSnapshot& s) {
  boost::json::object o;
  o["pending"] = s.Pending;
  o["failed"] = s.Failed;
  o["sent"] = s.Sent;
  o["expired"] = s.Expired;
  o["deadLetter"] = s.DeadLetter;
  o["total"] = s.Total;
  o["capacity"] = s.Capacity;
  // The key is left out when the age is unknown, so it is not mistaken for 0.
  if (s.OldestPendingAgeSec) o["oldestPendingAgeSeconds"] = *s.OldestPendingAgeSec;
  return boost::json::serialize(o);
}

std::string MessageJSON(const Message& m, bool with_payload) {
  boost::json::object o;
  o["ID"] = m.ID;
  o["Topic"] = m.Topic;
  if (with_payload) o["Payload"] = base64(m.Payload);
  o["Priority"] = m.Priority;
  o["Status"] = MessageStatusName(m.Status);
  o["AttemptCount"] = m.AttemptCount;
  o["NextAttemptAt"] = FormatTime(m.NextAttemptAt);
  o["CreatedAt"] = FormatTime(m.CreatedAt);
  o["ExpiresAt"] = FormatTime(m.ExpiresAt);
  o["LastError"] = m.LastError;
  return boost::json::serialize(o);
}

}  // namespace outbox
