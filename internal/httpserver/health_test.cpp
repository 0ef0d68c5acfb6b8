/*
 * Checks the health endpoints by calling HealthHandler's methods directly, with no server or
 * socket. FakeLink plays the link and is switched by the tests, while a no-op outbox or a
 * TempOutbox supplies the counts. Whole bodies are compared where every value is predictable, and
 * fragments where one depends on time or on a generated id.
 */
#include "internal/httpserver/health.h"

#include <gtest/gtest.h>

#include "internal/httpserver/test_outbox.h"
#include "internal/outbox/noop_outbox.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;

// One object offers all three interfaces, as ManagerLinkState does. The handler finds the uptime
// through a dynamic_cast from ConnectivityChecker, so both must be bases of the same object.
struct FakeLink final : ConnectivityChecker, ConnectionUptimeProvider, TransportStateProvider {
  bool up = false;
  std::optional<std::chrono::steady_clock::duration> uptime;
  bool Connected() const override { return up; }
  std::optional<std::chrono::steady_clock::duration> ConnectionUptime() const override { return uptime; }
  std::string ActiveTransport() const override { return up ? "edge-ws" : "none"; }
  bool PrimaryConnected() const override { return up; }
};

// Requests count as local unless a test says otherwise; from_loopback decides whether OutboxStatus
// shows a payload.
Request get(std::string query = "", bool loopback = true) {
  Request r;
  r.method = "GET";
  r.raw_query = std::move(query);
  r.from_loopback = loopback;
  return r;
}

TEST(Health, FollowsTheLink) {
  auto link = std::make_shared<FakeLink>();
  HealthHandler h(link, outbox::NewNoopOutbox(), "2.2.0", base::Logger());
  // Without this call the document would have no transport object, as the next test checks.
  h.SetTransportState(link);

  Response down = h.Health(get());
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.Header("Content-Type").value_or(""), "application/json");
  // The exact text fixes the key order, the absence of the connection's uptime while the link is
  // down, and the line feed that JSON adds. The uptime of 0 holds as long as the handler is less
  // than a second old.
  EXPECT_EQ(down.body,
            "{\"status\":\"disconnected\",\"version\":\"2.2.0\",\"uptimeSeconds\":0,"
            "\"connection\":{\"connected\":false,\"state\":\"disconnected\","
            "\"transport\":{\"primaryConnected\":false,\"activeTransport\":\"none\"}},"
            "\"outbox\":{\"enabled\":false,\"pendingCount\":0,\"deadLetterCount\":0}}\n");
  EXPECT_EQ(h.Readyz(get()).status, 503);
  EXPECT_EQ(h.Readyz(get()).body, "not connected");
  EXPECT_EQ(h.Livez(get()).status, 200);
  EXPECT_EQ(h.Livez(get()).body, "ok");

  // The handler keeps no copy of the link's state, so changing the fake is enough for the next
  // call to see it.
  link->up = true;
  // 90700 ms is 90.7 s, and the cast to seconds drops the fraction: the document must say 90, not
  // 91.
  link->uptime = 90700ms;
  Response up = h.Health(get());
  EXPECT_EQ(up.status, 200);
  EXPECT_NE(up.body.find("\"status\":\"ok\""), std::string::npos) << up.body;
  EXPECT_NE(up.body.find("\"connected\":true,\"state\":\"connected\",\"uptimeSeconds\":90,"), std::string::npos)
      << up.body;
  EXPECT_NE(up.body.find("\"activeTransport\":\"edge-ws\""), std::string::npos) << up.body;
  EXPECT_EQ(h.Readyz(get()).body, "ok");
}

TEST(Health, WithoutCheckerOrUptime) {
  // Lacks ConnectionUptimeProvider, so the handler's dynamic_cast gives null: connected, but with
  // no uptime to report.
  struct OnlyConnected final : ConnectivityChecker {
    bool Connected() const override { return true; }
  };
  HealthHandler h(std::make_shared<OnlyConnected>(), outbox::NewNoopOutbox(), "2.2.0", base::Logger());
  auto [snap, err] = h.Snapshot(base::Context::Background());
  // Despite its name, err holding a value means that the outbox was read without an error.
  EXPECT_TRUE(err.has_value());
  EXPECT_TRUE(snap.Connection.Connected);
  EXPECT_FALSE(snap.Connection.UptimeSeconds.has_value());
  EXPECT_FALSE(snap.Connection.Transport.has_value());

  // A null checker counts as not connected, so the answer is 503 and nothing is dereferenced.
  HealthHandler none(nullptr, outbox::NewNoopOutbox(), "2.2.0", base::Logger());
  EXPECT_EQ(none.Health(get()).status, 503);
}

TEST(Health, OutboxEndpoint) {
  TempOutbox ob;
  auto link = std::make_shared<FakeLink>();
  HealthHandler h(link, ob.get(), "2.2.0", base::Logger());
  h.SetOutboxEnabled(true);
  ASSERT_TRUE(ob.get()->Enqueue(base::Context::Background(), "trellan/proxy", "secret-bytes"));
  // Dequeuing is how the test learns the record's id. The record still counts as pending
  // afterwards, as the checks below expect.
  auto batch = ob.get()->DequeueBatch(base::Context::Background(), 1);
  ASSERT_TRUE(batch && batch->size() == 1);
  const std::string id = (*batch)[0].ID;

  Response counts = h.OutboxStatus(get());
  EXPECT_EQ(counts.status, 200);
  EXPECT_NE(counts.body.find("\"pending\":1"), std::string::npos) << counts.body;
  EXPECT_NE(counts.body.find("\"capacity\":100"), std::string::npos) << counts.body;
  EXPECT_EQ(counts.body.back(), '\n');

  Response local = h.OutboxStatus(get("messageId=" + id));
  EXPECT_EQ(local.status, 200);
  EXPECT_NE(local.body.find("\"Payload\":\"c2VjcmV0LWJ5dGVz\""), std::string::npos) << local.body;
  // The same record asked for from another machine: the answer is still 200 with fields such as
  // Topic, but the payload must be gone. The check looks for the key, so even an empty Payload
  // member would fail it.
  Response remote = h.OutboxStatus(get("messageId=" + id, false));
  EXPECT_EQ(remote.status, 200);
  EXPECT_EQ(remote.body.find("Payload"), std::string::npos) << remote.body;
  EXPECT_NE(remote.body.find("\"Topic\":\"trellan/proxy\""), std::string::npos) << remote.body;

  Response missing = h.OutboxStatus(get("messageId=nope"));
  EXPECT_EQ(missing.status, 404);
  // The line feed and the nosniff header show that the answer came from TextError, not from Text.
  EXPECT_EQ(missing.body, "not found\n");
  EXPECT_EQ(missing.Header("X-Content-Type-Options").value_or(""), "nosniff");

  Response health = h.Health(get());
  // The fragment stops before the age, whose value depends on how long the test has been running.
  EXPECT_NE(health.body.find("\"outbox\":{\"enabled\":true,\"pendingCount\":1,\"deadLetterCount\":0,"
                             "\"oldestPendingAgeSeconds\":"),
            std::string::npos)
      << health.body;
}

TEST(Health, DisabledOutboxEndpoint) {
  HealthHandler h(std::make_shared<FakeLink>(), outbox::NewNoopOutbox(), "2.2.0", base::Logger());
  Response counts = h.OutboxStatus(get());
  EXPECT_EQ(counts.status, 200);
  EXPECT_EQ(counts.body,
            "{\"pending\":0,\"failed\":0,\"sent\":0,\"expired\":0,\"deadLetter\":0,\"total\":0,\"capacity\":0}\n");
  // The no-op outbox knows no record, so an id gets 404 although the counts above are answered
  // with 200.
  EXPECT_EQ(h.OutboxStatus(get("messageId=x")).status, 404);
}

}  // namespace
}  // namespace httpserver
