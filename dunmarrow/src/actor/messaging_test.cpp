// Asks, PIDs, names, routers, type routing, timers and monitors.
#include <gtest/gtest.h>

#include "dunmarrow/src/actor/runtime.h"
#include "dunmarrow/src/actor/test_util.h"

namespace dunmarrow::actor {
namespace {

using testing::Collector;
using testing::Ignore;
using testing::RecordingEmitter;
using namespace std::chrono_literals;

// Shared by all the tests; the one that needs a cancelled context derives it from this one.
const base::Context kBg = base::Context::Background();

// Members are built in order and destroyed in reverse, so the emitter exists before the runtime is
// given it. The tests declare their collectors and gates before the fixture for a like reason: the
// runtime is then destroyed first, while what its handlers write to is still alive.
struct Fixture {
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  Runtime rt{{WithEmitter(events)}};
};

// Replies to every ask with the payload doubled, through the reply PID.
Handler Doubler(Runtime* rt) {
  // The reply PID is dereferenced only behind IsAsk, as it is empty for a plain send. The payload
  // is dereferenced unchecked, so this handler suits int asks only.
  return [rt](const base::Context&, const std::any& s, const Message& m) -> base::Result<std::any> {
    if (m.IsAsk()) rt->SendPID(kBg, *m.AskReplyTo(), *m.Payload.As<int>() * 2);
    return s;
  };
}

// Records the payloads it receives.
template <class T>
Handler Recorder(Collector<T>* out) {
  // A payload of another type is skipped rather than answered with an error, since a failing
  // handler makes the runtime restart the actor.
  return [out](const base::Context&, const std::any& s, const Message& m) -> base::Result<std::any> {
    if (const T* v = m.Payload.As<T>()) out->Add(*v);
    return s;
  };
}

// The handler sends 42 to the reply PID, and that ends the wait. The reply PID is an address made
// for this one ask: a reserved namespace, the request id and generation 1. The outcome is filed
// under the asked actor, and the refused 0ms ask leaves none.
TEST(Ask, RepliesAndIds) {
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("d", 0, Doubler(&f.rt)));
  EXPECT_TRUE(f.rt.Ask(kBg, "d", 1, 0ms).error().Is(ErrAskInvalidTimeout()));
  auto r = f.rt.Ask(kBg, "d", 21, 5s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->RequestID, "ask-1");  // the refused time-out drew no id
  EXPECT_EQ(*r->Payload.As<int>(), 42);
  auto outcomes = f.rt.AskOutcomes("d");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Outcome, "ask_success");
  EXPECT_EQ(outcomes[0].ReplyTo, (PID{"__ask_reply", "ask-1", 1}));
}

TEST(Ask, RefusedSendFailsAtOnce) {
  Fixture f;
  auto r = f.rt.Ask(kBg, "ghost", 1, 5s);
  // The error says only that the target is invalid; the send's own refusal word is kept as the
  // outcome's reason code. The outcome is filed under "ghost" although no such actor was ever
  // created.
  EXPECT_TRUE(r.error().Is(ErrAskReplyTargetInvalid()));
  ASSERT_EQ(f.rt.AskOutcomes("ghost").size(), 1u);
  EXPECT_EQ(f.rt.AskOutcomes("ghost")[0].ReasonCode, kRejectedNotFound);
}

TEST(Ask, TimeoutCancelAndLateReplies) {
  Collector<AskRequestContext> asked;
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("silent", 0, [&](const base::Context&, const std::any& s, const Message& m)
                                                  -> base::Result<std::any> {
    asked.Add(*m.Ask);  // a copy: the test keeps it past the message
    return s;
  }));
  // The handler never replies, so nothing but the time-out can end this ask.
  EXPECT_TRUE(f.rt.Ask(kBg, "silent", 1, 20ms).error().Is(ErrAskTimeout()));
  auto [ctx, cancel] = base::WithCancel(kBg);
  // Cancelled before the ask begins, so the result does not hang on timing.
  cancel();
  EXPECT_TRUE(f.rt.Ask(ctx, "silent", 1, 5s).error().Is(ErrAskCanceled()));
  // The handler runs on the actor's thread, so its copy of the context has to be waited for.
  // Messages come out in arrival order, which makes the first item the context of ask-1, the one
  // that timed out.
  ASSERT_TRUE(asked.WaitSize(1));
  // A reply after the ask ended is dropped and reported.
  PIDSendAck late = f.rt.SendPID(kBg, asked.Items()[0].ReplyTo, 5);
  EXPECT_EQ(late.Outcome, kRejectedStopped);
  // A reply PID nobody issued.
  PIDSendAck unknown = f.rt.SendPID(kBg, PID{"__ask_reply", "ask-999", 1}, 5);
  // A closed ask and an unknown one are told apart: ask-1 is remembered and answers stopped, while
  // an id that was never handed out answers not found.
  EXPECT_EQ(unknown.Outcome, kRejectedNotFound);
  std::vector<std::string> outcomes;
  for (const auto& o : f.rt.AskOutcomes("silent")) outcomes.push_back(o.Outcome + "/" + o.ReasonCode);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ask_timeout/ask_timeout", "ask_canceled/ask_canceled",
                                                "ask_late_reply_dropped/ask_wait_closed"}));
  // The reply to ask-999 belongs to no asked actor, so its outcome is filed under the empty id.
  // The late reply to ask-1 could still be filed under "silent".
  ASSERT_EQ(f.rt.AskOutcomes("").size(), 1u);
  EXPECT_EQ(f.rt.AskOutcomes("")[0].Outcome, "ask_reply_target_invalid");
}

TEST(Ask, MismatchedEnvelopeAndSecondReply) {
  Collector<PIDSendAck> acks;
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("r", 0, [&](const base::Context&, const std::any& s, const Message& m)
                                             -> base::Result<std::any> {
    // Payload 0 replies with an envelope whose request id differs from the one in the reply PID.
    // Any other payload replies twice with the right id, first 1 and then 2.
    if (*m.Payload.As<int>() == 0) {
      acks.Add(f.rt.SendPID(kBg, *m.AskReplyTo(), AskReplyEnvelope{"ask-other", 1, {}}));
    } else {
      acks.Add(f.rt.SendPID(kBg, *m.AskReplyTo(), AskReplyEnvelope{m.AskRequestID(), 1, {}}));
      acks.Add(f.rt.SendPID(kBg, *m.AskReplyTo(), AskReplyEnvelope{m.AskRequestID(), 2, {}}));
    }
    return s;
  }));
  // The mismatched reply must not complete the ask, so this runs into its time-out; 30ms keeps the
  // wait short.
  EXPECT_TRUE(f.rt.Ask(kBg, "r", 0, 30ms).error().Is(ErrAskTimeout()));
  auto ok = f.rt.Ask(kBg, "r", 1, 5s);
  ASSERT_TRUE(ok);
  // The first reply wins. The second finds the ask closed and is refused, so the caller gets 1 and
  // not 2.
  EXPECT_EQ(*ok->Payload.As<int>(), 1);
  // The ask can return as soon as the first reply is in, while the handler is still sending the
  // second. Reading the acks without this wait could find only two.
  ASSERT_TRUE(acks.WaitSize(3));
  auto items = acks.Items();
  EXPECT_EQ(items[0].Outcome, kRejectedNotFound);
  EXPECT_EQ(items[1].Outcome, kDelivered);
  EXPECT_EQ(items[2].Outcome, kRejectedStopped);
}

TEST(Ask, ClosedAsksAreBounded) {
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("d", 0, Doubler(&f.rt)));
  // Each ask is finished before the next begins, so they close in the order of their ids, ask-1
  // first.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(f.rt.Ask(kBg, "d", i, 5s));
  // The earliest closed asks were forgotten: their late replies are unknown.
  int forgotten = 0;
  for (int i = 1; i <= 5000; ++i) {
    PIDSendAck ack = f.rt.SendPID(kBg, PID{"__ask_reply", "ask-" + std::to_string(i), 1}, 0);
    forgotten += ack.Outcome == kRejectedNotFound;
  }
  // Only the latest 4096 closed asks are remembered. Of 5000, that leaves 904 forgotten, which
  // answer not found; the others answer stopped and are not counted.
  EXPECT_EQ(forgotten, 5000 - 4096);
}

TEST(PIDs, IssueValidateAndKeys) {
  Fixture f;
  EXPECT_TRUE(f.rt.IssuePID("default", "ghost").error().Is(ErrActorNotFound()));
  ASSERT_TRUE(f.rt.CreateActor("a", 0, Ignore()));
  EXPECT_EQ(f.rt.IssuePID("", "a").error().Text(), "namespace required");
  // Validate checks the namespace, then the actor id, then the generation, and reports the first
  // that fails: this PID breaks all three rules and only the namespace is named.
  EXPECT_EQ((PID{"", "", 0}).Validate().error().Text(), "namespace required");
  EXPECT_EQ((PID{"n", "", 0}).Validate().error().Text(), "actor_id required");
  EXPECT_EQ((PID{"n", "x", 0}).Validate().error().Text(), "generation must be >=1");
  // The key leaves out the generation, so an actor keeps its key across restarts.
  EXPECT_EQ((PID{"default", "x", 3}).Key(), (PID{"default", "x", 1}).Key());
  auto pid = f.rt.IssuePID("default", "a");
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, (PID{"default", "a", 1}));
}

// Follows one actor through a restart, a gateway outage, a stop, a removal and a new start under
// the same id. The dead letter count is checked on the way: 1 after the unresolved send, 2 after
// the stale one, still 2 after the outage, and 4 once the stopped and the removed actor have each
// refused a send.
TEST(PIDs, DeliveryOutcomesAcrossTheLifecycle) {
  Collector<int> got;
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("a", 0, [&](const base::Context&, const std::any& s, const Message& m)
                                             -> base::Result<std::any> {
    // A negative payload fails the handler, which is how the test causes a restart.
    if (*m.Payload.As<int>() < 0) return base::Fail("fail once");
    got.Add(*m.Payload.As<int>());
    return s;
  }));
  ASSERT_TRUE(f.rt.CreateActor("nopid", 0, Ignore()));
  PID gen1 = *f.rt.IssuePID("default", "a");
  EXPECT_EQ(f.rt.SendPID(kBg, gen1, 1).Outcome, kDelivered);
  // The actor exists, but no PID was issued for it, so a PID made by hand does not resolve, even
  // with the generation a first issue would give.
  EXPECT_EQ(f.rt.SendPID(kBg, PID{"default", "nopid", 1}, 1).Outcome, kUnresolved);
  EXPECT_EQ(f.rt.DeadLetterCount(), 1u);

  f.rt.Send(kBg, "a", -1);  // restart: generation 2
  // The restart happens on the actor's own thread; without this wait the next line could still
  // read generation 1.
  ASSERT_TRUE(f.events->WaitForCount("actor_restarted", "a", 1));
  EXPECT_EQ(f.rt.PIDForActor("a")->Generation, 2u);
  EXPECT_EQ(f.rt.SendPID(kBg, gen1, 2).Outcome, kRejectedStaleGeneration);
  EXPECT_EQ(f.rt.DeadLetterCount(), 2u);
  EXPECT_EQ(f.rt.SendPID(kBg, *f.rt.PIDForActor("a"), 3).Outcome, kDelivered);

  f.rt.SetGatewayRouteMode(kGatewayMediated);
  // In mediated mode even a current PID is unresolved while the gateway is away. The mode is left
  // as it is afterwards, so the delivery of 5 shows that availability alone made the difference.
  f.rt.SetGatewayAvailable(false);
  EXPECT_EQ(f.rt.SendPID(kBg, *f.rt.PIDForActor("a"), 4).Outcome, kUnresolved);
  EXPECT_EQ(f.rt.DeadLetterCount(), 2u);  // held back, not a dead letter
  f.rt.SetGatewayAvailable(true);
  EXPECT_EQ(f.rt.SendPID(kBg, *f.rt.PIDForActor("a"), 5).Outcome, kDelivered);
  ASSERT_TRUE(got.WaitSize(3));
  // The stale 2 and the held back 4 must not turn up. Both were sent before 5, so had either been
  // queued it would stand ahead of it here.
  EXPECT_EQ(got.Items(), (std::vector<int>{1, 3, 5}));

  // Taken before the stop, so that the sends below carry the latest generation and are refused for
  // the actor's state, not for a stale PID.
  PID current = *f.rt.PIDForActor("a");
  f.rt.Stop("a");
  EXPECT_EQ(f.rt.SendPID(kBg, current, 6).Outcome, kRejectedStopped);
  ASSERT_TRUE(f.rt.RemoveActor("a"));
  // A stopped actor stays known until it is removed, which is why the same PID first answers
  // stopped and now not found.
  EXPECT_EQ(f.rt.SendPID(kBg, current, 7).Outcome, kRejectedNotFound);
  EXPECT_EQ(f.rt.DeadLetterCount(), 4u);
  // Re-issuing starts again at generation 1.
  ASSERT_TRUE(f.rt.CreateActor("a", 0, Ignore()));
  EXPECT_EQ(f.rt.IssuePID("default", "a")->Generation, 1u);
}

TEST(PIDs, FullMailboxAnswersStoppedWithTheLocalMessageID) {
  testing::Gate gate;
  Collector<int> started;
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("a", 0, [&](const base::Context&, const std::any& s, const Message&)
                                             -> base::Result<std::any> {
    started.Add(1);
    gate.Wait();
    return s;
  }, {WithMailboxCapacity(1)}));
  PID pid = *f.rt.IssuePID("default", "a");
  f.rt.Send(kBg, "a", 1);
  // Once the handler has started, message 1 has left the mailbox, so 2 takes the only slot and 3
  // finds it full. Without this wait, 2 could meet 1 still queued and be refused itself.
  ASSERT_TRUE(started.WaitSize(1));
  ASSERT_EQ(f.rt.Send(kBg, "a", 2).Result, kAccepted);
  PIDSendAck ack = f.rt.SendPID(kBg, pid, 3);
  // A PID send reports a full mailbox as stopped. The real reason is found in the local outcome,
  // looked up by the message id in the ack.
  EXPECT_EQ(ack.Outcome, kRejectedStopped);
  ASSERT_TRUE(f.rt.Outcome(ack.MessageID));
  EXPECT_EQ(f.rt.Outcome(ack.MessageID)->Result, kRejectedFull);
  // Lets the blocked handler return before the fixture, and the runtime with it, is destroyed.
  gate.Open();
}

TEST(PIDs, PidOnlyPolicyRefusesCrossSendsByID) {
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("a", 0, Ignore()));
  ASSERT_TRUE(f.rt.CreateActor("b", 0, Ignore()));
  f.rt.SetPIDInteractionPolicy("pid_only");
  // The policy refuses a send by id only when a named sender addresses another actor; a send to
  // itself and one without a sender both pass.
  EXPECT_EQ(f.rt.CrossActorSendByActorID(kBg, "a", "b", 1).Result, kRejectedNotFound);
  EXPECT_EQ(f.rt.CrossActorSendByActorID(kBg, "a", "a", 1).Result, kAccepted);
  EXPECT_EQ(f.rt.CrossActorSendByActorID(kBg, "", "b", 1).Result, kAccepted);
  auto g = f.rt.GuardrailOutcomes("a");
  // Two and not three: outcomes are filed under the sender, so the send with an empty sender is
  // not among them.
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].Outcome, "policy_reject_non_pid");
  EXPECT_EQ(g[0].ReasonCode, "non_pid_cross_actor_rejected");
  EXPECT_EQ(g[0].PolicyMode, "pid_only");
  EXPECT_EQ(g[1].Outcome, "policy_accept");
}

TEST(PIDs, RemoteHookTakesForeignNamespaces) {
  Fixture f;
  std::vector<PID> sent;
  f.rt.SetRemoteSend([&](const base::Context&, const std::string&, const PID& pid, const Payload&, uint64_t id)
                         -> base::Result<PIDSendAck> {
    sent.push_back(pid);
    return PIDSendAck{"delivered", id};
  });
  // No actor "x" was created here, yet the send counts as delivered, because the hook's answer
  // becomes the answer of the send.
  EXPECT_EQ(f.rt.SendPID(kBg, PID{"default", "x", 1}, 1).Outcome, kDelivered);
  ASSERT_EQ(sent.size(), 1u);
}

TEST(Names, ValidationTable) {
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("a", 0, Ignore()));
  struct Case {
    std::string name;
    bool ok;
  };
  // The cases sit on the limits: 128 characters pass and 129 fail. A dot or a dash is fine inside
  // a name but not at its start, and a trailing newline is refused like a blank.
  for (const Case& c : {Case{"a", true}, Case{"A.b-c_9", true}, Case{std::string(128, 'n'), true},
                        Case{"", false}, Case{".a", false}, Case{"-a", false}, Case{"a b", false},
                        Case{std::string(129, 'n'), false}, Case{"ok\n", false}}) {
    auto r = f.rt.RegisterName("a", c.name, "default");
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(r.error().Is(ErrRegistryNameInvalid())) << c.name;
    }
  }
  // The refused name follows the sentinel's text in quotes, unlike the name in a failed lookup,
  // which is added bare.
  EXPECT_EQ(f.rt.RegisterName("a", "a b", "").error().Text(), "registry_name_invalid: \"a b\"");
}

TEST(Names, RegisterLookupUnregisterAndStop) {
  Collector<int> got;
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("a", 0, Recorder(&got)));
  EXPECT_TRUE(f.rt.RegisterName("ghost", "n", "").error().Is(ErrActorNotFound()));
  auto reg = f.rt.RegisterName("a", "one", "");
  ASSERT_TRUE(reg);
  // No PID had been issued for the actor, so registering the name issues one, and the empty
  // namespace is taken as "default".
  EXPECT_EQ(reg->PID, (PID{"default", "a", 1}));
  // A name that is taken is refused even to the actor that holds it, while one actor may hold
  // several names.
  EXPECT_TRUE(f.rt.RegisterName("a", "one", "").error().Is(ErrRegistryDuplicateName()));
  ASSERT_TRUE(f.rt.RegisterName("a", "two", ""));
  EXPECT_EQ(f.rt.SendName(kBg, "one", 7).Outcome, kDelivered);
  ASSERT_TRUE(got.WaitSize(1));
  EXPECT_EQ(f.rt.SendName(kBg, "nobody", 7).Outcome, kRejectedNotFound);
  auto ask = f.rt.AskName(kBg, "nobody", 1, 1s);
  EXPECT_TRUE(ask.error().Is(ErrRegistryNameNotFound()));
  EXPECT_EQ(ask.error().Text(), "registry_name_not_found: nobody");
  EXPECT_EQ(f.rt.UnregisterName("nobody").Result, "lookup_not_found");
  f.rt.Stop("a");
  EXPECT_EQ(f.rt.LookupName("one").Result, "lookup_not_found");
  EXPECT_EQ(f.rt.LookupName("two").Result, "lookup_not_found");
  // Stopping the actor gives up both its names, with one event for each. Counting only the
  // lifecycle result keeps out anything reported for the failed UnregisterName above.
  size_t terminal = 0;
  for (const auto& e : f.events->OfType("registry_unregister"))
    terminal += e.Result == "unregister_lifecycle_terminal";
  EXPECT_EQ(terminal, 2u);
}

TEST(Names, NameKeepsTheGenerationItWasBoundTo) {
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("a", 0, [](const base::Context&, const std::any&, const Message&)
                                             -> base::Result<std::any> { return base::Fail("x"); }));
  ASSERT_TRUE(f.rt.RegisterName("a", "n", ""));
  // The handler fails, so this message restarts the actor as generation 2, while the name still
  // holds the PID of generation 1. Sends by name do not follow the actor to its new generation.
  f.rt.Send(kBg, "a", 1);
  ASSERT_TRUE(f.events->WaitForCount("actor_restarted", "a", 1));
  EXPECT_EQ(f.rt.SendName(kBg, "n", 1).Outcome, kRejectedStaleGeneration);
  // A PID in another namespace is not reused for "default".
  ASSERT_TRUE(f.rt.CreateActor("b", 0, Ignore()));
  ASSERT_TRUE(f.rt.IssuePID("x", "b"));
  EXPECT_EQ(f.rt.RegisterName("b", "bn", "default")->PID, (PID{"default", "b", 1}));
}

TEST(Routers, RoundRobinOrderAndReconfigure) {
  Collector<std::string> got;
  Fixture f;
  auto tag = [&](std::string name) {
    // The name is copied because the handler outlives this call.
    return [&got, name](const base::Context&, const std::any& s, const Message&) -> base::Result<std::any> {
      got.Add(name);
      return s;
    };
  };
  ASSERT_TRUE(f.rt.CreateActor("r", 0, Ignore()));
  for (std::string w : {"a", "b", "c"}) ASSERT_TRUE(f.rt.CreateActor(w, 0, tag(w)));
  EXPECT_TRUE(f.rt.ConfigureRouter("nope", "round_robin", {}).error().Is(ErrActorNotFound()));
  EXPECT_EQ(f.rt.ConfigureRouter("r", "sideways", {}).error().Text(), "invalid router strategy: sideways");
  // Empty and repeated workers are dropped and the order of first appearance is kept, which leaves
  // a, b, c. Had the second "a" stayed, the third send would go to it instead of c.
  ASSERT_TRUE(f.rt.ConfigureRouter("r", "round_robin", {"a", "", "b", "a", "c"}));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(f.rt.Send(kBg, "r", i).Result, kAccepted);
  ASSERT_TRUE(got.WaitSize(4));
  auto order = got.Items();
  std::sort(order.begin() + 1, order.end() - 1);  // different actors race
  // The turns are read from the routing outcomes, which follow the order of the sends; the
  // collector is filled by the workers' own threads in whatever order they run.
  EXPECT_EQ(f.rt.RoutingOutcomes("r")[0].SelectedWorker, "a");
  EXPECT_EQ(f.rt.RoutingOutcomes("r")[1].SelectedWorker, "b");
  EXPECT_EQ(f.rt.RoutingOutcomes("r")[2].SelectedWorker, "c");
  EXPECT_EQ(f.rt.RoutingOutcomes("r")[3].SelectedWorker, "a");
  // Configuring again starts the turns afresh: after four sends b would be next, but the fifth
  // goes to a.
  ASSERT_TRUE(f.rt.ConfigureRouter("r", "round_robin", {"a", "b", "c"}));
  f.rt.Send(kBg, "r", 9);
  EXPECT_EQ(f.rt.RoutingOutcomes("r")[4].SelectedWorker, "a");
  // A stopped worker fails its turn only.
  f.rt.Stop("b");
  EXPECT_EQ(f.rt.Send(kBg, "r", 1).Result, kRejectedStopped);  // b's turn
  EXPECT_EQ(f.rt.RoutingOutcomes("r").back().Outcome, "route_failed_worker_unavailable");
  EXPECT_EQ(f.rt.RoutingOutcomes("r").back().ReasonCode, kRejectedStopped);
  EXPECT_EQ(f.rt.Send(kBg, "r", 1).Result, kAccepted);  // c
}

// A payload that brings its own hash key, which is what the consistent_hash strategy picks the
// worker by.
struct Keyed {
  std::string key;
  std::string HashKey() const { return key; }
};

TEST(Routers, ConsistentHashAndEmptyLists) {
  Fixture f;
  for (std::string w : {"r", "a", "b", "empty"}) ASSERT_TRUE(f.rt.CreateActor(w, 0, Ignore()));
  ASSERT_TRUE(f.rt.ConfigureRouter("r", "consistent_hash", {"a", "b"}));
  // FNV-1a("x") = 0xfd0c5087 is odd: worker b; "y" = 0xfc0c4ef4 is even: a.
  f.rt.Send(kBg, "r", Keyed{"x"});
  f.rt.Send(kBg, "r", Keyed{"x"});
  f.rt.Send(kBg, "r", Keyed{"y"});
  auto out = f.rt.RoutingOutcomes("r");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].SelectedWorker, "b");
  EXPECT_EQ(out[1].SelectedWorker, "b");
  EXPECT_EQ(out[2].SelectedWorker, "a");
  // An empty key and a payload without any key get the same answer; only the reason code tells
  // them apart.
  EXPECT_EQ(f.rt.Send(kBg, "r", Keyed{""}).Result, kRejectedNotFound);
  EXPECT_EQ(f.rt.RoutingOutcomes("r").back().ReasonCode, "router_empty_hash_key");
  EXPECT_EQ(f.rt.Send(kBg, "r", 5).Result, kRejectedNotFound);
  EXPECT_EQ(f.rt.RoutingOutcomes("r").back().ReasonCode, "router_missing_hash_key");
  // A router without workers can be configured; the failure shows only when something is sent
  // through it.
  ASSERT_TRUE(f.rt.ConfigureRouter("empty", "random", {}));
  auto ask = f.rt.Ask(kBg, "empty", 1, 1s);
  EXPECT_TRUE(ask.error().Is(ErrAskReplyTargetInvalid()));
  EXPECT_EQ(f.rt.AskOutcomes("empty")[0].ReasonCode, kRejectedNotFound);
}

TEST(Routers, AskThroughRouterAndCycleLimit) {
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("r", 0, Ignore()));
  ASSERT_TRUE(f.rt.CreateActor("w", 0, Doubler(&f.rt)));
  ASSERT_TRUE(f.rt.ConfigureRouter("r", "round_robin", {"w"}));
  // The worker answers straight to the ask's reply PID, so the reply needs no way back through the
  // router.
  auto r = f.rt.Ask(kBg, "r", 4, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->Payload.As<int>(), 8);
  // Two routers that route to each other must give up, not recurse forever.
  ASSERT_TRUE(f.rt.CreateActor("p", 0, Ignore()));
  ASSERT_TRUE(f.rt.CreateActor("q", 0, Ignore()));
  ASSERT_TRUE(f.rt.ConfigureRouter("p", "round_robin", {"q"}));
  ASSERT_TRUE(f.rt.ConfigureRouter("q", "round_robin", {"p"}));
  // The limit is reported with the same word as an unknown actor.
  EXPECT_EQ(f.rt.Send(kBg, "p", 1).Result, kRejectedNotFound);
}

// A payload that states its own schema version, which the type routes compare with the one they
// were registered for.
struct Versioned {
  std::string v;
  std::string SchemaVersion() const { return v; }
};

TEST(TypeRouting, ExactFallbackAndVersionMismatch) {
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("a", 0, Ignore()));
  const std::string versioned = TypeNameOf<Versioned>();
  EXPECT_TRUE(f.rt.RegisterTypeRoute("ghost", versioned, "v2", "").error().Is(ErrActorNotFound()));
  ASSERT_TRUE(f.rt.RegisterTypeRoute("a", "", "v9", ""));  // registers nothing
  // An actor without routes takes every type, so this also proves that the call above registered
  // nothing. The first real route, added next, makes the same int unsupported.
  EXPECT_EQ(f.rt.Send(kBg, "a", 1).Result, kAccepted);
  ASSERT_TRUE(f.rt.RegisterTypeRoute("a", versioned, "v2", "h"));
  EXPECT_EQ(f.rt.Send(kBg, "a", 1).Result, kRejectedUnsupportedType);
  // The fallback serves types that have no route of their own. It does not rescue a routed type of
  // the wrong version, which is still refused below.
  ASSERT_TRUE(f.rt.RegisterFallbackRoute("a", ""));
  EXPECT_EQ(f.rt.Send(kBg, "a", Versioned{"v2"}).Result, kAccepted);
  EXPECT_EQ(f.rt.Send(kBg, "a", Versioned{""}).Result, kRejectedVersionMismatch);  // reads as v1
  EXPECT_EQ(f.rt.Send(kBg, "a", 1).Result, kAccepted);                              // fallback
  EXPECT_EQ(f.events->OfType("message_routed_exact").size(), 1u);
  EXPECT_EQ(f.events->OfType("message_routed_fallback").size(), 1u);
  auto rejected = f.events->OfType("message_rejected");
  // The int sent before the fallback existed comes first, then the version mismatch, whose event
  // carries the version as it was read and not the empty string.
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[1].TypeName, versioned);
  EXPECT_EQ(rejected[1].SchemaVersion, "v1");
}

TEST(Timers, OneShotIntervalAndCancel) {
  Collector<int> got;
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("a", 0, Recorder(&got)));
  PID pid = *f.rt.IssuePID("default", "a");
  TimerRef first = f.rt.SendAfter(pid, 1, 0ms);
  EXPECT_EQ(first.ID(), 1u);
  // An hour away, so it cannot fire before the cancel; a 2 among the items would mean that the
  // cancel had failed.
  TimerRef cancelled = f.rt.SendAfterName("later", 2, 1h);
  EXPECT_EQ(cancelled.ID(), 2u);
  cancelled.Cancel();
  // Cancelling no timer at all must be harmless, as must cancelling the same one twice further
  // down.
  f.rt.CancelTimer(nullptr);
  TimerRef ticking = f.rt.SendInterval(pid, 3, 2ms);
  // One message from the one-shot timer and at least three ticks.
  ASSERT_TRUE(got.WaitSize(4));
  ticking.Cancel();
  ticking.Cancel();
  auto items = got.Items();
  EXPECT_EQ(items[0], 1);
  // Runs over everything collected, since more ticks may have come in than the four waited for.
  for (size_t i = 1; i < items.size(); ++i) EXPECT_EQ(items[i], 3);
}

TEST(Timers, NameIsResolvedAtEachSend) {
  Collector<int> got;
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("a", 0, Recorder(&got)));
  // Sends before the name exists go nowhere; once it is registered they
  // reach the actor that holds it.
  TimerRef t = f.rt.SendIntervalName("late-name", 5, 2ms);
  ASSERT_TRUE(f.rt.RegisterName("a", "late-name", ""));
  // If the name were looked up once, when the timer was set, no message would ever arrive and this
  // wait would fail.
  ASSERT_TRUE(got.WaitSize(1));
  t.Cancel();
  EXPECT_EQ(got.Items()[0], 5);
}

TEST(Timers, ZeroIntervalDoesNotSpin) {
  Collector<int> got;
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("a", 0, Recorder(&got)));
  // An interval of zero is accepted and keeps ticking until it is cancelled.
  TimerRef t = f.rt.SendInterval(*f.rt.IssuePID("default", "a"), 1, 0ms);
  ASSERT_TRUE(got.WaitSize(3));
  t.Cancel();
}

TEST(Monitors, FireOnceInOrderAndDemonitor) {
  Collector<DownMessage> downs;
  Fixture f;
  ASSERT_TRUE(f.rt.CreateActor("w", 0, Recorder(&downs)));
  PID watcher = *f.rt.IssuePID("default", "w");
  // Set before the target exists.
  MonitorRef a = f.rt.Monitor(watcher, PID{"default", "t", 1});
  EXPECT_EQ(a.ID(), 1u);
  // The same watcher and target again: each call makes a monitor with its own ref, so one stop
  // sends one message per ref.
  MonitorRef b = f.rt.Monitor(watcher, PID{"default", "t", 1});
  MonitorRef gone = f.rt.Monitor(watcher, PID{"default", "t", 1});
  // Takes away this ref only; the two others on the same pair stay.
  f.rt.Demonitor(gone);
  ASSERT_TRUE(f.rt.CreateActor("t", 0, Ignore()));
  f.rt.Stop("t");
  // The first stop used the monitors up, so this one must send nothing.
  f.rt.Stop("t");
  ASSERT_TRUE(downs.WaitSize(2));
  auto items = downs.Items();
  ASSERT_EQ(items.size(), 2u);
  // The messages come in the order in which the monitors were set.
  EXPECT_EQ(items[0].Ref.ID(), a.ID());
  EXPECT_EQ(items[1].Ref.ID(), b.ID());
  EXPECT_EQ(items[0].Reason, "stopped");
  f.rt.Demonitor(a);  // no effect after firing
}

}  // namespace
}  // namespace dunmarrow::actor
