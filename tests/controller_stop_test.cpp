// Black-box tests of the controller's stop: linked to the platform, with and
// without edge apps and field connections at work, a SIGTERM ends it
// cleanly and soon, stop after stop, and what the outbox holds outlives it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tests/calls/call_peers.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

namespace {

namespace v1 = tarnwick::trellan::v1;
using namespace std::chrono_literals;

// Sends SIGTERM and waits for the exit; returns how long it took.
std::chrono::milliseconds StopAndTime(calltest::Controller& c) {
  const auto t0 = std::chrono::steady_clock::now();
  c.process().Signal(SIGTERM);
  auto r = c.process().Wait(30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 4000);
  EXPECT_EQ(r.out.find("still running"), std::string::npos) << r.out.substr(0, 4000);
  return took;
}

// An app with a cron trigger and a Modbus connection whose device is away:
// a loop that dials and waits, and a trigger that runs a handler.
v1::ControllerConfigUpdate BusyApp(uint16_t away_port) {
  v1::ControllerConfigUpdate u;
  auto* a = u.add_edge_apps();
  a->set_id("busy");
  a->set_version("1");
  a->set_log_level("warning");
  (*a->mutable_handlers())["tick"] = "trellan.publish('tick', {})";
  (*a->mutable_handlers())["onRead"] = "trellan.publish('modbus', params)";
  auto* t = a->add_triggers();
  t->set_kind("cron");
  t->set_name("often");
  t->set_handler("tick");
  t->set_schedule("@every 1s");
  auto* p = a->add_modbus();
  p->set_name("plc-port");
  p->set_transport("tcp");
  p->set_host("127.0.0.1");
  p->set_port(away_port);
  auto* slave = p->add_slaves();
  slave->set_name("plc");
  slave->set_unit_id(1);
  auto* g = slave->add_poll_groups();
  g->set_name("fast");
  g->set_interval_ms(100);
  g->set_handler("onRead");
  auto* r = g->add_reads();
  r->set_label("v");
  r->set_function("holding");
  r->set_address(0);
  r->set_quantity(1);
  return u;
}

// A stop takes about a tenth of a second; the bound is far above that and
// below the 5 s a leftover close-handshake timer once added to one stop in
// two.
constexpr auto kPromptStop = 4s;

TEST(ControllerStop, StopsPromptlyAndCleanlyTimeAfterTime) {
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("idle, stop " + std::to_string(i));
    calltest::Controller c;
    ASSERT_TRUE(c.process().WaitForLine("\"msg\":\"edge ws connected\"", 20s).has_value());
    EXPECT_LT(StopAndTime(c), kPromptStop);
  }
  const uint16_t away = testsupport::FreeTCPPort();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("with an app, stop " + std::to_string(i));
    calltest::Controller c;
    c.platform().SetCallResponder(fakeplatform::AcknowledgeCalls([](const v1::CloudBoundCall&) {}));
    c.platform().SendConfig(BusyApp(away));
    ASSERT_TRUE(c.process().WaitForLine("\"msg\":\"bundles reconciled\"", 10s).has_value());
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(StopAndTime(c), kPromptStop);
  }
}

// What the outbox holds when the service stops is there when it starts
// again, and reaches the platform.
TEST(ControllerStop, WhatTheOutboxHoldsOutlivesTheStop) {
  const std::string dir = testsupport::MakeTempDir("controller_stop_outbox_");
  const std::map<std::string, std::string> env{{"PROGRAMDATA", dir},
                                               {"OFFLINE_BUFFER_ENABLED", "true"},
                                               {"PORT", std::to_string(testsupport::FreeTCPPort())}};
  {
    calltest::Controller c(env);
    // The platform takes the request and never answers; the client gives up.
    c.platform().SetCallResponder([](const fakeplatform::edgev1::Call&) { return std::nullopt; });
    ASSERT_TRUE(c.process().WaitForLine("\"msg\":\"HTTP proxy listening\"", 20s).has_value());
    testsupport::RunProcess("/usr/bin/curl", {"-s", "--max-time", "1", "-X", "POST", "--data-binary", "{\"n\":1}",
                                              "http://127.0.0.1:" + env.at("PORT") + "/orders"});
    ASSERT_TRUE(c.process().WaitForLine("\"msg\":\"request buffered offline\"", 10s).has_value());
    EXPECT_LT(StopAndTime(c), kPromptStop);
  }
  calltest::Controller again(env);
  auto replayed = again.platform().WaitFor(
      [](const fakeplatform::Event& e) {
        v1::CloudBoundCall call;
        return e.kind == fakeplatform::Event::kEnvelope && e.envelope.has_call() &&
               call.ParseFromString(e.envelope.call().body()) && call.proxy().path() == "/orders";
      },
      30s);
  ASSERT_TRUE(replayed.has_value());
  v1::CloudBoundCall call;
  ASSERT_TRUE(call.ParseFromString(replayed->envelope.call().body()));
  EXPECT_EQ(call.proxy().method(), "POST");
  EXPECT_EQ(call.proxy().body(), "{\"n\":1}");
  EXPECT_LT(StopAndTime(again), kPromptStop);
  std::filesystem::remove_all(dir);
}

}  // namespace
