/*
 * Refuses an app's broker list at its first fault and takes broker URLs apart. Each broker is
 * checked field by field, its URL by the same parser that yields the BrokerURL, so a URL accepted
 * here also parses later; then its name is compared with the earlier ones. ClientURI turns the
 * parsed parts back into one string in the client's form.
 */
#include "internal/connectors/mqtt/validate.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"

namespace mqtt {

namespace {

using base::Quote;
using connectors::MQTTBrokerSpec;

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a
// non-ASCII byte can be.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

base::Status CheckBroker(const MQTTBrokerSpec& b, const std::set<std::string>& handlers) {
  if (b.Name.empty()) return base::Fail("mqtt broker: name is required");
  // The later messages name the broker by q, which is why the name is checked first.
  const std::string q = Quote(b.Name);
  if (b.URL.empty()) return base::Failf("mqtt broker {}: url is required", q);
  if (auto u = ParseMQTTURL(b.URL); !u) return base::FailWrap("mqtt broker " + q, u.error());
  // True when just one of the two is empty: username "u" without a password gives false != true
  // and fails.
  if (b.Username.empty() != b.Password.empty()) {
    return base::Failf("mqtt broker {}: username and password must both be set or both empty", q);
  }
  if (b.QoS < 0 || b.QoS > 2) return base::Failf("mqtt broker {}: qos must be 0, 1, or 2 (got {})", q, b.QoS);
  if (!b.Subscriptions || b.Subscriptions->empty()) {
    return base::Failf("mqtt broker {}: subscriptions must have at least one entry", q);
  }
  for (const auto& [filter, handler] : *b.Subscriptions) {
    if (filter.empty()) return base::Failf("mqtt broker {}: empty topic in subscriptions", q);
    if (handler.empty()) return base::Failf("mqtt broker {}: subscription {} has empty handler", q, Quote(filter));
    if (!handlers.contains(handler)) {
      return base::Failf("mqtt broker {}: subscription {} references unknown handler {}", q, Quote(filter),
                         Quote(handler));
    }
  }
  if (b.TLS && b.TLS->ClientCertPEM.empty() != b.TLS->ClientKeyPEM.empty()) {
    return base::Failf("mqtt broker {}: tls clientCertPem and clientKeyPem must both be set or both empty", q);
  }
  if (b.Will) {
    if (b.Will->Topic.empty()) return base::Failf("mqtt broker {}: will.topic is required when will is present", q);
    if (b.Will->QoS < 0 || b.Will->QoS > 2) {
      return base::Failf("mqtt broker {}: will.qos must be 0, 1, or 2 (got {})", q, b.Will->QoS);
    }
  }
  return {};
}

}  // namespace

base::Status ValidateMQTTBrokers(const std::vector<MQTTBrokerSpec>& brokers, const std::set<std::string>& handlers) {
  for (size_t i = 0; i < brokers.size(); ++i) {
    if (auto st = CheckBroker(brokers[i], handlers); !st) return st;
    // Only earlier brokers are compared: for the names a, b, a the clash is found at i = 2, j = 0.
    for (size_t j = 0; j < i; ++j) {
      if (brokers[j].Name == brokers[i].Name) {
        return base::Failf("mqtt broker name {} is duplicated", Quote(brokers[i].Name));
      }
    }
  }
  return {};
}

base::Result<BrokerURL> ParseMQTTURL(const std::string& url) {
  // A reference without a scheme, such as "//h", parses too; its empty scheme then fails the
  // lookup below.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return base::Failf("invalid url: {}", parsed.error().message());
  BrokerURL out;
  const std::string scheme(parsed->scheme());
  out.Scheme = Lower(scheme);
  static const std::set<std::string, std::less<>> kSchemes = {"tcp", "ssl", "tls", "ws", "wss", "mqtt", "mqtts"};
  if (!kSchemes.contains(out.Scheme)) {
    return base::Failf("unsupported url scheme {} (want tcp/ssl/ws/wss/mqtt/mqtts)", Quote(scheme));
  }
  // The encoded host keeps the brackets of an IPv6 literal, so ClientURI can append the port
  // directly: "[::1]" and "5" give "[::1]:5".
  out.Host = std::string(parsed->encoded_host());
  if (out.Host.empty()) return base::Fail("url is missing host");
  out.Port = std::string(parsed->port());
  out.Path = std::string(parsed->encoded_path());
  if (parsed->has_query()) out.Path += "?" + std::string(parsed->encoded_query());
  return out;
}

std::string BrokerURL::ClientURI() const {
  // The names are folded first, so the port choice has four left to tell apart: "mqtts" without a
  // port becomes ssl and gets 8883.
  std::string scheme = Scheme;
  if (scheme == "mqtt") scheme = "tcp";
  if (scheme == "tls" || scheme == "mqtts") scheme = "ssl";
  std::string port = Port;
  if (port.empty()) port = scheme == "tcp" ? "1883" : scheme == "ssl" ? "8883" : scheme == "ws" ? "80" : "443";
  std::string uri = scheme + "://" + Host + ":" + port;
  if (scheme == "ws" || scheme == "wss") uri += Path;
  return uri;
}

std::string RedactURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return url;
  // The parse result is a read-only view of the argument; the edit needs this owning copy.
  boost::urls::url u(*parsed);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

}  // namespace mqtt
