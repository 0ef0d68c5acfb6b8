// The edge apps' publisher: an event, log line or GraphQL operation goes to
// the platform at once while the link is up, and into the outbox when it is
// down or the send fails, so the replay actor sends it later in the same form.
//
// SetSender is called once before any task that publishes starts;
// EnqueueWithPriority may then be called from any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/actorsys/replay_send.h"
#include "internal/edgeapp/publisher.h"
#include "internal/outbox/outbox.h"

namespace trellanapp {

class DirectCloudPublisher final : public edgeapp::Publisher {
 public:
  DirectCloudPublisher(std::shared_ptr<outbox::Outbox> outbox, base::Logger log,
                       std::chrono::milliseconds send_timeout = std::chrono::seconds(10),
                       std::chrono::milliseconds store_timeout = std::chrono::seconds(5));

  void SetSender(std::shared_ptr<actorsys::CloudSender> sender) { sender_.store(std::move(sender)); }
  std::shared_ptr<actorsys::CloudSender> CurrentSender() const { return sender_.load(); }

  // Sent, or stored (dropped with the do-nothing outbox): no error. A payload
  // that is not the message its topic names fails with the decode error and
  // is not stored, since no later send could succeed either.
  base::Status EnqueueWithPriority(const base::Context& ctx, std::string_view topic, std::string_view payload,
                                   int64_t priority) override;

 private:
  // Under a bound of its own, not the caller's: a send that used up the
  // caller's time must not lose the message too.
  base::Status store(std::string_view topic, std::string_view payload, int64_t priority);

  std::atomic<std::shared_ptr<actorsys::CloudSender>> sender_;
  std::shared_ptr<outbox::Outbox> outbox_;
  base::Logger log_;
  std::chrono::milliseconds send_timeout_;
  std::chrono::milliseconds store_timeout_;
};

}  // namespace trellanapp
