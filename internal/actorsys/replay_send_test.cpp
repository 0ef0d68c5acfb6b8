/*
 * Checks the way from a stored payload to the sender, using a fake that records messages and can
 * answer with a chosen error. One test goes through the closures of ReplayLinkOver and sees the
 * topic pick cast or call. The other calls SendOutboxPayload directly and looks at the errors that
 * come back.
 */
#include "internal/actorsys/replay_send.h"

#include <gtest/gtest.h>

namespace actorsys {
namespace {

namespace v1 = tarnwick::trellan::v1;

// Records a message before looking at err, so a refused send still shows up. Empty lists therefore
// prove that the sender was never reached.
class FakeSender : public CloudSender {
 public:
  base::Result<v1::CloudBoundResponse> Call(const base::Context&, const v1::CloudBoundCall& call) override {
    calls.push_back(call);
    if (err) return std::unexpected(*err);
    return v1::CloudBoundResponse{};
  }
  base::Status Cast(const base::Context&, const v1::CloudBoundCast& cast) override {
    casts.push_back(cast);
    if (err) return std::unexpected(*err);
    return {};
  }
  bool Connected() override { return up; }

  std::vector<v1::CloudBoundCall> calls;
  std::vector<v1::CloudBoundCast> casts;
  std::optional<base::Error> err;
  bool up = true;
};

TEST(ReplaySendTest, GraphQLGoesAsCastEverythingElseAsCall) {
  v1::CloudBoundCast cast;
  cast.mutable_edge_app_graphql()->set_edge_app_id("app-1");
  cast.mutable_edge_app_graphql()->set_operation("mutation { x }");
  v1::CloudBoundCall call;
  call.mutable_edge_app_event()->set_edge_app_id("app-2");
  call.mutable_edge_app_event()->set_topic("alarms");

  auto sender = std::make_shared<FakeSender>();
  const ReplayLink link = ReplayLinkOver(sender);
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(link.send(ctx, "edgeApp.graphql", cast.SerializeAsString()));
  // Only the exact topic edgeApp.graphql selects a cast; these three, two of them with the same
  // prefix, are all decoded as calls.
  for (const char* topic : {"edgeApp.event", "edgeApp.log", "trellan/proxy"}) {
    ASSERT_TRUE(link.send(ctx, topic, call.SerializeAsString())) << topic;
  }
  ASSERT_EQ(sender->casts.size(), 1u);
  EXPECT_EQ(sender->casts[0].edge_app_graphql().operation(), "mutation { x }");
  ASSERT_EQ(sender->calls.size(), 3u);
  EXPECT_EQ(sender->calls[2].edge_app_event().topic(), "alarms");

  EXPECT_TRUE(link.connected());
  // The link asks the sender anew each time, so a change made after the link was built shows at
  // once.
  sender->up = false;
  EXPECT_FALSE(link.connected());
}

TEST(ReplaySendTest, UndecodablePayloadsAndLinkErrors) {
  auto sender = std::make_shared<FakeSender>();
  const auto ctx = base::Context::Background();
  // Parses as neither message type, so the same bytes serve for both topics.
  const std::string garbage("\xff\xff\xff\xff", 4);
  auto bad_cast = SendOutboxPayload(*sender, ctx, "edgeApp.graphql", garbage);
  ASSERT_FALSE(bad_cast);
  EXPECT_EQ(bad_cast.error().Text(), "decode CloudBoundCast: invalid wire-format data");
  ASSERT_NE(bad_cast.error().As<CloudPayloadDecodeError>(), nullptr);
  EXPECT_EQ(bad_cast.error().As<CloudPayloadDecodeError>()->Kind, "CloudBoundCast");
  auto bad_call = SendOutboxPayload(*sender, ctx, "trellan/proxy", garbage);
  ASSERT_FALSE(bad_call);
  EXPECT_EQ(bad_call.error().Text(), "decode CloudBoundCall: invalid wire-format data");
  EXPECT_TRUE(sender->calls.empty() && sender->casts.empty());

  // The link's own error comes back unchanged, so replay can tell an outage.
  const base::Error down("no transport connected");
  sender->err = down;
  // A message with no fields set still parses, so this send gets past decoding and the sender's
  // error is the one returned.
  auto st = SendOutboxPayload(*sender, ctx, "edgeApp.event", v1::CloudBoundCall{}.SerializeAsString());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(down));
}

}  // namespace
}  // namespace actorsys
