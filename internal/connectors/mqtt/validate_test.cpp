/*
 * Pins the exact error texts of the broker checks, the translation of URLs, the defaults of the
 * client settings and the topic wildcard rules. Three of the tests walk a table and label each
 * check, so that a failing row can be found. The broker cases start from one valid spec and spoil
 * a single thing in it, so the fault under test is the first one met.
 */
#include "internal/connectors/mqtt/validate.h"

#include <gtest/gtest.h>

#include "internal/connectors/mqtt/broker.h"
#include "internal/connectors/mqtt/client.h"

namespace mqtt {
namespace {

using connectors::MQTTBrokerSpec;

// Must pass every check when the handler set holds "onA"; the tests below build on that. Its name
// "line" turns up again in the expected messages and in the derived client id.
MQTTBrokerSpec Good() {
  MQTTBrokerSpec b;
  b.Name = "line";
  b.URL = "tcp://127.0.0.1:1883";
  b.Subscriptions = connectors::StringMap{{"a/#", "onA"}};
  return b;
}

TEST(ValidateMQTTBrokers, EveryRuleHasItsMessage) {
  struct Case {
    std::function<void(MQTTBrokerSpec&)> change;
    std::string want;  // empty: valid
  };
  // The valid rows cover an upper-case scheme, tls, and wss with a path. The rows that add a
  // subscription keep the good "a/#" entry, so the bad one has to be found beside it.
  const std::vector<Case> cases = {
      {[](auto&) {}, ""},
      {[](auto& b) { b.URL = "MQTTS://h"; }, ""},
      {[](auto& b) { b.URL = "tls://h:8883"; }, ""},
      {[](auto& b) { b.URL = "wss://h/mqtt"; }, ""},
      {[](auto& b) { b.Name = ""; }, "mqtt broker: name is required"},
      {[](auto& b) { b.URL = ""; }, "mqtt broker \"line\": url is required"},
      {[](auto& b) { b.URL = "ftp://h"; }, "mqtt broker \"line\": unsupported url scheme \"ftp\" (want tcp/ssl/ws/wss/mqtt/mqtts)"},
      {[](auto& b) { b.URL = "tcp:///x"; }, "mqtt broker \"line\": url is missing host"},
      {[](auto& b) { b.Username = "u"; }, "mqtt broker \"line\": username and password must both be set or both empty"},
      {[](auto& b) { b.QoS = 3; }, "mqtt broker \"line\": qos must be 0, 1, or 2 (got 3)"},
      {[](auto& b) { b.Subscriptions.reset(); }, "mqtt broker \"line\": subscriptions must have at least one entry"},
      {[](auto& b) { (*b.Subscriptions)[""] = "onA"; }, "mqtt broker \"line\": empty topic in subscriptions"},
      {[](auto& b) { (*b.Subscriptions)["x"] = ""; }, "mqtt broker \"line\": subscription \"x\" has empty handler"},
      {[](auto& b) { (*b.Subscriptions)["x"] = "nope"; },
       "mqtt broker \"line\": subscription \"x\" references unknown handler \"nope\""},
      {[](auto& b) { b.TLS = connectors::MQTTTLSSpec{"", "cert", "", false}; },
       "mqtt broker \"line\": tls clientCertPem and clientKeyPem must both be set or both empty"},
      {[](auto& b) { b.Will = connectors::MQTTWillSpec{}; }, "mqtt broker \"line\": will.topic is required when will is present"},
      {[](auto& b) { b.Will = connectors::MQTTWillSpec{"t", "", 5, false}; },
       "mqtt broker \"line\": will.qos must be 0, 1, or 2 (got 5)"},
  };
  for (const auto& c : cases) {
    // A fresh spec for each row keeps one row's change out of the next.
    auto b = Good();
    c.change(b);
    auto st = ValidateMQTTBrokers({b}, {"onA"});
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << b.URL << ": " << st.error().Text();
    } else {
      // ASSERT rather than EXPECT: the next line reads the error, which exists only if the check
      // failed.
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
  auto second = Good();
  second.QoS = 9;
  // Two equal brokers without a fault of their own leave only the name clash to report.
  EXPECT_EQ(ValidateMQTTBrokers({Good(), Good()}, {"onA"}).error().Text(), "mqtt broker name \"line\" is duplicated");
  // The second broker's own fault comes before the duplicate name.
  EXPECT_EQ(ValidateMQTTBrokers({Good(), second}, {"onA"}).error().Text(),
            "mqtt broker \"line\": qos must be 0, 1, or 2 (got 9)");
}

TEST(ParseMQTTURL, SchemesMapToTheClientsWithDefaultPorts) {
  // Each pair is the input and the client URI wanted from it: a given port is kept, a missing one
  // filled in, and the ws and wss rows keep path and query.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tcp://h", "tcp://h:1883"},        {"mqtt://h:1999", "tcp://h:1999"}, {"MQTTS://h", "ssl://h:8883"},
      {"tls://h:1", "ssl://h:1"},         {"ssl://h", "ssl://h:8883"},       {"ws://h/mqtt", "ws://h:80/mqtt"},
      {"wss://h:9/p?x=1", "wss://h:9/p?x=1"}, {"tcp://[::1]:5", "tcp://[::1]:5"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseMQTTURL(in);
    ASSERT_TRUE(u.has_value()) << in;
    EXPECT_EQ(u->ClientURI(), want) << in;
  }
  EXPECT_EQ(RedactURL("tcp://u:secret@h:1"), "tcp://u:xxxxx@h:1");
  EXPECT_EQ(RedactURL("tcp://h:1"), "tcp://h:1");
}

TEST(ClientSettings, DefaultsOfTheSpec) {
  // Good() leaves client id, keepalive and qos unset, so the id is built from "plant-a" and "line"
  // and the other two values are the defaults.
  auto b = Good();
  auto c = ClientSettings("plant-a", b);
  EXPECT_EQ(c.ClientID, "trellan-bundle-plant-a-line");
  EXPECT_EQ(c.KeepAlive, 30);
  EXPECT_EQ(SubscriptionQoS(b), 1);
  b.ClientID = "mine";
  b.KeepaliveSeconds = 70000;  // held at the protocol's maximum
  b.QoS = 2;
  c = ClientSettings("plant-a", b);
  EXPECT_EQ(c.ClientID, "mine");
  // 65535 is the most that MQTT's two-byte keep alive field can hold.
  EXPECT_EQ(c.KeepAlive, 65535);
  EXPECT_EQ(SubscriptionQoS(b), 2);
}

TEST(TopicMatches, WildcardRules) {
  // Rows are filter, topic and expected answer. "+" takes exactly one level, even an empty one, so
  // "a/+/c" matches "a//c"; "a/#" also matches its parent "a". A filter that begins with a
  // wildcard does not match a topic beginning with "$", while "$SYS/#" spells that level out and
  // does.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"a/b", "a/b", true},   {"a/b", "a/c", false},  {"a/+", "a/b", true},     {"a/+", "a/b/c", false},
      {"a/+", "a", false},    {"a/#", "a", true},     {"a/#", "a/b/c", true},   {"#", "a/b", true},
      {"+/b", "a/b", true},   {"+", "", true},        {"a/+/c", "a//c", true},  {"#", "$SYS/x", false},
      {"+/x", "$SYS/x", false}, {"$SYS/#", "$SYS/x", true}, {"a/b", "a/b/", false}, {"a/+", "a/", true},
  };
  for (const auto& [f, t, want] : cases) EXPECT_EQ(TopicMatches(f, t), want) << f << " " << t;
}

}  // namespace
}  // namespace mqtt
