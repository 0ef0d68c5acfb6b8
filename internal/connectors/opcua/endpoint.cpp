/*
 * Keeps a session with one OPC UA server going and feeds its data changes to the app's handlers.
 * Starting an endpoint bundles its settings into one constant EndpointContext, shared by two
 * closures: RunLoop, which calls ConnectAndDrain again after each failure, and HandleNotification,
 * which receives the actor's messages. Between them a change travels from the subscription's queue
 * through Dispatch and Hand into the mailbox and carries its handler's name along, so the actor
 * needs no lookup table. Stopping finds the actor by the id derived from app and endpoint, so both
 * must be given as at the start.
 */
#include "internal/connectors/opcua/endpoint.h"

#include "base/text.h"
#include "internal/connectors/common/connection_actor.h"
#include "internal/connectors/opcua/options.h"
#include "internal/connectors/opcua/values.h"
#include "internal/opcua/nodeid.h"
#include "internal/opcua/status.h"

namespace opcuaconn {

namespace actor = dunmarrow::actor;
using connectors::OPCUAEndpointSpec;

namespace {

// Bounds the Cancel request sent to the server while a connection is torn down.
constexpr std::chrono::seconds kCleanupLimit{2};
constexpr size_t kNotificationQueue = 32;
constexpr std::chrono::seconds kMailboxWait{1};

// Narrows a client to the two calls scripts need. It shares ownership, so a script in the middle
// of a call keeps the client object alive even after the loop has let go of it.
class RegisteredClient final : public OPCUAClient {
 public:
  explicit RegisteredClient(std::shared_ptr<opcua::Client> c) : client_(std::move(c)) {}
  base::Result<opcua::CallMethodResult> Call(const base::Context& ctx, const opcua::CallMethodRequest& req) override {
    return client_->Call(ctx, req);
  }
  base::Result<opcua::WriteResponse> Write(const base::Context& ctx, const opcua::WriteRequest& req) override {
    return client_->Write(ctx, req);
  }

 private:
  std::shared_ptr<opcua::Client> client_;
};

// What a monitored item's client handle leads back to: the node id as written in the spec and the
// handler to call.
struct ItemMeta {
  std::string NodeID;
  std::string Handler;
};

// Everything one endpoint's tasks share; fixed once the actor is created.
struct EndpointContext {
  // Not owned; the runtime must outlive the closures that hold this context.
  actor::Runtime* rt;
  OPCUAEndpointDeps deps;
  std::string appID;
  std::string actorID;
  base::Logger log;
  OPCUAEndpointSpec spec;
};

// Hands one change to the actor. One publish response may carry thousands
// of changes, more than the mailbox holds even for a handler that keeps up,
// so the loop waits for room (the server keeps what comes meanwhile) and
// drops the change, with the warning, only when the handler has taken
// nothing for kMailboxWait.
void Hand(const base::Context& ctx, const EndpointContext& ec, OPCUANotification change) {
  // Copied before the move below, since the warning at the end still needs it.
  const std::string node = change.NodeID;
  dunmarrow::actor::Payload payload(std::move(change));
  const auto until = std::chrono::steady_clock::now() + kMailboxWait;
  // Doubles after each full answer: 100, 200, 400 and so on to 3200 microseconds, then 5000, the
  // cap. A brief jam costs little time and a long one does not spin.
  auto pause = std::chrono::microseconds(100);
  while (std::chrono::steady_clock::now() < until && !ctx.Done()) {
    const std::string answer = ec.rt->Send(base::Context::Background(), ec.actorID, payload).Result;
    if (answer == "accepted") return;
    // Only a full mailbox can improve by waiting; other refusals leave the loop at once for the
    // last try.
    if (answer != "rejected_full") break;
    ctx.WaitFor(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  if (ctx.Done()) return;  // stopping: nothing to tell
  // The last try says why the change is lost.
  connectors::DeliverReading(*ec.rt, ec.actorID, std::move(payload), ec.log, "opcua mailbox full; dropping notification",
                             {{"node", node}});
}

// Splits one notification into a message for each changed item, in the order received. An unknown
// client handle skips that item alone; the rest still go out.
void Dispatch(const base::Context& ctx, const EndpointContext& ec, const std::map<uint32_t, ItemMeta>& items,
              const opcua::Notification& n) {
  if (n.kind != opcua::Notification::Kind::kDataChange) {
    ec.log.Debug("opcua non-data-change notification skipped",
                 {{"actor", ec.actorID}, {"type", std::string(opcua::NotificationKindName(n.kind))}});
    return;
  }
  for (const auto& item : n.items) {
    auto meta = items.find(item.client_handle);
    if (meta == items.end()) {
      ec.log.Warn("opcua notification for unknown client handle", {{"actor", ec.actorID}, {"handle", item.client_handle}});
      continue;
    }
    const auto& dv = item.value;
    // A missing status is passed on as 0, which is Good in OPC UA.
    Hand(ctx, ec, OPCUANotification{meta->second.NodeID, meta->second.Handler, dv.value, dv.source_timestamp,
                                    dv.server_timestamp, dv.status ? dv.status->code : 0u});
  }
}

// One connection's life; returns when ctx ends (no error) or a step fails.
base::Status ConnectAndDrain(const base::Context& ctx, const EndpointContext& ec, CloudFailureThrottle& throttle) {
  auto opts = BuildOPCUAClientOptions(ec.spec, ec.log);
  if (!opts) return base::FailWrap("build options", opts.error());
  auto created = opcua::Client::Create(std::move(*opts));
  if (!created) return base::FailWrap("new client", created.error());
  std::shared_ptr<opcua::Client> client = std::move(*created);
  if (auto st = client->Connect(ctx); !st) {
    // The Cleanup guard does not exist yet, so this path has to close the client itself.
    client->Close();
    return base::FailWrap("connect", st.error());
  }
  throttle.Connected();
  // Kept in a variable because the cleanup compares the registry's entry with this very pointer.
  auto registered = std::make_shared<RegisteredClient>(client);
  if (ec.deps.registry) ec.deps.registry->Register(ec.appID, ec.spec.Name, registered);
  std::shared_ptr<opcua::Subscription> sub;
  // Undoes the connection on every later way out: first the subscription, then the registry entry,
  // then the client that both depend on. sub is held by reference because it is still null here;
  // if Subscribe fails it stays null and the cancel is skipped. The guard must be declared after
  // client and sub, so that it is destroyed before them.
  struct Cleanup {
    const EndpointContext& ec;
    std::shared_ptr<opcua::Client>& client;
    std::shared_ptr<OPCUAClient> registered;
    std::shared_ptr<opcua::Subscription>& sub;
    ~Cleanup() {
      if (sub) {
        // A context of its own, since ctx has often ended by now; the limit keeps a silent server
        // from holding up the stop.
        auto [cctx, cancel] = base::WithTimeout(base::Context::Background(), kCleanupLimit);
        (void)sub->Cancel(cctx);
        cancel();
      }
      if (ec.deps.registry) {
        // Removes the entry only while it is still this connection's own, so a client registered
        // since under the same name stays.
        ec.deps.registry->UnregisterIf(ec.appID, ec.spec.Name,
                                       [&](const std::shared_ptr<OPCUAClient>& e) { return e == registered; });
      }
      client->Close();
    }
  } cleanup{ec, client, registered, sub};

  ec.log.Info("opcua endpoint connected", {{"actor", ec.actorID}, {"endpoint", ec.spec.Endpoint}});
  auto queue = std::make_shared<opcua::NotificationQueue>(kNotificationQueue);
  auto subscribed = client->Subscribe(ctx, opcua::SubscriptionParameters{}, queue);
  if (!subscribed) return base::FailWrap("subscribe", subscribed.error());
  sub = *subscribed;

  std::map<uint32_t, ItemMeta> items;
  std::vector<opcua::MonitoredItemCreateRequest> requests;
  uint32_t handle = 0;
  for (const auto& [node, s] : ec.spec.Subscriptions) {
    auto id = opcua::ParseNodeId(node);
    // One node id that does not parse fails the whole attempt, and RunLoop tries again after the
    // interval.
    if (!id) return base::Failf("parse node id {}: {}", base::Quote(node), id.error().Text());
    opcua::MonitoredItemCreateRequest r;
    r.item.node_id = *id;
    r.item.attribute_id = opcua::kAttributeValue;
    r.mode = opcua::MonitoringMode::kReporting;
    // Handles count up from 1; the same number is the key in items, which is how Dispatch finds
    // node and handler.
    r.client_handle = ++handle;
    // Zero or a negative number means unset: 1000 ms for sampling and, below, 10 for the queue.
    r.sampling_interval_ms = static_cast<double>(s.SamplingMS > 0 ? s.SamplingMS : 1000);
    r.queue_size = s.QueueSize > 0 ? s.QueueSize : 10;
    // When the item's queue on the server is full the oldest value gives way, so the latest one
    // still arrives.
    r.discard_oldest = true;
    requests.push_back(std::move(r));
    items.emplace(handle, ItemMeta{node, s.Handler});
  }
  auto results = sub->Monitor(ctx, requests, opcua::TimestampsToReturn::kBoth);
  if (!results) return base::FailWrap("monitor", results.error());
  // A rejected item costs only its own node; the others go on. Results stand in the order of the
  // requests, so index i names the node, and the second bound keeps a longer result list from
  // reading past the requests.
  for (size_t i = 0; i < results->size() && i < requests.size(); ++i) {
    if ((*results)[i].status.code != 0) {
      ec.log.Warn("opcua monitored item rejected",
                  {{"actor", ec.actorID},
                   {"node", opcua::FormatNodeId(requests[i].item.node_id)},
                   {"status", opcua::StatusName((*results)[i].status.code)}});
    }
  }

  while (true) {
    // Pop has three outcomes: no result when ctx ended, an empty entry when the queue closed,
    // otherwise a notification. The closed queue is returned as a failure so that RunLoop builds a
    // new client.
    auto next = queue->Pop(ctx);
    if (!next) return {};  // the context ended
    if (!*next) return base::Fail("notifyCh closed");
    const opcua::Notification& n = **next;
    if (n.kind == opcua::Notification::Kind::kError) {
      ec.log.Warn("opcua publish error", {{"actor", ec.actorID}, {"error", n.error ? n.error->Text() : std::string()}});
      continue;
    }
    Dispatch(ctx, ec, items, n);
  }
}

// Makes one attempt after another until ctx ends. The throttle lives outside the attempts, so it
// can recognise a failure that repeats, and the wait after each attempt keeps a server that
// refuses at once from being asked without pause.
void RunLoop(const base::Context& ctx, const std::shared_ptr<const EndpointContext>& ec) {
  const auto interval = ReconnectInterval(ec->spec);
  CloudFailureThrottle throttle;
  while (!ctx.Done()) {
    auto st = ConnectAndDrain(ctx, *ec, throttle);
    if (!st) {
      // A stop in the middle of a step comes back as an error too; it is no connection failure, so
      // it is neither logged nor reported.
      if (st.error().Is(base::ContextCanceled()) || ctx.Done()) return;
      ec->log.Warn("opcua connect failed; retrying", {{"actor", ec->actorID},
                                                      {"endpoint", ec->spec.Endpoint},
                                                      {"interval_ms", static_cast<int64_t>(interval.count())},
                                                      {"error", st.error()}});
      if (throttle.ShouldSend(st.error().Text(), std::chrono::steady_clock::now())) {
        connectors::EmitConnectionError(ec->deps.host, ec->appID, "opcua connect failed", "endpoint", ec->spec.Name,
                                        st.error().Text());
      }
    }
    if (ctx.WaitFor(interval)) return;
  }
}

// Turns the message into the event table and calls the handler it names. A message with another
// payload type is ignored, and a change without a value gets an empty HostValue.
void HandleNotification(const EndpointContext& ec, const actor::Message& m) {
  const auto* n = m.Payload.As<OPCUANotification>();
  if (!n) return;
  lua::HostMap event{{"nodeId", n->NodeID},
                     {"value", n->Value ? VariantToEventValue(*n->Value) : lua::HostValue()},
                     {"sourceTimestamp", OPCUATimeText(n->SourceTimestamp)},
                     {"serverTimestamp", OPCUATimeText(n->ServerTimestamp)},
                     {"status", static_cast<int64_t>(n->Status)},
                     {"endpoint", ec.spec.Name}};
  connectors::InvokeWithEvent(ec.deps.host, ec.appID, n->Handler, event, ec.log, "opcua handler failed",
                              {{"endpoint", ec.spec.Name}, {"node", n->NodeID}});
}

}  // namespace

// With the default of ten minutes, "A" at minute 0 is sent, "A" at minute 5 is held back and "A"
// at minute 10 is sent again, as a held failure does not move the stored time. "B" at minute 5
// would go out at once and replace "A", so an "A" after it would count as new.
bool CloudFailureThrottle::ShouldSend(const std::string& text, std::chrono::steady_clock::time_point now) {
  if (last_ && last_->first == text && now - last_->second < every_) return false;
  last_ = {text, now};
  return true;
}

std::string OPCUAActorID(const std::string& appID, const std::string& endpoint) {
  return connectors::ConnectionActorID("opcua", appID, endpoint);
}

base::Status StartOPCUAEndpoint(actor::Runtime& rt, OPCUAEndpointDeps deps, const std::string& appID,
                                base::Logger logger, const OPCUAEndpointSpec& spec) {
  if (spec.Name.empty()) return base::Fail("startOPCUAEndpoint: name is required");
  // Both closures below hold this context, so it lives as long as either of them. It takes a copy
  // of logger, which is why logger can still be moved in the last line.
  auto ec = std::make_shared<const EndpointContext>(
      EndpointContext{&rt, std::move(deps), appID, OPCUAActorID(appID, spec.Name), logger, spec});
  connectors::ConnectionActorSpec a;
  a.actorID = ec->actorID;
  a.createWhat = "opcua endpoint";
  a.startedMsg = "opcua endpoint actor started";
  a.stoppedMsg = "opcua endpoint actor stopped";
  a.lateLoopMsg = "opcua connect task did not exit in time";
  a.startedAttrs = {{"endpoint", spec.Endpoint}, {"subs", spec.Subscriptions.size()}};
  a.loop = [ec](const base::Context& ctx) { RunLoop(ctx, ec); };
  a.handle = [ec](const actor::Message& m) { HandleNotification(*ec, m); };
  return connectors::StartConnectionActor(rt, std::move(a), std::move(logger));
}

base::Status StopOPCUAEndpoint(actor::Runtime& rt, const std::string& appID, const std::string& endpoint) {
  return connectors::StopConnectionActor(rt, OPCUAActorID(appID, endpoint));
}

}  // namespace opcuaconn
