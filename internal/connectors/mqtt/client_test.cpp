// The client against a real mosquitto on 127.0.0.1: routing, publishing,
// the first connection retried, subscriptions back after a broker restart,
// and a TLS listener that requires our client certificate.
#include "internal/connectors/mqtt/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "tests/mqtt/mosquitto_peer.h"
#include "tests/mqtt/ws_bridge.h"
#include "tests/support/free_port.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// What the callbacks saw, for the test to wait on.
struct Seen {
  // Guards the fields below, which Paho's threads fill while the test thread waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;  // "route topic payload"
  int ups = 0;
  std::vector<std::string> connectErrors;

  // Returns false if pred does not hold within d. pred runs with mu held, so it may read the
  // fields freely but must not call Add.
  template <class P>
  bool WaitFor(P pred, std::chrono::milliseconds d = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return pred(*this); });
  }
  // Runs f under the lock and then wakes the waiter, which checks its condition again after each
  // recorded event.
  void Add(std::function<void(Seen&)> f) {
    std::lock_guard lock(mu);
    f(*this);
    cv.notify_all();
  }
};

// The callbacks keep a reference to seen, so it must outlive the client; the tests declare it
// first. The two filters overlap on purpose: "a/b" matches both.
ClientConfig Config(const std::string& uri, Seen& seen) {
  ClientConfig c;
  c.ServerURI = uri;
  c.ClientID = "client-test";
  // Short, so that repeated attempts fit well inside the 5 s waits.
  c.RetryEvery = 200ms;
  c.Subscriptions = {{"a/#", 1}, {"a/+", 1}};
  for (std::string name : {"a/#", "a/+"}) {
    // name is captured by value because the loop variable is gone when the route runs.
    c.Routes.emplace_back(name, [&seen, name](const Received& r) {
      seen.Add([&](Seen& s) { s.got.push_back(name + " " + r.Topic + " " + r.Payload); });
    });
  }
  c.DefaultRoute = [&seen](const Received& r) { seen.Add([&](Seen& s) { s.got.push_back("default " + r.Topic); }); };
  c.OnUp = [&seen] { seen.Add([](Seen& s) { ++s.ups; }); };
  c.OnConnectError = [&seen](const std::string& e) { seen.Add([&](Seen& s) { s.connectErrors.push_back(e); }); };
  return c;
}

// Reads got without locking, so it is called from WaitFor predicates, where mu is held.
size_t Count(const Seen& s, const std::string& line) { return std::count(s.got.begin(), s.got.end(), line); }

TEST(MQTTClient, FirstConnectionRetriedRoutesEveryMatchAndResubscribesAfterARestart) {
  const int port = testsupport::FreeTCPPort();
  Seen seen;
  auto client = Client::Create(Config("tcp://127.0.0.1:" + std::to_string(port), seen));
  ASSERT_TRUE(client.has_value());
  // Nothing listens yet: publishing fails at once, attempts are reported.
  EXPECT_EQ((*client)->Publish(base::Context::Background(), "a/x", "p", 1, false).error().Text(), kNotConnected);
  // A second error shows that the client goes on by itself after the first failed attempt.
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.connectErrors.size() >= 2; }));

  // A broker on that port is found by the next attempt.
  testsupport::MosquittoBroker broker(false, port);
  ASSERT_TRUE(broker.ready());
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.ups == 1; }));
  std::this_thread::sleep_for(200ms);  // the subscription's answer
  ASSERT_TRUE(broker.Publish("a/b", "one"));
  // The broker has no subscription for "b" from this client, so it does not send the message and
  // the default route stays unused.
  ASSERT_TRUE(broker.Publish("b", "two"));  // matches no filter
  ASSERT_TRUE(seen.WaitFor([](Seen& s) {
    return Count(s, "a/# a/b one") == 1 && Count(s, "a/+ a/b one") == 1 && Count(s, "default b") == 0;
  })) << ::testing::PrintToString(seen.got);

  auto sub = broker.Subscribe("out/#", 2);
  // The messages below are not retained, so the subscriber must be in place before they are
  // published.
  std::this_thread::sleep_for(300ms);
  // Success at QoS 1 and 2 means the broker acknowledged the message, not just that it was queued.
  EXPECT_TRUE((*client)->Publish(base::Context::Background(), "out/q1", "hello", 1, false).has_value());
  EXPECT_TRUE((*client)->Publish(base::Context::Background(), "out/empty", "", 2, false).has_value());
  auto r = sub->Wait(10s);
  EXPECT_EQ(r.out, "out/q1 hello\nout/empty (null)\n");  // mosquitto_sub prints an empty payload so

  const size_t errorsBefore = seen.connectErrors.size();
  broker.Stop();
  // The attempt made right after the loss fails. AttemptFailed sets Idle before reporting, so the
  // next Publish is sure to find no connection.
  ASSERT_TRUE(seen.WaitFor([&](Seen& s) { return s.connectErrors.size() > errorsBefore; }));
  EXPECT_EQ((*client)->Publish(base::Context::Background(), "a/x", "p", 1, false).error().Text(), kNotConnected);
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.ups == 2; }));
  std::this_thread::sleep_for(200ms);
  // The client connects with a clean start, so this message arrives only if the subscriptions were
  // sent again.
  ASSERT_TRUE(broker.Publish("a/c", "again"));
  EXPECT_TRUE(seen.WaitFor([](Seen& s) { return Count(s, "a/# a/c again") == 1; }));
  EXPECT_TRUE((*client)->Close(base::Context::Background()).has_value());
  // Close leaves state as it was; the removed handle is what makes this fail as not connected.
  EXPECT_EQ((*client)->Publish(base::Context::Background(), "a/x", "p", 1, false).error().Text(), kNotConnected);
}

TEST(MQTTClient, TLSListenerRequiringTheClientCertificate) {
  testsupport::MosquittoBroker broker(true);
  ASSERT_TRUE(broker.ready());
  const std::string dir = testsupport::MakeTempDir("mqtt_tls_");
  fakeplatform::WriteFile(dir + "/ca.pem", broker.caPEM());
  fakeplatform::WriteFile(dir + "/c.pem", broker.client().cert_pem);
  fakeplatform::WriteFile(dir + "/c.key", broker.client().key_pem);

  Seen withCert;
  auto cfg = Config(broker.tlsURL(), withCert);
  // Verification stays on, so the broker's certificate is checked against its own CA file.
  cfg.TLS = TLSFiles{dir + "/ca.pem", dir + "/c.pem", dir + "/c.key", false};
  auto good = Client::Create(cfg);
  ASSERT_TRUE(good.has_value());
  ASSERT_TRUE(withCert.WaitFor([](Seen& s) { return s.ups == 1; })) << ::testing::PrintToString(withCert.connectErrors);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(broker.Publish("a/t", "secure"));
  EXPECT_TRUE(withCert.WaitFor([](Seen& s) { return Count(s, "a/# a/t secure") == 1; }));

  // Without a certificate the broker refuses the handshake.
  Seen noCert;
  auto bare = Config(broker.tlsURL(), noCert);
  bare.TLS = TLSFiles{dir + "/ca.pem", "", "", false};
  auto refused = Client::Create(bare);
  // Create does no network work, so it succeeds even here; the refusal shows up later through
  // OnConnectError.
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(noCert.WaitFor([](Seen& s) { return !s.connectErrors.empty(); }));
  EXPECT_EQ(noCert.ups, 0);
  (*refused)->Close(base::Context::Background());
  (*good)->Close(base::Context::Background());
  // Removed after both clients are closed, because a retry could still read the files.
  std::filesystem::remove_all(dir);
}

TEST(MQTTClient, WebSocketBrokersOverWsAndWssDeliverAndPublish) {
  testsupport::MosquittoBroker broker;
  ASSERT_TRUE(broker.ready());
  // Both bridges lead to the same plain TCP broker, so one publish there must reach both clients.
  testsupport::WebSocketBridge ws(broker.port(), false);
  testsupport::WebSocketBridge wss(broker.port(), true);
  ASSERT_TRUE(ws.ready() && wss.ready());
  const std::string dir = testsupport::MakeTempDir("mqtt_wss_");
  fakeplatform::WriteFile(dir + "/ca.pem", wss.caPEM());

  Seen overWs, overWss;
  auto wsCfg = Config(ws.url(), overWs);
  // The two clients need different ids: a broker drops an existing connection when another client
  // connects with the same id.
  wsCfg.ClientID = "ws-client";
  auto wssCfg = Config(wss.url(), overWss);
  wssCfg.ClientID = "wss-client";
  // The CA is the wss bridge's own, and no client certificate is given.
  wssCfg.TLS = TLSFiles{dir + "/ca.pem", "", "", false};
  auto a = Client::Create(wsCfg);
  auto b = Client::Create(wssCfg);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(overWs.WaitFor([](Seen& s) { return s.ups == 1; })) << ::testing::PrintToString(overWs.connectErrors);
  ASSERT_TRUE(overWss.WaitFor([](Seen& s) { return s.ups == 1; })) << ::testing::PrintToString(overWss.connectErrors);
  std::this_thread::sleep_for(300ms);  // the subscriptions' answers
  ASSERT_TRUE(broker.Publish("a/w", "through the bridge"));
  EXPECT_TRUE(overWs.WaitFor([](Seen& s) { return Count(s, "a/# a/w through the bridge") == 1; }))
      << ::testing::PrintToString(overWs.got) << ::testing::PrintToString(overWs.connectErrors);
  EXPECT_TRUE(overWss.WaitFor([](Seen& s) { return Count(s, "a/# a/w through the bridge") == 1; }))
      << ::testing::PrintToString(overWss.got) << ::testing::PrintToString(overWss.connectErrors);

  auto sub = broker.Subscribe("out/#", 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE((*a)->Publish(base::Context::Background(), "out/ws", "one", 1, false).has_value());
  EXPECT_TRUE((*b)->Publish(base::Context::Background(), "out/wss", "two", 2, false).has_value());
  auto r = sub->Wait(10s);
  // The lines come from two publishers, between which MQTT promises no order, so each is looked
  // for separately.
  EXPECT_NE(r.out.find("out/ws one\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("out/wss two\n"), std::string::npos) << r.out;
  (*a)->Close(base::Context::Background());
  (*b)->Close(base::Context::Background());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mqtt
