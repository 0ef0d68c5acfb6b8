// How a stored record goes back to the platform: by its kind, a GraphQL
// operation as a cast, everything else as a call whose answer is dropped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/actorsys/replay.h"
#include "tarnwick/trellan/v1/wire.pb.h"

namespace actorsys {

// What replay needs of the link's front; the transport Manager meets it.
class CloudSender {
 public:
  virtual ~CloudSender() = default;
  virtual base::Result<tarnwick::trellan::v1::CloudBoundResponse> Call(
      const base::Context& ctx, const tarnwick::trellan::v1::CloudBoundCall& call) = 0;
  virtual base::Status Cast(const base::Context& ctx, const tarnwick::trellan::v1::CloudBoundCast& cast) = 0;
  virtual bool Connected() = 0;
};

// The detail of a payload that is not the message its topic says: Kind is
// "CloudBoundCall" or "CloudBoundCast". Such a payload can never be sent.
struct CloudPayloadDecodeError : base::ErrorDetail {
  std::string Kind;
};

// Decodes payload by topic and sends it. Errors: the sender's, unchanged, or
// "decode CloudBoundCall: %v" / "decode CloudBoundCast: %v" (with a
// CloudPayloadDecodeError).
base::Status SendOutboxPayload(CloudSender& link, const base::Context& ctx, std::string_view topic,
                               std::string_view payload);

// The replay's view of the link over sender: its send and its connection state.
ReplayLink ReplayLinkOver(std::shared_ptr<CloudSender> sender);

}  // namespace actorsys
