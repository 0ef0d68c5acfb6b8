// The certificate renewer's view of the link: renew_cert goes out as an
// ordinary call, and a renewal ends the current connection so that the next
// dial presents the new certificate.
#pragma once

#include <memory>

#include "internal/provision/renewer.h"
#include "internal/transport/edge_ws_transport.h"

namespace trellanapp {

class EdgeRenewCaller : public provision::RenewCertCaller {
 public:
  explicit EdgeRenewCaller(std::shared_ptr<transport::EdgeWSTransport> link) : link_(std::move(link)) {}

  base::Result<tarnwick::trellan::v1::CloudBoundResponse> Call(
      const base::Context& ctx, const tarnwick::trellan::v1::CloudBoundCall& call) override {
    return link_->Call(ctx, call);
  }
  void Reconnect() override { link_->Reconnect(); }

 private:
  std::shared_ptr<transport::EdgeWSTransport> link_;
};

}  // namespace trellanapp
