// Commands, acknowledgements and deliveries of the runtime's two broker
// actors: publish/subscribe by dotted topic and cron schedules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dunmarrow/src/actor/payload.h"
#include "dunmarrow/src/actor/pid.h"

namespace dunmarrow::actor {

inline constexpr const char* kDefaultPubSubBroker = "__native_pubsub_broker";
inline constexpr const char* kDefaultCronBroker = "__native_cron_timer";
// Both brokers' mailboxes hold this many commands.
inline constexpr int64_t kBrokerMailboxCapacity = 65536;

// --- publish/subscribe -----------------------------------------------------

struct BrokerSubscribeCommand {
  PID Subscriber;
  std::string Pattern;
};
struct BrokerUnsubscribeCommand {
  PID Subscriber;
  std::string Pattern;
};
struct BrokerPublishCommand {
  std::string Topic;
  actor::Payload Payload;
  std::string PublisherActorID;
};
// Sent by BrokerPublishRemote; handled exactly as a publish.
struct BrokerRemotePublishCommand {
  std::string Topic;
  actor::Payload Payload;
  std::string PublisherActorID;
};

struct BrokerCommandAck {
  std::string Operation;  // "subscribe", "unsubscribe", "publish"
  std::string Result;     // "subscribe_success", "invalid_pattern", ...
  std::string TopicPattern;
  int64_t MatchedCount = 0;
  std::string ReasonCode;
};

// What a subscriber receives.
struct BrokerPublishedMessage {
  std::string Topic;
  actor::Payload Payload;
  std::string PublisherActorID;
  Time PublishedAt;
};

// Published by PublishMembershipEvent on "cluster.membership".
struct ClusterMemberInfo {
  std::string ID;
  std::string Addr;
  std::vector<std::pair<std::string, std::string>> Tags;
};
struct ClusterMembershipEvent {
  std::string Type;
  ClusterMemberInfo Member;
};

// --- cron --------------------------------------------------------------------

struct CronRef {
  std::string ID;        // "cron-<cron id>-<n>"
  std::string Schedule;  // as the subscriber wrote it
  std::string ActorID;
  friend bool operator==(const CronRef&, const CronRef&) = default;
};

struct CronSubscribeCommand {
  PID Subscriber;
  std::string Schedule;
  actor::Payload Payload;
  std::string Tag;
};
struct CronUnsubscribeCommand {
  PID Subscriber;
  std::string RefID;
};
struct CronUnsubscribeAllCommand {
  PID Subscriber;
};
struct CronListCommand {
  PID Subscriber;
};

struct CronCommandAck {
  std::string Operation;  // "subscribe", "unsubscribe", "unsubscribe_all", "list"
  std::string Result;     // "subscribe_success", "invalid_schedule", ...
  CronRef Ref;
  std::vector<CronRef> Refs;
  std::string ReasonCode;
};

// What a subscriber receives at every activation. FiredAt is the scheduled
// activation instant (not the time of delivery).
struct CronTickMessage {
  CronRef Ref;
  actor::Payload Payload;
  Time FiredAt;
  std::string Tag;
};

// A cron broker's actor state: its subscriptions, from which a broker built
// with CronHandler can take them over.
struct CronHandoffEntry {
  std::string RefID;
  std::string ActorID;
  std::string Schedule;
  std::string Tag;
  actor::Payload Payload;
};
struct CronHandoffState {
  std::vector<CronHandoffEntry> Entries;
};

}  // namespace dunmarrow::actor
