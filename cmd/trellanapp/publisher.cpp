/*
 * Sends over the link when it can and otherwise stores, handing topic and payload on unchanged
 * either way. The priority counts only in the outbox. A failed send is logged and then hidden from
 * the caller, who sees the result of the store instead.
 */
#include "cmd/trellanapp/publisher.h"

namespace trellanapp {

DirectCloudPublisher::DirectCloudPublisher(std::shared_ptr<outbox::Outbox> outbox, base::Logger log,
                                           std::chrono::milliseconds send_timeout,
                                           std::chrono::milliseconds store_timeout)
    : outbox_(std::move(outbox)), log_(std::move(log)), send_timeout_(send_timeout), store_timeout_(store_timeout) {}

base::Status DirectCloudPublisher::EnqueueWithPriority(const base::Context& ctx, std::string_view topic,
                                                       std::string_view payload, int64_t priority) {
  // One snapshot serves both the check and the send, and keeps the sender alive even if
  // SetSender(nullptr) runs in between.
  auto sender = CurrentSender();
  if (!sender || !sender->Connected()) return outbox_->EnqueueWithPriority(ctx, topic, payload, priority);
  auto [send_ctx, cancel] = base::WithTimeout(ctx, send_timeout_);
  auto sent = actorsys::SendOutboxPayload(*sender, send_ctx, topic, payload);
  cancel();
  if (sent) return {};
  if (sent.error().As<actorsys::CloudPayloadDecodeError>() != nullptr) return sent;
  log_.Warn("cloud send failed; falling back to outbox", {{"topic", topic}, {"error", sent.error()}});
  return store(topic, payload, priority);
}

base::Status DirectCloudPublisher::store(std::string_view topic, std::string_view payload, int64_t priority) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), store_timeout_);
  auto st = outbox_->EnqueueWithPriority(ctx, topic, payload, priority);
  cancel();
  return st;
}

}  // namespace trellanapp
