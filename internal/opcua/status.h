// Status codes: their standard names, and errors that carry one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace opcua {

namespace status {
constexpr uint32_t kGood = 0x00000000;
constexpr uint32_t kBadUnexpectedError = 0x80010000;
constexpr uint32_t kBadInternalError = 0x80020000;
constexpr uint32_t kBadCommunicationError = 0x80050000;
constexpr uint32_t kBadDecodingError = 0x80070000;
constexpr uint32_t kBadTimeout = 0x800A0000;
constexpr uint32_t kBadServiceUnsupported = 0x800B0000;
constexpr uint32_t kBadCertificateInvalid = 0x80120000;
constexpr uint32_t kBadSecurityChecksFailed = 0x80130000;
constexpr uint32_t kBadCertificateTimeInvalid = 0x80140000;
constexpr uint32_t kBadSessionIdInvalid = 0x80250000;
constexpr uint32_t kBadSessionClosed = 0x80260000;
constexpr uint32_t kBadSessionNotActivated = 0x80270000;
constexpr uint32_t kBadSubscriptionIdInvalid = 0x80280000;
constexpr uint32_t kBadNodeIdUnknown = 0x80340000;
constexpr uint32_t kBadNoSubscription = 0x80790000;
constexpr uint32_t kBadMessageNotAvailable = 0x807B0000;
constexpr uint32_t kBadTooManyPublishRequests = 0x80780000;
constexpr uint32_t kBadTcpMessageTooLarge = 0x80800000;
constexpr uint32_t kBadTcpMessageTypeInvalid = 0x807E0000;
constexpr uint32_t kBadNonceInvalid = 0x80240000;
constexpr uint32_t kBadSecureChannelIdInvalid = 0x80220000;
constexpr uint32_t kBadSecureChannelClosed = 0x80860000;
constexpr uint32_t kBadSecureChannelTokenUnknown = 0x80870000;
constexpr uint32_t kBadSequenceNumberInvalid = 0x80880000;
constexpr uint32_t kBadNotConnected = 0x808A0000;
constexpr uint32_t kBadConnectionClosed = 0x80AE0000;
constexpr uint32_t kBadSecurityPolicyRejected = 0x80550000;
constexpr uint32_t kBadIdentityTokenInvalid = 0x80200000;
constexpr uint32_t kBadUserAccessDenied = 0x801F0000;
}  // namespace status

inline bool IsGood(uint32_t code) { return (code & 0xC0000000) == 0; }
inline bool IsBad(uint32_t code) { return (code & 0x80000000) != 0; }
// The server no longer knows the session the request named.
inline bool IsSessionLost(uint32_t code) {
  return code == status::kBadSessionIdInvalid || code == status::kBadSessionClosed ||
         code == status::kBadSessionNotActivated;
}

// The standard name ("BadNodeIdUnknown"), or "0x%08X" for a code this
// table does not know. Info bits (the low 16) do not change the name.
std::string StatusName(uint32_t code);

// Carried by errors that stand for a status code the server sent.
struct StatusDetail : base::ErrorDetail {
  explicit StatusDetail(uint32_t c) : code(c) {}
  uint32_t code;
};

// An error reading "<context>: <name> (0x%08X)" that carries the code.
base::Error StatusError(std::string_view context, uint32_t code);
// The code of a StatusError anywhere on e's chain, or 0 when none is.
uint32_t StatusOf(const base::Error& e);

}  // namespace opcua
