// The checks compileBundle makes of an app's MQTT brokers, and the broker
// URL as the client is given it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/connectors/common/specs.h"

namespace mqtt {

// Brokers in order, each completely, then its name against the earlier
// ones; the first failure, e.g. "mqtt broker %q: url is required".
base::Status ValidateMQTTBrokers(const std::vector<connectors::MQTTBrokerSpec>& brokers,
                                 const std::set<std::string>& handlers);

// A broker URL taken apart: the scheme lower-cased as given.
struct BrokerURL {
  std::string Scheme;
  std::string Host;
  std::string Port;  // empty when the URL has none
  std::string Path;  // the WebSocket path, with its query
  // The URL as the client takes it: mqtt becomes tcp, tls and mqtts become
  // ssl; the scheme's default port is filled in.
  std::string ClientURI() const;
  bool Secure() const { return Scheme == "ssl" || Scheme == "tls" || Scheme == "mqtts" || Scheme == "wss"; }
};

// "invalid url: %w", "unsupported url scheme %q (want
// tcp/ssl/ws/wss/mqtt/mqtts)", "url is missing host".
base::Result<BrokerURL> ParseMQTTURL(const std::string& url);

// The URL with any password inside it replaced by "xxxxx", for log lines.
std::string RedactURL(const std::string& url);

}  // namespace mqtt
