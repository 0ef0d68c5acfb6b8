/*
 * Puts the transport manager behind the CloudSender interface by plain forwarding, then builds the
 * replay link over that adapter and adds the check that tells an outage from a refusal.
 */
#include "internal/actorsys/replay_manager.h"

#include "internal/actorsys/replay_send.h"
#include "internal/transport/errors.h"

namespace actorsys {

namespace {

namespace v1 = tarnwick::trellan::v1;

class ManagerSender final : public CloudSender {
 public:
  explicit ManagerSender(std::shared_ptr<const transport::Manager> m) : m_(std::move(m)) {}
  base::Result<v1::CloudBoundResponse> Call(const base::Context& ctx, const v1::CloudBoundCall& call) override {
    return m_->Call(ctx, call);
  }
  base::Status Cast(const base::Context& ctx, const v1::CloudBoundCast& cast) override { return m_->Cast(ctx, cast); }
  bool Connected() override { return m_->Connected(); }

 private:
  // Shared ownership: the link's closures hold the sender, and through it they keep the manager
  // alive.
  std::shared_ptr<const transport::Manager> m_;
};

}  // namespace

std::shared_ptr<CloudSender> ManagerCloudSender(std::shared_ptr<const transport::Manager> manager) {
  return std::make_shared<ManagerSender>(std::move(manager));
}

ReplayLink ReplayLinkOverManager(std::shared_ptr<const transport::Manager> manager) {
  ReplayLink link = ReplayLinkOver(ManagerCloudSender(std::move(manager)));
  // A send error that matches ends the pass without spending an attempt on the record; another
  // error counts as a failed attempt.
  link.isLinkDown = [](const base::Error& err) { return err.Is(transport::ErrNoTransportConnected()); };
  return link;
}

}  // namespace actorsys
