// The link against the fake platform: handshake, close codes, inbound calls,
// outbound calls and casts, keepalive, back-off, reconnection.
#include "internal/transport/edge_ws_transport.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/transport/link_test_support.h"
#include "internal/transport/manager.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
using fakeplatform::Event;
using fakeplatform::FakePlatform;
using testing::FastOptions;
using testing::RunningLink;
namespace edgev1 = tarnwick::edge::v1;

// 16 * 1024 * 1024 is 16777216, the number the size errors below spell out. It serves as the limit
// in both directions: one byte more closes an inbound connection, and an outbound envelope of
// exactly this size still goes out.
constexpr size_t kLimit = 16 * 1024 * 1024;

// The predicate captures the code by value, so it stays valid after this function returns and can
// be handed to the platform's WaitFor. The event it finds carries the close reason in its data.
auto ClosedWith(uint16_t code) {
  return [code](const Event& e) { return e.kind == Event::kClosed && e.close_code == code; };
}

// The responders in the tests below branch on the path, so it doubles as the choice of answer.
// Setting it also selects the proxy arm, without which the link refuses the call.
v1::CloudBoundCall ProxyCall(const std::string& path) {
  v1::CloudBoundCall call;
  call.mutable_proxy()->set_path(path);
  return call;
}

// Answers every proxy call with its id as the status code.
std::optional<edgev1::EdgeEnvelope> EchoID(const edgev1::Call& call) {
  // This makes the link's id counter visible to a test: the third call sent on a fresh link comes
  // back with status code 3. The cast narrows the id, which stays small in the tests that use
  // this.
  v1::CloudBoundResponse resp;
  resp.mutable_proxy()->set_status_code(static_cast<int32_t>(call.id()));
  edgev1::EdgeEnvelope env;
  // The caller is found by the envelope's id, so it has to repeat the id of the call.
  env.mutable_result()->set_id(call.id());
  env.mutable_result()->set_body(resp.SerializeAsString());
  return env;
}

TEST(EdgeWS, HandshakeOffersOnlyEdgeV1AndKeepsTheQuery) {
  FakePlatform platform;
  // mTLS files are set, but a ws:// URL is dialled without TLS.
  RunningLink link(platform.url("/edge/v1?site=7"), FastOptions(),
                   config::TLSConfig{"/nonexistent/ca.pem", "/nonexistent/c.crt", "/nonexistent/c.key", ""});
  // A link that has not been started reports no connection, no uptime and no reconnects.
  EXPECT_FALSE(link->Connected());
  EXPECT_FALSE(link->ConnectionUptime().has_value());
  EXPECT_EQ(link->ReconnectCount(), 0u);
  link.Start();
  ASSERT_TRUE(link.WaitConnected());
  // The platform records an upgrade before it answers it.
  ASSERT_EQ(platform.upgrades().size(), 1u);
  // Comparing the whole header value, not searching in it, is what shows that no second
  // subprotocol was offered.
  EXPECT_EQ(platform.upgrades()[0].offered_subprotocols, "edge.v1");
  EXPECT_EQ(platform.upgrades()[0].target, "/edge/v1?site=7");
  EXPECT_TRUE(link->ConnectionUptime().has_value());
  // The first connection is not a reconnect, so the count stays at 0 until a second one is up.
  EXPECT_EQ(link->ReconnectCount(), 0u);
  EXPECT_EQ(link->Name(), "edge-ws");
  // An empty string from WaitFor means that no log line matched, hence the comparison with "". The
  // port is left out of the expected URL because it differs from run to run.
  EXPECT_NE(link.log().WaitFor({"\"level\":\"INFO\"", "\"msg\":\"edge ws connected\"", "\"url\":\"ws://127.0.0.1:"}), "");

  link.Stop();
  EXPECT_FALSE(link->Connected());
  EXPECT_NE(link.log().WaitFor({"\"msg\":\"edge ws disconnected\""}), "");
  // Either way of going counts here: a close frame from the link or the plain end of the
  // connection.
  EXPECT_TRUE(platform.WaitFor([](const Event& e) { return e.kind == Event::kClosed || e.kind == Event::kEnded; }));
  EXPECT_EQ(link.log().Count("edge ws connection ended"), 0) << "a shutdown is not a failure";
}

TEST(EdgeWS, SubprotocolRefusedAndFailedDialsBackOff) {
  fakeplatform::Options opts;
  // The upgrade itself succeeds, but the platform selects no subprotocol. The link has to notice
  // that and close the connection itself.
  opts.subprotocol = std::nullopt;
  FakePlatform platform(opts);
  RunningLink link(platform.url());
  link.Start();

  // Five connections are needed to measure four gaps, enough to see the wait grow and then stay at
  // its cap.
  ASSERT_TRUE(platform.WaitForConnections(5));
  auto closed = platform.WaitFor(ClosedWith(1008));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->data, "subprotocol mismatch");
  EXPECT_NE(link.log().WaitFor({"\"level\":\"WARN\"", "edge ws connection ended",
                                R"(server did not negotiate edge.v1 (got \"\"))"}),
            "");
  link.Stop();
  // Although several upgrades went through, none got past the subprotocol check, so none of them
  // counts as a connection or a reconnect.
  EXPECT_EQ(link->ReconnectCount(), 0u);
  EXPECT_FALSE(link->Connected());

  // 20, 40, 80, then held at 80 ms: each wait is at least its step.
  auto at = platform.accept_times();
  ASSERT_GE(at.size(), 5u);
  // Only lower bounds are checked, since a busy machine can make a gap longer but the wait may not
  // be shorter than its step. The fourth entry repeats 80 ms because doubling again to 160 ms
  // would pass the cap.
  const std::chrono::milliseconds least[] = {20ms, 40ms, 80ms, 80ms};
  for (size_t i = 0; i < 4; ++i) EXPECT_GE(at[i + 1] - at[i], least[i]) << "gap " << i;
}

// Each case gets its own platform and link, so the connection and reconnect numbers start from
// zero every time. The bad frame must close the connection with the right code and reason, be
// logged, and lead to a second connection.
TEST(EdgeWS, BadFramesCloseWithTheirCodeAndRedial) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> send;
    uint16_t code;
    const char* reason;
    const char* log;
  };
  const Case cases[] = {
      {"text frame", [](FakePlatform& p) { p.SendText("hello"); }, 1003, "binary only", "non-binary frame received"},
      {"undecodable envelope", [](FakePlatform& p) { p.SendBinary("\xff\xff\xff\xff"); }, 1002, "malformed envelope",
       "\"msg\":\"malformed envelope\""},
      {"message over the read limit", [](FakePlatform& p) { p.SendBinary(std::string(kLimit + 1, '\x0a')); }, 1009, "",
       "edge ws connection ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform platform;
    RunningLink link(platform.url());
    // This handler would answer any call it is given. The missing answer to call 77 therefore
    // means that the call was not handled, and not merely that no handler was there.
    link.Start([](const base::Context&, const v1::ControllerBoundCall&) -> base::Result<CallAnswer> {
      return v1::ControllerBoundResponse();
    });
    ASSERT_TRUE(platform.WaitForConnections(1));
    ASSERT_TRUE(link.WaitConnected());
    c.send(platform);
    // Nothing behind the bad frame is handled: this call goes unanswered.
    v1::ControllerBoundCall behind;
    // Touching the arm is enough to select it, even with no field set in it. The call is thus well
    // formed and would have been answered on a healthy connection.
    behind.mutable_local_http();
    platform.SendCall(77, behind);
    auto closed = platform.WaitFor(ClosedWith(c.code));
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->data, c.reason);
    // The wait has to run out before absence is established, so each case spends these 200 ms.
    EXPECT_FALSE(platform.WaitForAnswer(77, 200ms).has_value());
    EXPECT_NE(link.log().WaitFor({c.log}), "");
    EXPECT_TRUE(platform.WaitForConnections(2)) << "redialled";
    ASSERT_TRUE(link.WaitConnected());
    // Exactly one: the bad frame cost the link a single connection, and the new one stays up.
    EXPECT_EQ(link->ReconnectCount(), 1u);
  }
}

TEST(EdgeWS, HarmlessOddEnvelopesKeepTheConnection) {
  FakePlatform platform;
  RunningLink link(platform.url());
  // The handler runs on a thread of the link while the test polls the count, so it has to be
  // atomic.
  std::atomic<int> updates{0};
  link.Start(nullptr, [&](const base::Context&, const v1::ControllerConfigUpdate&) { ++updates; });
  ASSERT_TRUE(link.WaitConnected());

  platform.SendEnvelope(edgev1::EdgeEnvelope());  // no kind
  edgev1::EdgeEnvelope cast;
  cast.mutable_cast()->set_body("\xff\xff");  // undecodable cast
  platform.SendEnvelope(cast);
  // Zero bytes are a valid encoding of a message with no fields set. This cast therefore passes
  // decoding, unlike the one before, and is turned away one step later because no arm is set.
  cast.mutable_cast()->set_body("");  // cast without arm
  platform.SendEnvelope(cast);
  edgev1::EdgeEnvelope stray;
  stray.mutable_result()->set_id(999);  // nobody waits for it
  platform.SendEnvelope(stray);
  stray.mutable_error()->set_id(998);
  platform.SendEnvelope(stray);
  // The config update goes last as a marker. Frames on one connection arrive in order, so once it
  // is handled the odd envelopes before it have been read and did not stop the reading.
  platform.SendConfig(v1::ControllerConfigUpdate());

  EXPECT_NE(link.log().WaitFor({"\"level\":\"WARN\"", "envelope kind not set"}), "");
  EXPECT_NE(link.log().WaitFor({"malformed ControllerBoundCast"}), "");
  EXPECT_NE(link.log().WaitFor({"ControllerBoundCast arm not handled", "\"method\":\"<nil>\""}), "");
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (updates.load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(updates.load(), 1);
  // Still the first connection: without this check a quick redial could pass for a connection that
  // was kept.
  EXPECT_EQ(platform.connections(), 1);
  EXPECT_TRUE(link->Connected());
}

// Answers local_http calls through http and refuses every other arm the way
// the service's dispatcher refuses an arm without a handler.
struct HTTPOnlyDispatcher final : Dispatcher {
  // This has to be set before the first local_http call arrives, since calling an empty
  // std::function throws.
  std::function<base::Result<v1::DeviceHTTPResponse>(const v1::DeviceHTTPRequest&)> http;
  base::Result<v1::ControllerBoundResponse> Handle(const base::Context&, const v1::ControllerBoundCall& call) override {
    if (call.method_case() != v1::ControllerBoundCall::kLocalHttp) {
      // For a oneof, the case value equals the field number, so the descriptor can supply the
      // arm's name. With no arm set the case is 0, which is no field number: the lookup gives null
      // and the text says "<nil>".
      const auto* arm = call.GetDescriptor()->FindFieldByNumber(static_cast<int>(call.method_case()));
      return base::Failf("{} handler not registered", arm != nullptr ? arm->name() : "<nil>");
    }
    auto resp = http(call.local_http());
    // The error goes on unchanged, so that its text is what the platform finally reads in the
    // answer.
    if (!resp) return std::unexpected(resp.error());
    v1::ControllerBoundResponse out;
    *out.mutable_local_http() = std::move(*resp);
    return out;
  }
  void HandleConfig(const base::Context&, const v1::ControllerConfigUpdate&) override {}
};

// Inbound calls through the manager and a dispatcher.
TEST(EdgeWS, InboundCallsAreAnsweredWithTheirCodes) {
  FakePlatform platform;
  RunningLink link(platform.url());
  auto disp = std::make_shared<HTTPOnlyDispatcher>();
  disp->http = [](const v1::DeviceHTTPRequest& req) -> base::Result<v1::DeviceHTTPResponse> {
    if (req.path() == "/fail") return base::Fail("device unreachable: connection refused");
    v1::DeviceHTTPResponse resp;
    // These bytes are not valid UTF-8, and the two "/binary" paths place such text in the body and
    // in a header value. The handler itself succeeds, so the failure can come only when the
    // response is encoded.
    if (req.path() == "/binary") resp.set_body("\xff\xfe");
    if (req.path() == "/binary-header") (*resp.mutable_headers())["X-Raw"] = "\xc3";
    if (req.path().starts_with("/binary")) return resp;
    resp.set_status(200);
    resp.set_body("pong " + req.path());
    return resp;
  };
  Manager manager(link.shared(), disp, nullptr, base::Logger());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // There is no link.Start in this test: the manager's Run brings the link up. The thread holds
  // its own copy of the context, while cancel stays with the test to end the run.
  std::thread runner([&, ctx = ctx] { EXPECT_TRUE(manager.Run(ctx)); });
  ASSERT_TRUE(link.WaitConnected());
  EXPECT_EQ(manager.ActiveTransport(), "edge-ws");
  EXPECT_TRUE(manager.PrimaryConnected());

  // Calls are encoded here and sent as raw bodies, so that well-formed and undecodable bodies can
  // share one table and one sending path.
  auto call = [](auto fill) {
    v1::ControllerBoundCall c;
    fill(c);
    return c.SerializeAsString();
  };
  // The message has two uses: for an error it is the expected error text, and for code 0 it is the
  // expected body of the HTTP response.
  struct Case {
    const char* what;
    std::string body;
    int32_t code;  // 0: a result
    std::string message;
  };
  // The codes follow the step that failed: -32602 for a body that cannot be decoded, -32601 for a
  // call without an arm, -32000 for an error the dispatcher returned, and -32603 for a response
  // that cannot be encoded.
  const Case cases[] = {
      {"undecodable body", "\xff\xff\xff", -32602, "decode ControllerBoundCall: invalid wire-format data"},
      {"no arm", "", -32601, "ControllerBoundCall.method oneof not set"},
      {"handler error", call([](auto& c) { c.mutable_local_http()->set_path("/fail"); }), -32000,
       "device unreachable: connection refused"},
      {"arm without handler", call([](auto& c) { c.mutable_local_file()->set_path("/x"); }), -32000,
       "local_file handler not registered"},
      {"invoke without handler", call([](auto& c) { c.mutable_local_edge_app_invoke(); }), -32000,
       "local_edge_app_invoke handler not registered"},
      {"success", call([](auto& c) { c.mutable_local_http()->set_path("/ping"); }), 0, "pong /ping"},
      {"body not UTF-8", call([](auto& c) { c.mutable_local_http()->set_path("/binary"); }), -32603,
       "marshal response: string field contains invalid UTF-8"},
      {"header value not UTF-8", call([](auto& c) { c.mutable_local_http()->set_path("/binary-header"); }), -32603,
       "marshal response: string field contains invalid UTF-8"},
  };
  // Ids run from 101 upwards without repeats, so an answer found by id belongs to the case that
  // just sent it.
  uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform.SendCallBody(++id, c.body);
    auto answer = platform.WaitForAnswer(id);
    ASSERT_TRUE(answer.has_value());
    if (c.code == 0) {
      ASSERT_TRUE(answer->has_result());
      v1::ControllerBoundResponse resp;
      ASSERT_TRUE(resp.ParseFromString(answer->result().body()));
      ASSERT_EQ(resp.result_case(), v1::ControllerBoundResponse::kLocalHttp);
      EXPECT_EQ(resp.local_http().body(), c.message);
    } else {
      ASSERT_TRUE(answer->has_error());
      EXPECT_EQ(answer->error().code(), c.code);
      EXPECT_EQ(answer->error().message(), c.message);
      EXPECT_EQ(answer->error().data(), "");
    }
  }
  // None of the failing calls cost the connection; errors are answers like any other.
  EXPECT_EQ(platform.connections(), 1);
  // The order matters: Run goes on until its context ends, so joining before the cancel would
  // block. Joining also keeps the thread from outliving the manager and link it refers to.
  cancel();
  runner.join();
}

TEST(EdgeWS, OversizedAnswerBecomesASizeError) {
  FakePlatform platform;
  RunningLink link(platform.url());
  v1::ControllerBoundResponse big;
  // The body alone fills the limit, so the encoded envelope around it is certain to exceed it.
  big.mutable_local_http()->set_body(std::string(kLimit, 'x'));
  link.Start([&](const base::Context&, const v1::ControllerBoundCall&) -> base::Result<v1::ControllerBoundResponse> {
    return big;
  });
  ASSERT_TRUE(link.WaitConnected());
  v1::ControllerBoundCall call;
  call.mutable_local_http();
  platform.SendCall(7, call);
  auto answer = platform.WaitForAnswer(7, 30s);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_error());
  // The expected size is worked out from an equal envelope, id included. The error reports the
  // size of the whole envelope, which is more than the 16777216 bytes of the text inside it.
  edgev1::EdgeEnvelope would_be;
  would_be.mutable_result()->set_id(7);
  would_be.mutable_result()->set_body(big.SerializeAsString());
  EXPECT_EQ(answer->error().code(), -32000);
  EXPECT_EQ(answer->error().message(), "edge envelope too large: actual " + std::to_string(would_be.ByteSizeLong()) +
                                           " bytes, limit 16777216 bytes; page or reduce the request/result");
  // The caller gets an error in place of the answer, and the connection stays. Sending the large
  // envelope could instead have made the peer drop the connection.
  EXPECT_EQ(platform.connections(), 1);
}

// An answer in wire form reaches the platform as the same message would, and
// fails as it would: text that is not UTF-8, an envelope over the limit.
TEST(EdgeWS, AnswersInWireFormGoOutAsTheirMessages) {
  FakePlatform platform;
  RunningLink link(platform.url());
  auto response = [](const std::string& path) {
    v1::ControllerBoundResponse resp;
    resp.mutable_local_http()->set_status(200);
    // "/big" reaches the limit with its body alone and so goes over it once wrapped; any other
    // path gives a short text.
    resp.mutable_local_http()->set_body(path == "/big" ? std::string(kLimit, 'x') : "pong " + path);
    return resp;
  };
  link.Start([&](const base::Context&, const v1::ControllerBoundCall& call) -> base::Result<CallAnswer> {
    WireMessage wire;
    wire.Append(response(call.local_http().path()));
    // The text sent for "/not-utf8" is in fact plain ASCII; only the flag says otherwise. The
    // error expected below thus shows that the link goes by the flag that comes with the wire
    // bytes.
    wire.valid_utf8 = call.local_http().path() != "/not-utf8";
    return wire;
  });
  ASSERT_TRUE(link.WaitConnected());
  auto send = [&](uint64_t id, const std::string& path) {
    v1::ControllerBoundCall call;
    call.mutable_local_http()->set_path(path);
    platform.SendCall(id, call);
    return platform.WaitForAnswer(id, 30s);
  };
  // The ids differ widely in size on purpose. Encoded as varints they take 1, 2 and 6 bytes, so an
  // envelope put together around the wire bytes with a wrong length for the id would not decode to
  // the same id and body.
  for (uint64_t id : {uint64_t{1}, uint64_t{300}, uint64_t{1} << 40}) {
    auto answer = send(id, "/ping");
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_result());
    EXPECT_EQ(answer->result().id(), id);
    // Byte for byte the same body as the message would give, not merely one that parses to equal
    // fields.
    EXPECT_EQ(answer->result().body(), response("/ping").SerializeAsString());
  }

  auto bad = send(5, "/not-utf8");
  ASSERT_TRUE(bad.has_value());
  ASSERT_TRUE(bad->has_error());
  EXPECT_EQ(bad->error().code(), -32603);
  EXPECT_EQ(bad->error().message(), "marshal response: string field contains invalid UTF-8");

  auto big = send(6, "/big");
  ASSERT_TRUE(big.has_value());
  ASSERT_TRUE(big->has_error());
  edgev1::EdgeEnvelope would_be;
  // The id takes room in the envelope too, so the expected size has to be computed with the same
  // id, 6, that the call used.
  would_be.mutable_result()->set_id(6);
  would_be.mutable_result()->set_body(response("/big").SerializeAsString());
  EXPECT_EQ(big->error().code(), -32000);
  EXPECT_EQ(big->error().message(), "edge envelope too large: actual " + std::to_string(would_be.ByteSizeLong()) +
                                        " bytes, limit 16777216 bytes; page or reduce the request/result");
  EXPECT_EQ(platform.connections(), 1);
}

// A cast whose envelope encodes to exactly size bytes.
v1::CloudBoundCast CastOfEnvelopeSize(size_t size) {
  v1::CloudBoundCast cast;
  size_t n = size - 16;
  for (;;) {
    cast.mutable_edge_app_graphql()->set_operation(std::string(n, 'q'));
    edgev1::EdgeEnvelope env;
    env.mutable_cast()->set_body(cast.SerializeAsString());
    if (env.ByteSizeLong() <= size) {
      // Dropping one byte of text can shrink the envelope by more than one when a length prefix
      // gets shorter as well. The loop could then step over the target, or start below it for a
      // small size, and this check reports that.
      EXPECT_EQ(env.ByteSizeLong(), size);
      return cast;
    }
    --n;
  }
}

TEST(EdgeWS, OutboundEnvelopeLimitIsInclusive) {
  FakePlatform platform;
  RunningLink link(platform.url());
  link.Start();
  ASSERT_TRUE(link.WaitConnected());
  auto ctx = base::Context::Background();

  // Exactly the limit is accepted, and the platform's own byte count below confirms that nothing
  // was cut or added.
  EXPECT_TRUE(link->Cast(ctx, CastOfEnvelopeSize(kLimit)));
  auto got = platform.WaitFor([](const Event& e) { return e.kind == Event::kEnvelope && e.envelope.has_cast(); }, 30s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, kLimit);

  auto refused = link->Cast(ctx, CastOfEnvelopeSize(kLimit + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "edge envelope too large: actual 16777217 bytes, limit 16777216 bytes; "
                                    "page or reduce the request/result");
  // The refusal has a type of its own, so a caller can read the size from it and need not parse
  // the text.
  const auto* size = refused.error().As<EnvelopeSizeError>();
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->ActualBytes, kLimit + 1);

  // A message without an arm is refused before sending, for casts and calls alike.
  EXPECT_EQ(link->Cast(ctx, v1::CloudBoundCast()).error().Text(), "CloudBoundCast.method oneof must be set");
  EXPECT_EQ(link->Call(ctx, v1::CloudBoundCall()).error().Text(), "CloudBoundCall.method oneof must be set");
  // Of the three casts tried, only the first reached the platform; the oversized one and the empty
  // one were stopped in the link.
  EXPECT_EQ(platform.received(edgev1::EdgeEnvelope::kCast).size(), 1u);
}

// The steps share one link, and its id counter ties them together: ids 1 to 3 are echoed, 4 is
// refused, 5 is garbled, 6 times out, 7 is dropped in flight and 8 follows on the new connection.
// Adding or removing a call shifts the ids written out below.
TEST(EdgeWS, OutboundCallsAcrossReconnects) {
  FakePlatform platform;
  platform.SetCallResponder([](const edgev1::Call& call) -> std::optional<edgev1::EdgeEnvelope> {
    v1::CloudBoundCall req;
    req.ParseFromString(call.body());
    // No envelope at all: the call stays pending until its context or its connection ends.
    if (req.proxy().path() == "/silent") return std::nullopt;
    if (req.proxy().path() == "/refuse") {
      edgev1::EdgeEnvelope env;
      env.mutable_error()->set_id(call.id());
      env.mutable_error()->set_code(-32001);
      env.mutable_error()->set_message("quota exceeded");
      env.mutable_error()->set_data("retry-after=5");
      return env;
    }
    if (req.proxy().path() == "/garbled") {
      edgev1::EdgeEnvelope env;
      env.mutable_result()->set_id(call.id());
      env.mutable_result()->set_body("\xff\xff");
      return env;
    }
    return EchoID(call);
  });
  RunningLink link(platform.url());
  auto ctx = base::Context::Background();
  // Before the link is started a call fails at once and does not wait for a connection. It uses up
  // no id either, as the first call after connecting gets 1.
  EXPECT_EQ(link->Call(ctx, ProxyCall("/a")).error().Text(), "no transport connected");
  EXPECT_TRUE(link->Call(ctx, ProxyCall("/a")).error().Is(ErrNoTransportConnected()));
  link.Start();
  ASSERT_TRUE(link.WaitConnected());

  for (int want = 1; want <= 3; ++want) {
    auto resp = link->Call(ctx, ProxyCall("/a"));
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->proxy().status_code(), want);
  }

  auto refused = link->Call(ctx, ProxyCall("/refuse"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "quota exceeded");
  // The platform's code, message and data all come through unchanged in the typed error.
  const auto* call_error = refused.error().As<CallError>();
  ASSERT_NE(call_error, nullptr);
  EXPECT_EQ(call_error->Code, -32001);
  EXPECT_EQ(call_error->Data, "retry-after=5");

  EXPECT_EQ(link->Call(ctx, ProxyCall("/garbled")).error().Text(),
            "decode CloudBoundResponse: invalid wire-format data");

  // A call whose context ends first returns the context's error; its late
  // answer is dropped.
  auto [short_ctx, cancel_short] = base::WithTimeout(ctx, 30ms);
  auto timed_out = link->Call(short_ctx, ProxyCall("/silent"));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(base::ContextDeadlineExceeded()));
  // This is the late answer to the call that has just timed out, made by hand with its id, 6.
  // Nobody waits for it any more, and the calls that follow must not be disturbed by it.
  platform.SendEnvelope(*EchoID([] {
    edgev1::Call c;
    c.set_id(6);
    return c;
  }()));

  // A call in flight when the connection drops fails with "transport closed".
  auto in_flight = std::async(std::launch::async, [&] { return link->Call(ctx, ProxyCall("/silent")); });
  // The drop has to wait until the platform has seen call 7. Otherwise the connection could go
  // before the call was sent, and a different failure would be tested.
  ASSERT_TRUE(platform.WaitFor([](const Event& e) { return e.kind == Event::kEnvelope && e.envelope.has_call() &&
                                                           e.envelope.call().id() == 7; }));
  platform.Drop();
  auto dropped = in_flight.get();
  ASSERT_FALSE(dropped);
  const auto* closed = dropped.error().As<CallError>();
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->Code, -32603);
  EXPECT_EQ(dropped.error().Text(), "transport closed");

  // Ids go on across the new connection.
  ASSERT_TRUE(platform.WaitForConnections(2));
  ASSERT_TRUE(link.WaitConnected());
  auto after = link->Call(ctx, ProxyCall("/a"));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->proxy().status_code(), 8);
  // Only the deliberate drop led to a reconnect; the refused, garbled and timed-out calls left the
  // connection alone.
  EXPECT_EQ(link->ReconnectCount(), 1u);
}

// Many writers at once, with messages from a few bytes to over the write
// path's buffer: each call gets its own answer, every envelope arrives
// whole, and each writer's casts arrive in the order it sent them.
TEST(EdgeWS, ConcurrentCallsAndCastsArriveWholeAndInOrder) {
  FakePlatform platform;
  platform.SetCallResponder([](const edgev1::Call& call) -> std::optional<edgev1::EdgeEnvelope> {
    v1::CloudBoundCall req;
    req.ParseFromString(call.body());
    v1::CloudBoundResponse resp;
    // The answer repeats the path and the size of the body received. The caller can tell from it
    // both an answer meant for someone else and a request that lost bytes on the way.
    resp.mutable_proxy()->set_body(req.proxy().path() + "|" + std::to_string(req.proxy().body().size()));
    edgev1::EdgeEnvelope env;
    env.mutable_result()->set_id(call.id());
    env.mutable_result()->set_body(resp.SerializeAsString());
    return env;
  });
  RunningLink link(platform.url());
  link.Start();
  ASSERT_TRUE(link.WaitConnected());

  constexpr int kWriters = 16, kEach = 12;
  const size_t sizes[] = {10, 20000, 64, 300000, 1, 5000};
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      auto ctx = base::Context::Background();
      for (int i = 0; i < kEach; ++i) {
        // Adding the writer's number shifts each writer's place in the table, so small and large
        // messages meet on the connection. Writer 2 at i = 1, for example, sends 300000 bytes
        // while writer 3 at i = 1 sends one.
        const size_t size = sizes[(t + i) % std::size(sizes)];
        const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        if (i % 2 == 0) {
          v1::CloudBoundCall call = ProxyCall(path);
          call.mutable_proxy()->set_body(std::string(size, 'b'));
          auto resp = link->Call(ctx, call);
          if (!resp || resp->proxy().body() != path + "|" + std::to_string(size)) ++failures;
        } else {
          v1::CloudBoundCast cast;
          cast.mutable_edge_app_graphql()->set_edge_app_id(std::to_string(t));
          // The index stands in front of the filling, as in "3qqq", so the check below can read it
          // back up to the first 'q'.
          cast.mutable_edge_app_graphql()->set_operation(std::to_string(i) + std::string(size, 'q'));
          if (!link->Cast(ctx, cast)) ++failures;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);

  // Each writer makes calls for even i and casts for odd i, which gives 16 * 12 / 2 = 96 of each.
  const int casts = kWriters * kEach / 2;
  // A cast has no answer, so the writers may be done before the platform has received the last
  // one. The predicate keeps its own count and ends the wait at the 96th cast.
  ASSERT_TRUE(platform.WaitFor(
      [&, n = 0](const Event& e) mutable { return e.kind == Event::kEnvelope && e.envelope.has_cast() && ++n == casts; },
      30s));
  std::vector<int> next(kWriters, 1);  // each writer's casts are its odd i
  for (const auto& env : platform.received(edgev1::EdgeEnvelope::kCast)) {
    v1::CloudBoundCast cast;
    ASSERT_TRUE(cast.ParseFromString(env.cast().body()));
    const int t = std::stoi(cast.edge_app_graphql().edge_app_id());
    const int i = std::stoi(cast.edge_app_graphql().operation().substr(0, cast.edge_app_graphql().operation().find('q')));
    // Order is checked per writer only, since how the writers' casts interleave is left open. Each
    // should continue 1, 3, 5 and so on, and a lost or swapped cast breaks the sequence.
    EXPECT_EQ(i, next[t]) << "writer " << t;
    next[t] = i + 2;
  }
  // No wait is needed for the calls: each writer went on only after its call had returned.
  EXPECT_EQ(platform.received(edgev1::EdgeEnvelope::kCall).size(), static_cast<size_t>(kWriters * kEach / 2));
  for (const auto& e : platform.events()) EXPECT_NE(e.kind, Event::kUndecodable);
  EXPECT_EQ(platform.connections(), 1);
}

// Waiting callers hand answers to each other; callers that give up while
// their answers arrive must leave no answer undelivered: after a storm of
// calls timing out around the answers' delay, every caller still gets its
// answer. Answers that come at once meet callers still spinning or just
// giving up (whose deadlines pass as they go to sleep); answers that come
// late find them asleep.
TEST(EdgeWS, CallersThatGiveUpLeaveNoAnswerBehind) {
  struct Case {
    std::chrono::milliseconds answer_delay;
    std::chrono::microseconds give_up_after;  // plus up to 8 steps
    std::chrono::microseconds step;
  };
  // The first case gives up after 5000 to 7000 us, on both sides of the 6 ms delay. The second
  // gives up after 50 to 370 us while answers are sent without delay.
  for (const Case c : {Case{6ms, 5000us, 250us}, Case{0ms, 50us, 40us}}) {
    SCOPED_TRACE(::testing::Message() << "answer delay " << c.answer_delay.count() << " ms");
    FakePlatform platform;
    platform.SetCallResponder(EchoID, c.answer_delay);
    RunningLink link(platform.url());
    link.Start();
    ASSERT_TRUE(link.WaitConnected());

    constexpr int kCallers = 16, kEach = 40;
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Every other call waits without a limit, the rest give up around
          // the time their answer comes. (On a machine so busy that one gives
          // up before its envelope is out, the connection goes and the calls
          // in flight fail; the link redials, and the patient calls wait for
          // it rather than fail at once while it is down.)
          const bool patient = (i + t) % 2 == 0;
          if (patient) link.WaitConnected();
          auto [ctx, cancel] = patient ? base::WithTimeout(base::Context::Background(), 10s)
                                       : base::WithTimeout(base::Context::Background(), c.give_up_after + c.step * (i % 9));
          // Failures are not counted as errors here, because giving up is the point of the
          // impatient calls. What matters is the state they leave behind, which the calls after
          // the storm test.
          if (link->Call(ctx, ProxyCall("/p"))) ++answered;
          cancel();
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_GT(answered.load(), 0);

    // Afterwards, concurrent calls are all answered.
    ASSERT_TRUE(link.WaitConnected());
    std::vector<std::future<base::Status>> after;
    for (int t = 0; t < kCallers; ++t) {
      // If an answer were left with a caller that had gone, its owner would sit here until the 10
      // s deadline and return that error.
      after.push_back(std::async(std::launch::async, [&]() -> base::Status {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
        auto resp = link->Call(ctx, ProxyCall("/p"));
        if (!resp) return std::unexpected(resp.error());
        return {};
      }));
    }
    for (auto& f : after) {
      auto s = f.get();
      EXPECT_TRUE(s) << "an answer was never handed over: " << s.error().Text();
    }
  }
}

// Writes gathered for the socket are bounded: once a peer stops reading and
// the socket's buffers are full, a write waits, and its context's end fails
// it (and, as the write had started, drops the connection).
TEST(EdgeWS, WritesWaitForAPeerThatStoppedReading) {
  FakePlatform platform;
  platform.SetAnswerPings(false);  // never reads after the upgrade
  RunningLink link(platform.url());
  link.Start();
  ASSERT_TRUE(link.WaitConnected());
  v1::CloudBoundCast cast;
  // Casts of 1 MiB fill the socket's buffers within a few rounds, and 128 of them set an upper
  // bound of 128 MiB for the loop.
  cast.mutable_edge_app_graphql()->set_operation(std::string(1 << 20, 'q'));
  base::Status last;
  int written = 0;
  for (; written < 128; ++written) {
    // Each cast gets a fresh 500 ms, so time spent on earlier casts does not count against the one
    // that finally blocks.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
    last = link->Cast(ctx, cast);
    cancel();
    if (!last) break;
  }
  // The loop ends either at the first failure or after 128 successes; in the latter case the last
  // status is a success and this fails.
  ASSERT_FALSE(last) << "128 MiB went to a peer that reads nothing";
  EXPECT_TRUE(last.error().Is(base::ContextDeadlineExceeded())) << last.error().Text();
  // Reading is turned on again so that the connection made after the drop meets a peer that works.
  platform.SetAnswerPings(true);
  EXPECT_TRUE(platform.WaitForConnections(2));
}

TEST(EdgeWS, ConfigUpdatesArriveInOrderOneAtATime) {
  FakePlatform platform;
  RunningLink link(platform.url());
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<bool> busy{false};
  std::atomic<bool> overlapped{false};
  link.Start(nullptr, [&](const base::Context&, const v1::ControllerConfigUpdate& u) {
    // exchange returns the previous value, so true means that another update is still inside the
    // handler.
    if (busy.exchange(true)) overlapped = true;
    // Holding the first update gives the other four time to arrive while the handler is busy.
    // Handlers run side by side would then overlap or finish ahead of "app-0".
    if (u.edge_apps(0).id() == "app-0") std::this_thread::sleep_for(50ms);  // the next ones queue up
    {
      std::lock_guard lock(mu);
      seen.push_back(u.edge_apps(0).id());
    }
    busy = false;
  });
  ASSERT_TRUE(link.WaitConnected());
  for (int i = 0; i < 5; ++i) {
    v1::ControllerConfigUpdate u;
    u.add_edge_apps()->set_id("app-" + std::to_string(i));
    platform.SendConfig(u);
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      // The deadline also leaves the loop, and the comparison after it then shows which updates
      // are missing.
      if (seen.size() == 5 || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"app-0", "app-1", "app-2", "app-3", "app-4"}));
  EXPECT_FALSE(overlapped.load());
}

TEST(EdgeWS, InboundCallAbandonedWhenItsConnectionEnds) {
  FakePlatform platform;
  RunningLink link(platform.url());
  // Two signals hold the handler at a known point: started tells the test that the call is being
  // handled, and release keeps it there until the test has replaced the connection. Setting
  // started twice would throw, so the handler must run once.
  std::promise<void> started, release;
  auto released = release.get_future().share();
  std::atomic<bool> saw_cancel{false};
  link.Start([&](const base::Context& ctx, const v1::ControllerBoundCall&) -> base::Result<v1::ControllerBoundResponse> {
    started.set_value();
    released.wait();
    // Read after the release, when the old connection is long gone, so the call's context must
    // already have ended.
    saw_cancel = ctx.Done();
    v1::ControllerBoundResponse resp;
    resp.mutable_local_http()->set_status(200);
    return resp;
  });
  ASSERT_TRUE(link.WaitConnected());
  v1::ControllerBoundCall call;
  call.mutable_local_http();
  platform.SendCall(5, call);
  // Without this wait the drop could come before the call reached the handler, and nothing would
  // be in flight to abandon.
  started.get_future().wait();
  platform.Drop();
  ASSERT_TRUE(platform.WaitForConnections(2));
  ASSERT_TRUE(link.WaitConnected());
  // The handler is let go only once the second connection is up, because that is when its late
  // answer could wrongly be sent there.
  release.set_value();
  // Nothing comes for call 5, on neither connection.
  EXPECT_FALSE(platform.WaitForAnswer(5, 300ms).has_value());
  EXPECT_TRUE(saw_cancel.load());
}

TEST(EdgeWS, KeepaliveClosesAConnectionWhosePeerStoppedAnswering) {
  FakePlatform platform;
  platform.SetAnswerPings(false);
  auto options = FastOptions();
  options.ping_interval = 30ms;
  options.ping_timeout = 30ms;
  RunningLink link(platform.url(), options);
  link.Start();
  // This waits for the platform's count and not for the link to be connected, since with a 30 ms
  // interval and a 30 ms timeout the connection may soon be closed again.
  ASSERT_TRUE(platform.WaitForConnections(1));
  EXPECT_NE(link.log().WaitFor({"\"level\":\"WARN\"", "edge ws keepalive failed; closing connection",
                                "context deadline exceeded"}),
            "");
  // Pings are answered from here on, so that the next connection is not closed for the same
  // reason.
  platform.SetAnswerPings(true);
  EXPECT_TRUE(platform.WaitForConnections(2));
}

TEST(EdgeWS, KeepaliveKeepsAnAnsweringPeer) {
  FakePlatform platform;
  auto options = FastOptions();
  options.ping_interval = 10ms;
  RunningLink link(platform.url(), options);
  link.Start();
  ASSERT_TRUE(link.WaitConnected());
  std::this_thread::sleep_for(200ms);  // some twenty pings
  // A missed ping would have led to a redial, so a single connection means that the answers were
  // taken into account each time.
  EXPECT_EQ(platform.connections(), 1);
  EXPECT_EQ(link.log().Count("keepalive failed"), 0);
}

TEST(EdgeWS, ReconnectRotatesTheConnection) {
  FakePlatform platform;
  RunningLink link(platform.url());
  // The hook sees every connection, already up (the renewer's retry relies on it).
  std::atomic<int> connected_calls{0};
  std::atomic<bool> up_in_hook{true};
  // The hook is set before the start, or the first connection could come up without being counted.
  link->SetOnConnected([&] {
    if (!link->Connected()) up_in_hook = false;
    ++connected_calls;
  });
  link->Reconnect();  // nothing to close: returns at once
  link.Start();
  ASSERT_TRUE(link.WaitConnected());
  link->Reconnect();
  // A rotation is an orderly end: the platform sees close code 1000 with a reason, not a
  // connection that breaks off.
  auto closed = platform.WaitFor(ClosedWith(1000));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->data, "rotate cert");
  ASSERT_TRUE(platform.WaitForConnections(2));
  ASSERT_TRUE(link.WaitConnected());
  EXPECT_EQ(link->ReconnectCount(), 1u);
  // The hook may still be running when the link already reports itself connected, so the count is
  // polled, for about five seconds at least.
  for (int i = 0; i < 5000 && connected_calls < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(connected_calls, 2);
  EXPECT_TRUE(up_in_hook);
}

TEST(EdgeWS, DialThatNeverCompletesIsBoundedAndRetried) {
  fakeplatform::Options opts;
  // The platform takes the connection but leaves the upgrade unanswered, so a dial can end only
  // through its own timeout.
  opts.stall_handshake = true;
  FakePlatform platform(opts);
  auto options = FastOptions();
  options.dial_timeout = 50ms;
  RunningLink link(platform.url(), options);
  link.Start();
  EXPECT_NE(link.log().WaitFor({"edge ws connection ended", "dial: connect, TLS and upgrade did not finish within 50ms"}),
            "");
  // Accepted connections are polled here, because no upgrade completes that could be waited for. A
  // second one shows that the link gave up on the first dial and tried again.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (platform.accept_times().size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(platform.accept_times().size(), 2u);
  EXPECT_FALSE(link->Connected());
}

TEST(EdgeWS, RefusedDialIsLoggedAndRetried) {
  std::string url;
  {
    // The platform lives just long enough to supply a URL. Once the block ends nothing listens on
    // its port, and a dial there is refused.
    FakePlatform gone;
    url = gone.url();
  }
  RunningLink link(url);
  link.Start();
  EXPECT_NE(link.log().WaitFor({"edge ws connection ended", "\"error\":\"dial: connect 127.0.0.1:"}), "");
}

}  // namespace
}  // namespace transport
