// trellan.mqtt.publish for the scripts of one app: it reaches only that
// app's brokers, through the MQTT client registry, and answers true or
// false and a message (the end of the run's context raises instead).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/connectors/mqtt/broker.h"
#include "lua/embed/adapters.h"

namespace mqtt {

// registry may be null: the function then fails softly with "mqtt registry
// not configured".
std::vector<lua::Binding> MQTTBindings(std::shared_ptr<MQTTClientRegistry> registry, std::string appID);

}  // namespace mqtt
