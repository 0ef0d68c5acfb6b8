// One MQTT broker of an edge app as an actor: its start hook makes the
// client (which connects in the background), registers it at once for the
// app's scripts and routes every received message, copied, to the actor's
// mailbox; the actor runs the filter's handler with {topic, payload, qos,
// retained, broker}. The stop hook unregisters, disconnects within 2 s and
// removes the TLS files it wrote.
//
// Thread rules: StartMQTTBroker and StopMQTTBroker run on the supervisor's
// task; routes run on the client's threads and only send to the mailbox.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "dunmarrow/src/actor/runtime.h"
#include "internal/connectors/common/delivery.h"
#include "internal/connectors/common/registry.h"
#include "internal/connectors/common/specs.h"
#include "internal/connectors/mqtt/client.h"

namespace mqtt {

using MQTTClientRegistry = connectors::ClientRegistry<std::shared_ptr<Client>>;

// "edgeApp.mqtt.<app id>.<broker>".
std::string MQTTActorID(const std::string& appID, const std::string& broker);

// The client settings of a broker without its TLS files and routes: client
// id "trellan-bundle-<app>-<broker>" when empty, keep-alive 30 s when 0 and
// at most 65535, will and credentials.
ClientConfig ClientSettings(const std::string& appID, const connectors::MQTTBrokerSpec& spec);
// The subscription QoS: 1 when the spec says 0.
int SubscriptionQoS(const connectors::MQTTBrokerSpec& spec);

// The message from a route to the broker's actor.
struct MQTTMessage {
  std::string Topic;
  std::string Payload;
  int QoS = 0;
  bool Retained = false;
  std::string Handler;
};

struct MQTTBrokerDeps {
  connectors::ConnectionHost host;
  std::shared_ptr<MQTTClientRegistry> registry;  // may be null
  std::chrono::milliseconds retryEvery{10000};
};

// "mqtt broker %q: invalid url: %w", "mqtt broker %q: tls: %w",
// "create mqtt broker %q: %w".
base::Status StartMQTTBroker(dunmarrow::actor::Runtime& rt, MQTTBrokerDeps deps, const std::string& appID,
                             base::Logger logger, const connectors::MQTTBrokerSpec& spec);
base::Status StopMQTTBroker(dunmarrow::actor::Runtime& rt, const std::string& appID, const std::string& broker);

}  // namespace mqtt
