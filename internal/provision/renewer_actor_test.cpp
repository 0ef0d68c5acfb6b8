/*
 * Runs the renewer inside an actor runtime, with a fake link, a temporary certificate folder and a
 * captured log around it. The tests steer the service by swapping the link's answer, signalling a
 * connection or moving the clock. Renewals finish apart from the test thread, so results are read
 * only after waiting on the link's counters and, where the outcome is checked, on WaitIdle.
 */
#include "internal/provision/renewer_actor.h"

#include <gtest/gtest.h>

#include "internal/provision/renewer_test_util.h"

namespace provision {
namespace {

using namespace provision::testing;
using std::chrono::system_clock;

// The text matters: the renewer keeps a renewal waiting for the link after this error, but not
// after an error reply from the platform.
base::Result<wire::CloudBoundResponse> notConnected(const base::Context&, const wire::CloudBoundCall&) {
  return base::Fail("no transport connected");
}

class RenewerActorTest : public ::testing::Test {
 protected:
  RenewerConfig config() {
    RenewerConfig cfg;
    cfg.CertDir = folder_.dir().string();
    cfg.Caller = link_;
    cfg.Logger = log_.logger();
    return cfg;
  }

  // Declared before link_, which keeps a reference to it; members are destroyed in reverse order,
  // so the CA outlasts the fixture's hold on the link.
  fakeclaim::SigningCA ca_{"platform CA"};
  CertFolder folder_;
  LogCapture log_;
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>(ca_);
};

TEST_F(RenewerActorTest, DueAtStartWaitsForTheFirstConnection) {
  // 24 h left is well inside the lead time of 168 h, so the check at start finds a renewal due.
  folder_.Issue(ca_, system_clock::now() + 24h);
  link_->SetAnswer(notConnected);  // the check at start comes before the link is up
  dunmarrow::actor::Runtime rt;
  auto svc = StartRenewer(rt, config());
  ASSERT_TRUE(svc.has_value()) << svc.error().Text();
  // The link counts a call before it answers, so this returns while the renewal may still be
  // running; the WaitIdle after it lets the failure be recorded.
  ASSERT_TRUE(link_->WaitFor([](size_t calls, int) { return calls == 1; }));
  (*svc)->renewer()->WaitIdle();
  EXPECT_TRUE((*svc)->renewer()->AwaitingConnection());
  EXPECT_EQ(rt.Status(kRenewerActorID), "running");
  const auto started = log_.With("cert renewer started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("\"check_interval\":\"6h0m0s\",\"lead_time\":\"168h0m0s\""), std::string::npos)
      << started[0];

  // Swapped before the signal, because NotifyConnected may lead to the next call at once.
  link_->SetAnswer(FakeLink::signingAnswer(ca_, 90 * 24h));
  (*svc)->NotifyConnected();
  ASSERT_TRUE(link_->WaitFor([](size_t, int reconnects) { return reconnects == 1; }));
  (*svc)->renewer()->WaitIdle();
  EXPECT_EQ(link_->Calls().size(), 2u);
  EXPECT_EQ(log_.With("cert renewed").size(), 1u);
  EXPECT_FALSE((*svc)->renewer()->AwaitingConnection());

  // Nothing is due any more: further connections start no renewal.
  (*svc)->NotifyConnected();
  rt.Stop(kRenewerActorID);
  EXPECT_EQ(link_->Calls().size(), 2u);
}

TEST_F(RenewerActorTest, RetriesWhileTheLinkStaysDown) {
  folder_.Issue(ca_, system_clock::now() + 24h);
  link_->SetAnswer(notConnected);
  RenewerConfig cfg = config();
  cfg.RetryInterval = 20ms;
  dunmarrow::actor::Runtime rt;
  auto svc = StartRenewer(rt, cfg);
  ASSERT_TRUE(svc.has_value());
  // At least three, not exactly three: retries go on while this thread wakes up.
  ASSERT_TRUE(link_->WaitFor([](size_t calls, int) { return calls >= 3; })) << "retried without a connection";
  link_->SetAnswer(FakeLink::signingAnswer(ca_, 90 * 24h));
  ASSERT_TRUE(link_->WaitFor([](size_t, int reconnects) { return reconnects == 1; }));
}

TEST_F(RenewerActorTest, PeriodicChecksRenewOnceTheLeadTimeIsReached) {
  const auto start = system_clock::now();
  folder_.Issue(ca_, start + 60 * 24h);
  // Declared before the runtime and so destroyed after it, since the clock function below reads
  // both by reference.
  std::mutex mu;
  system_clock::time_point now = start;
  RenewerConfig cfg = config();
  cfg.CheckInterval = 10ms;
  cfg.Now = [&] {
    std::lock_guard lock(mu);
    return now;
  };
  dunmarrow::actor::Runtime rt;
  auto svc = StartRenewer(rt, cfg);
  ASSERT_TRUE(svc.has_value());
  {
    std::lock_guard lock(mu);
    now = start + 55 * 24h;  // five days before the expiry
  }
  ASSERT_TRUE(link_->WaitFor([](size_t, int reconnects) { return reconnects == 1; }));
  (*svc)->renewer()->WaitIdle();
  // The new certificate runs 90 days from the real time, so at day 55 of the test clock it has 35
  // days left and further checks find nothing due.
  EXPECT_EQ(link_->Calls().size(), 1u);
  rt.Stop(kRenewerActorID);
}

TEST_F(RenewerActorTest, StartFailsWithoutAClientCertificate) {
  dunmarrow::actor::Runtime rt;
  auto svc = StartRenewer(rt, config());
  ASSERT_FALSE(svc.has_value());
  EXPECT_EQ(svc.error().Text().rfind("load client cert: open " + (folder_.dir() / "client.crt").string(), 0), 0u)
      << svc.error().Text();
  EXPECT_EQ(rt.Status(kRenewerActorID), "stopped");
}

}  // namespace
}  // namespace provision
