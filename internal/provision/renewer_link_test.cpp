// The renewer against the real link and a fake platform: the renewal made
// over the link is what the link presents on its next connection.
#include <gtest/gtest.h>

#include "internal/provision/renewer_actor.h"
#include "internal/provision/renewer_test_util.h"
#include "internal/transport/link_test_support.h"
#include "tests/fakeplatform/fake_platform.h"

namespace provision {
namespace {

using namespace provision::testing;
using std::chrono::system_clock;
namespace edgev1 = tarnwick::edge::v1;

// What the service shell gives the renewer: the link itself.
class LinkCaller : public RenewCertCaller {
 public:
  explicit LinkCaller(std::shared_ptr<transport::EdgeWSTransport> link) : link_(std::move(link)) {}
  base::Result<wire::CloudBoundResponse> Call(const base::Context& ctx, const wire::CloudBoundCall& call) override {
    return link_->Call(ctx, call);
  }
  void Reconnect() override { link_->Reconnect(); }

 private:
  // Shared ownership keeps the transport alive for as long as the renewer holds this caller.
  std::shared_ptr<transport::EdgeWSTransport> link_;
};

TEST(RenewerOverTheLink, TheNextConnectionPresentsTheRenewedCertificate) {
  fakeclaim::SigningCA ca("platform CA");
  CertFolder folder;
  // With 24 h left the renewal is due at the first check. The organisation "first issue" marks
  // this certificate, so that the subjects compared at the end tell it from its successor.
  const auto first = ca.IssueClient("gw-17", system_clock::now() + 24h, "first issue");
  config::TLSConfig files;
  files.CACertPath = (folder.dir() / "server-ca.pem").string();
  files.ClientCertPath = (folder.dir() / "client.crt").string();
  files.ClientKeyPath = (folder.dir() / "client.key").string();
  WriteFile(files.CACertPath, ca.cert_pem());
  WriteFile(files.ClientCertPath, first.cert_pem);
  WriteFile(files.ClientKeyPath, first.key_pem);

  const auto server = ca.IssueServer();
  fakeplatform::Options options;
  options.tls = true;
  options.cert_pem = server.cert_pem;
  options.key_pem = server.key_pem;
  options.client_ca_pem = ca.cert_pem();  // only certificates of this CA get in
  fakeplatform::FakePlatform platform(options);
  platform.SetCallResponder([&ca](const edgev1::Call& call) -> std::optional<edgev1::EdgeEnvelope> {
    wire::CloudBoundCall req;
    // Any call other than a readable renew_cert gets no answer from this responder.
    if (!req.ParseFromString(call.body()) || !req.has_renew_cert()) return std::nullopt;
    wire::CloudBoundResponse res;
    res.mutable_renew_cert()->set_client_cert_pem(
        ca.SignRequest(req.renew_cert().csr_pem(), system_clock::now() + 90 * 24h));
    res.mutable_renew_cert()->set_server_ca_cert_pem(ca.cert_pem());
    edgev1::EdgeEnvelope env;
    // The result repeats the call's id, which ties it to the request it answers.
    env.mutable_result()->set_id(call.id());
    env.mutable_result()->set_body(res.SerializeAsString());
    return env;
  });

  // Only built here; no connection is made until Start below, so the renewer can be running first.
  transport::testing::RunningLink link(platform.url(), transport::testing::FastOptions(), files);
  LogCapture log;
  dunmarrow::actor::Runtime rt;
  RenewerConfig cfg = RenewerConfigForTLS(files.CACertPath, files.ClientCertPath, files.ClientKeyPath, "");
  cfg.Caller = std::make_shared<LinkCaller>(link.shared());
  cfg.Logger = log.logger();
  // Nothing in this test calls NotifyConnected, so a renewal that was due before the link came up
  // is picked up by this retry, and a short interval keeps the test quick.
  cfg.RetryInterval = 20ms;
  // Started before the link's first connection, as the service does.
  auto svc = StartRenewer(rt, cfg);
  ASSERT_TRUE(svc.has_value()) << svc.error().Text();
  link.Start();

  // The first connection uses the certificate issued above; the second follows from the Reconnect
  // that ends a successful renewal. Waiting for both makes the two entries read below exist.
  ASSERT_TRUE(platform.WaitForConnections(2, 20s));
  const auto upgrades = platform.upgrades();
  EXPECT_EQ(upgrades[0].client_subject, "/O=first issue/CN=gw-17");
  // The subject has no organisation, so this can't be the first certificate presented again,
  // although the common name is the same.
  EXPECT_EQ(upgrades[1].client_subject, "/CN=gw-17") << "the renewed certificate, signed from the new request";
  EXPECT_EQ(log.With("cert renewed").size(), 1u);
  EXPECT_FALSE((*svc)->renewer()->AwaitingConnection());
  rt.Stop(kRenewerActorID);
}

}  // namespace
}  // namespace provision
