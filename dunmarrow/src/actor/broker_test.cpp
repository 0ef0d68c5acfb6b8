// The pub/sub and cron brokers.
#include <gtest/gtest.h>

#include "dunmarrow/src/actor/runtime.h"
#include "dunmarrow/src/actor/test_util.h"
#include "dunmarrow/src/actor/topic_trie.h"

namespace dunmarrow::actor {
namespace {

using testing::Collector;
using testing::Ignore;
using testing::RecordingEmitter;
using namespace std::chrono_literals;

const base::Context kBg = base::Context::Background();

// Builds a handler that stores payloads of type T and passes over others, leaving the actor's
// state as it is. The collector is held by raw pointer and must outlive the runtime, so the tests
// declare it before the Fixture.
template <class T>
Handler Recorder(Collector<T>* out) {
  return [out](const base::Context&, const std::any& s, const Message& m) -> base::Result<std::any> {
    if (const T* v = m.Payload.As<T>()) out->Add(*v);
    return s;
  };
}

TEST(TopicPatterns, Syntax) {
  // A + or # must be a whole segment and # must come last. A space inside a segment is allowed, an
  // empty segment is not.
  for (std::string p : {"a.+.c", "+.+", "#", "config.#", "a b.c"}) EXPECT_TRUE(ParseTopicPattern(p)) << p;
  for (std::string p : {"a.#.b", "a.b+", "a..b", "a.#x", "", "   ", ".a", "a."}) EXPECT_FALSE(ParseTopicPattern(p)) << p;
  for (std::string t : {"a", "config.update"}) EXPECT_TRUE(ParsePublishTopic(t)) << t;
  // Published topics take no wildcards at all, not even glued to a name as in a.b#.
  for (std::string t : {"a.+", "a.#", "a.b#", "a..b", "", " "}) EXPECT_FALSE(ParsePublishTopic(t)) << t;
}

TEST(TopicPatterns, MatchingTable) {
  struct Case {
    std::string pattern, topic;
    bool match;
  };
  // # matches the rest of the topic, even if nothing is left, so config.# covers config itself and
  // +.# covers x, where + takes the one segment. + matches exactly one segment: config.+ takes
  // config.update but neither config nor config.a.b. Case counts, hence A.b does not match a.b.
  const Case cases[] = {
      {"config.#", "config", true},         {"config.#", "config.update", true},
      {"config.#", "config.a.b", true},     {"config.#", "configx", false},
      {"config.+", "config.update", true},  {"config.+", "config", false},
      {"config.+", "config.a.b", false},    {"+", "anything", true},
      {"+", "a.b", false},                  {"#", "a.b.c", true},
      {"a.+.c", "a.b.c", true},             {"a.+.c", "a.b.d", false},
      {"A.b", "a.b", false},                {"+.#", "x", true},
  };
  for (const Case& c : cases) {
    SubscriptionTrie trie;
    // Both parse results are dereferenced unchecked, so a new row needs a valid pattern and a
    // topic without wildcards.
    trie.Insert(*ParseTopicPattern(c.pattern), "k", PID{"default", "s", 1});
    EXPECT_EQ(!trie.Match(*ParsePublishTopic(c.topic)).empty(), c.match) << c.pattern << " ~ " << c.topic;
  }
}

struct Fixture {
  // Must stay declared before rt, whose initializer uses it.
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  Runtime rt{{WithEmitter(events)}};
};

TEST(PubSub, SubscribePublishAndOneMessagePerSubscriber) {
  Collector<BrokerPublishedMessage> got;
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("s", 0, Recorder(&got)));
  PID pid = *f.rt.IssuePID("default", "s");
  auto a = f.rt.BrokerSubscribe(kBg, "b", pid, "config.#", 5s);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Result, "subscribe_success");
  ASSERT_EQ(f.rt.BrokerSubscribe(kBg, "b", pid, "config.update", 5s)->Result, "subscribe_success");
  EXPECT_EQ(f.rt.BrokerPublish(kBg, "b", "config.update", 42, "config").Result, kAccepted);
  ASSERT_TRUE(got.WaitSize(1));
  // Wait for the publish record, then check there was one delivery only.
  for (int i = 0; i < 10000 && f.rt.BrokerPublishedCount("b") == 0; ++i) std::this_thread::sleep_for(1ms);
  auto outs = f.rt.BrokerOutcomes("b");
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[2].Result, "publish_success");
  // Both patterns match, but they belong to one PID, and the count is of subscribers.
  EXPECT_EQ(outs[2].MatchedCount, 1);
  ASSERT_EQ(got.Items().size(), 1u);
  EXPECT_EQ(got.Items()[0].Topic, "config.update");
  EXPECT_EQ(*got.Items()[0].Payload.As<int>(), 42);
  EXPECT_EQ(got.Items()[0].PublisherActorID, "config");
}

TEST(PubSub, RefusalsAndUnsubscribe) {
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("s", 0, Ignore()));
  PID pid = *f.rt.IssuePID("default", "s");
  auto bad = f.rt.BrokerSubscribe(kBg, "", pid, "a..b", 5s);
  ASSERT_TRUE(bad);
  // A refusal by the broker is a normal answer: the call itself succeeds and the reason is in the
  // acknowledgement.
  EXPECT_EQ(bad->Result, "invalid_pattern");
  EXPECT_EQ(bad->ReasonCode, "pubsub_invalid_pattern");
  EXPECT_EQ(f.rt.BrokerUnsubscribe(kBg, "", pid, "x.y", 5s)->Result, "not_found_noop");
  ASSERT_EQ(f.rt.BrokerSubscribe(kBg, "", pid, "x.y", 5s)->Result, "subscribe_success");
  EXPECT_EQ(f.rt.BrokerUnsubscribe(kBg, "", pid, "x.y", 5s)->Result, "unsubscribe_success");
  EXPECT_EQ(f.rt.BrokerUnsubscribe(kBg, "", pid, "x.y", 5s)->Result, "not_found_noop");
  // A subscribe sent without an ask is refused and stores nothing.
  f.rt.Send(kBg, kDefaultPubSubBroker, BrokerSubscribeCommand{pid, "x.y"});
  // An invalid topic and an unknown payload still count as publishes.
  f.rt.BrokerPublish(kBg, "", "a.#", 1, "p");
  f.rt.Send(kBg, kDefaultPubSubBroker, 17);
  auto ask = f.rt.Ask(kBg, kDefaultPubSubBroker, 18, 5s);  // also a barrier: the broker is in order
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->Payload.As<BrokerCommandAck>()->Result, "invalid_command");
  std::vector<std::string> results;
  for (const auto& o : f.rt.BrokerOutcomes(kDefaultPubSubBroker)) results.push_back(o.Operation + "/" + o.Result);
  // The first five entries come from the subscribe and unsubscribe calls. Then follow the
  // subscribe without an ask, the publish to a.#, and the payloads 17 and 18, both booked as
  // invalid publishes.
  EXPECT_EQ(results, (std::vector<std::string>{"subscribe/invalid_pattern", "unsubscribe/not_found_noop",
                                               "subscribe/subscribe_success", "unsubscribe/unsubscribe_success",
                                               "unsubscribe/not_found_noop", "subscribe/invalid_command",
                                               "publish/invalid_topic", "publish/invalid_command",
                                               "publish/invalid_command"}));
  // Three publishes: the a.# topic, 17 and 18. The refused subscribe does not count as one.
  EXPECT_EQ(f.rt.BrokerPublishedCount(kDefaultPubSubBroker), 3);
}

TEST(PubSub, PartialDeliveryAndBrokerIDTaken) {
  Fixture f;
  for (std::string s : {"s1", "s2", "s3"}) {
    ASSERT_TRUE(f.rt.CreateActor(s, 0, Ignore()));
    ASSERT_EQ(f.rt.BrokerSubscribe(kBg, "b", *f.rt.IssuePID("default", s), "t", 5s)->Result, "subscribe_success");
  }
  // The stop leaves the subscription of s2 in place, so the publish still matches three PIDs and
  // fails on one.
  f.rt.Stop("s2");
  f.rt.BrokerPublish(kBg, "b", "t", 1, "p");
  // The broker handles the publish asynchronously, so its record is polled for up to 10000 rounds
  // of 1 ms, at least 10 s in all.
  for (int i = 0; i < 10000 && f.rt.BrokerPublishedCount("b") == 0; ++i) std::this_thread::sleep_for(1ms);
  auto outs = f.rt.BrokerOutcomes("b");
  EXPECT_EQ(outs.back().Result, "publish_partial_delivery");
  EXPECT_EQ(outs.back().MatchedCount, 3);
  EXPECT_EQ(outs.back().ReasonCode, "subscriber_unreachable");
  ASSERT_TRUE(f.rt.CreateActor("plain", 0, Ignore()));
  EXPECT_TRUE(f.rt.EnsureBrokerActor("plain").error().Is(ErrDuplicateActorID()));
  // plain is a live actor but not a broker, so the publish is turned away and not put in its
  // mailbox.
  EXPECT_EQ(f.rt.BrokerPublish(kBg, "plain", "t", 1, "p").Result, kRejectedNotFound);
}

TEST(Cron, SubscribeTicksAndRefs) {
  Collector<CronTickMessage> ticks;
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("s", 0, Recorder(&ticks)));
  PID pid = *f.rt.IssuePID("default", "s");
  auto ack = f.rt.CronSubscribe(kBg, "", pid, "@every 1s", std::string("pay"), "tag-1", 5s);
  ASSERT_TRUE(ack) << ack.error().Text();
  EXPECT_EQ(ack->Result, "subscribe_success");
  EXPECT_EQ(ack->Ref.ID, "cron-__native_cron_timer-1");
  EXPECT_EQ(ack->Ref.ActorID, "s");
  ASSERT_TRUE(ticks.WaitSize(2));
  for (const auto& t : ticks.Items()) {
    EXPECT_EQ(t.Ref, ack->Ref);
    EXPECT_EQ(*t.Payload.As<std::string>(), "pay");
    EXPECT_EQ(t.Tag, "tag-1");
    // Ticks carry the scheduled instant, which for @every 1s falls on a whole second; a delivery
    // time would hardly do so.
    EXPECT_EQ(t.FiredAt.time_since_epoch() % std::chrono::seconds(1), std::chrono::nanoseconds(0));
  }
  // Minute 0, hour 0, day 30 of month 2: a well-formed schedule for a date that never comes.
  auto second = f.rt.CronSubscribe(kBg, "", pid, "0 0 30 2 *", Payload(), "", 5s);
  EXPECT_EQ(second->Ref.ID, "cron-__native_cron_timer-2");
  auto list = f.rt.CronList(kBg, "", pid, 5s);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Refs.size(), 2u);  // the never-firing one stays listed
  EXPECT_EQ(f.rt.CronUnsubscribe(kBg, "", pid, ack->Ref.ID, 5s)->Result, "unsubscribe_success");
  auto again = f.rt.CronUnsubscribe(kBg, "", pid, ack->Ref.ID, 5s);
  EXPECT_EQ(again->Result, "not_found");
  EXPECT_EQ(again->ReasonCode, "cron_ref_not_found");
  EXPECT_EQ(f.rt.CronUnsubscribeAll(kBg, "", pid, 5s)->Result, "unsubscribe_success");
  // The never-firing subscription was still there for CronUnsubscribeAll to remove, so the list is
  // empty only now.
  EXPECT_TRUE(f.rt.CronList(kBg, "", pid, 5s)->Refs.empty());
}

TEST(Cron, RefusalsAndErrors) {
  Fixture f;
  PID pid{"default", "nobody", 1};
  // Among the refused are four and seven fields, an unknown time zone, and a zone name that climbs
  // out of a directory with ../.
  for (std::string expr : {"* * * *", "* * * * * * *", "", "TZ=No/Where * * * * *", "TZ=../../x * * * * *"}) {
    auto ack = f.rt.CronSubscribe(kBg, "", pid, expr, Payload(), "", 5s);
    ASSERT_TRUE(ack) << expr;
    EXPECT_EQ(ack->Result, "invalid_schedule") << expr;
    EXPECT_EQ(ack->ReasonCode, "cron_invalid_schedule");
  }
  // A zero time-out comes back as an error, unlike a bad schedule, which is reported in an
  // acknowledgement.
  EXPECT_TRUE(f.rt.CronSubscribe(kBg, "", pid, "@hourly", Payload(), "", 0s).error().Is(ErrAskInvalidTimeout()));
  auto ask = f.rt.Ask(kBg, kDefaultCronBroker, 5, 5s);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->Payload.As<CronCommandAck>()->Result, "invalid_command");
  // A subscription for an actor that does not exist yet is made all the same.
  EXPECT_EQ(f.rt.CronSubscribe(kBg, "", pid, "@hourly", Payload(), "", 5s)->Result, "subscribe_success");
  EXPECT_TRUE(f.rt.CronUnsubscribeAll(kBg, "", pid, 5s));
}

TEST(Cron, HandoffStateRestoresSubscriptions) {
  Collector<CronTickMessage> ticks;
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("s", 0, Recorder(&ticks)));
  // Two entries to take over: the second has a schedule that does not parse and is dropped, so the
  // list below has one ref.
  CronHandoffState handoff{{{"cron-c-7", "s", "@every 1s", "restored", 1}, {"cron-c-8", "s", "bad", "", 2}}};
  ASSERT_TRUE(f.rt.CreateActor("c", handoff, f.rt.CronHandler("c")));
  PID pid = *f.rt.IssuePID("default", "s");
  auto list = f.rt.CronList(kBg, "c", pid, 5s);  // first message: restores
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Refs.size(), 1u);
  EXPECT_EQ(list->Refs[0].ID, "cron-c-7");
  ASSERT_TRUE(ticks.WaitSize(1));
  EXPECT_EQ(ticks.Items()[0].Tag, "restored");
  auto sub = f.rt.CronSubscribe(kBg, "c", pid, "@hourly", Payload(), "", 5s);
  // New refs are numbered from 1 in this broker; the count does not continue from the restored 7.
  EXPECT_EQ(sub->Ref.ID, "cron-c-1");
  // The reply goes out before the handler returns its snapshot; one more
  // command makes sure the subscribe's state is in place.
  ASSERT_TRUE(f.rt.CronList(kBg, "c", pid, 5s));
  auto [state, result] = f.rt.StopAndCapture("c");
  ASSERT_EQ(result, "stopped");
  // The two are the restored cron-c-7 and the new cron-c-1; the entry with the bad schedule is not
  // handed on.
  EXPECT_EQ(std::any_cast<CronHandoffState>(state).Entries.size(), 2u);
}

}  // namespace
}  // namespace dunmarrow::actor
