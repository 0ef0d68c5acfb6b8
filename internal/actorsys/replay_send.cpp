/*
 * Parses a stored payload into the message its topic calls for before touching the sender, so
 * bytes that do not decode end in a typed error and nothing goes out.
 */
#include "internal/actorsys/replay_send.h"

namespace actorsys {

namespace v1 = tarnwick::trellan::v1;

namespace {

// Puts kind in the text for logs and in the detail, so callers can test the type instead of
// matching words.
std::unexpected<base::Error> decodeError(std::string kind) {
  auto detail = std::make_shared<CloudPayloadDecodeError>();
  detail->Kind = kind;
  return std::unexpected(base::Error("decode " + kind + ": invalid wire-format data", std::move(detail)));
}

}  // namespace

base::Status SendOutboxPayload(CloudSender& link, const base::Context& ctx, std::string_view topic,
                               std::string_view payload) {
  if (topic == "edgeApp.graphql") {
    v1::CloudBoundCast cast;
    if (!cast.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      return decodeError("CloudBoundCast");
    }
    return link.Cast(ctx, cast);
  }
  v1::CloudBoundCall call;
  if (!call.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return decodeError("CloudBoundCall");
  }
  auto answer = link.Call(ctx, call);
  // Passed on as it came, so the caller can still match it with Is and recognise an outage.
  if (!answer) return std::unexpected(answer.error());
  return {};
}

ReplayLink ReplayLinkOver(std::shared_ptr<CloudSender> sender) {
  ReplayLink link;
  // Each closure holds a share of sender, which therefore lives as long as a copy of the link
  // does.
  link.send = [sender](const base::Context& ctx, std::string_view topic, std::string_view payload) {
    return SendOutboxPayload(*sender, ctx, topic, payload);
  };
  link.connected = [sender] { return sender->Connected(); };
  return link;
}

}  // namespace actorsys
