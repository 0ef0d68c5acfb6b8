#include "internal/actorsys/replay_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/actorsys/replay_test_util.h"
#include "internal/transport/errors.h"

namespace actorsys {
namespace {

namespace v1 = tarnwick::trellan::v1;
using fakes::FakeOutbox;
using ::testing::ElementsAre;

// A transport whose connection the test switches; it answers calls with the
// error it is given.
class SwitchedTransport final : public transport::Transport {
 public:
  base::Result<v1::CloudBoundResponse> Call(const base::Context&, const v1::CloudBoundCall&) override {
    ++calls;
    if (answer) return std::unexpected(*answer);
    return v1::CloudBoundResponse{};
  }
  base::Status Cast(const base::Context&, const v1::CloudBoundCast&) override { return {}; }
  bool Connected() const override { return up; }
  std::string Name() const override { return "edge-ws"; }
  base::Status Run(const base::Context& ctx, transport::InvocationHandler, transport::ConfigHandler) override {
    ctx.Wait();
    return {};
  }

  bool up = false;
  int calls = 0;
  std::optional<base::Error> answer;
};

TEST(ReplayManagerTest, OutagesSpendNoAttemptPlatformRefusalsDo) {
  auto tp = std::make_shared<SwitchedTransport>();
  auto manager = std::make_shared<transport::Manager>(tp, nullptr, nullptr, base::Logger());
  auto ob = std::make_shared<FakeOutbox>(2);
  for (auto& m : ob->due) m.Payload = v1::CloudBoundCall{}.SerializeAsString();
  ReplayState s = NewReplayState(ob, ReplayLinkOverManager(manager), base::Logger(), config::OfflineBufferConfig{});

  // Down before the pass: the pass does not run.
  s = HandleReplayTick(s);
  EXPECT_TRUE(ob->Calls().empty());

  // Down by the Manager's own answer (the link dropped after the check).
  ReplayLink racing = s.link;
  racing.connected = nullptr;
  ReplayState r = s;
  r.link = racing;
  r = HandleReplayTick(r);
  EXPECT_THAT(ob->Calls(), ElementsAre("dequeue 1"));
  EXPECT_EQ(tp->calls, 0);

  // Up, and the platform answers with an error: that attempt counts.
  tp->up = true;
  tp->answer = transport::MakeCallError(-32000, "edge app unknown");
  s = HandleReplayTick(s);
  EXPECT_THAT(ob->Calls(), ElementsAre("dequeue 1", "dequeue 1", "failed r0 edge app unknown"));

  tp->answer.reset();
  s = HandleReplayTick(s);
  EXPECT_EQ(ob->Calls().back(), "sent r0");
}

}  // namespace
}  // namespace actorsys
