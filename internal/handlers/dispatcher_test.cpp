/*
 * Drives the dispatcher with small lambda handlers in place of the real ones and checks which arm
 * of the response comes back. The first test runs a table of calls against an empty and a full
 * dispatcher, the second compares the SQL wire form with an ordinary message byte for byte, and
 * the last follows an error and a config push through unchanged.
 */
#include "internal/handlers/dispatcher.h"

#include <gtest/gtest.h>

namespace handlers {
namespace {

// Builds a handler that ignores its request and returns a Resp filled by fill. The generic second
// parameter lets one lambda convert to the CallHandler type of each arm.
template <class Resp>
auto answering(std::function<void(Resp&)> fill) {
  return [fill](const base::Context&, const auto&) -> base::Result<Resp> {
    Resp r;
    fill(r);
    return r;
  };
}

TEST(Dispatcher, EveryArmGoesToItsHandlerOrIsRefused) {
  const auto ctx = base::Context::Background();
  using C = v1::ControllerBoundCall;
  using R = v1::ControllerBoundResponse;
  struct Case {
    const char* arm;
    std::function<void(C&)> fill;
    R::ResultCase want;
  };
  const Case cases[] = {
      {"local_http", [](C& c) { c.mutable_local_http()->set_path("/x"); }, R::kLocalHttp},
      {"local_sql", [](C& c) { c.mutable_local_sql()->set_query("select 1"); }, R::kLocalSql},
      {"local_file", [](C& c) { c.mutable_local_file()->set_path("/x"); }, R::kLocalFile},
      {"local_edge_app_invoke", [](C& c) { c.mutable_local_edge_app_invoke()->set_function("f"); },
       R::kLocalEdgeAppInvoke},
  };

  Dispatcher empty;
  // A default call has no arm set, which is a different error from an arm without a handler.
  EXPECT_EQ(empty.Handle(ctx, C()).error().Text(), "ControllerBoundCall.method oneof not set");
  Dispatcher full;
  full.HTTP = answering<v1::DeviceHTTPResponse>([](auto& r) { r.set_status(204); });
  full.SQL = answering<v1::DeviceSQLResponse>([](auto& r) { r.add_columns("one"); });
  full.File = answering<v1::FileRPCResponse>([](auto& r) { r.set_size(7); });
  // Leaves the response empty on purpose: its arm must be selected even when no field is set.
  full.EdgeAppInvoke = answering<v1::EdgeAppInvokeResponse>([](auto&) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arm);
    C call;
    c.fill(call);
    EXPECT_EQ(empty.Handle(ctx, call).error().Text(), std::string(c.arm) + " handler not registered");
    auto resp = full.Handle(ctx, call);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->result_case(), c.want);
  }
  // The accessor alone selects the file arm, so a request without any field still reaches the
  // handler, whose size of 7 comes back.
  auto r = full.Handle(ctx, [] {
    C c;
    c.mutable_local_file();
    return c;
  }());
  EXPECT_EQ(r->local_file().size(), 7);
}

// The SQL arm in wire form answers the link with the response's bytes
// inside local_sql, and Handle with the same message; its errors pass.
TEST(Dispatcher, SQLInWireFormAnswersTheSameResponse) {
  const auto ctx = base::Context::Background();
  v1::DeviceSQLResponse sql;
  sql.add_columns("one");
  sql.add_rows()->add_values()->set_int_(42);
  sql.set_execution_time_ms(3);
  Dispatcher d;
  d.SQLWire = [&](const base::Context&, const v1::DeviceSQLRequest& req) -> base::Result<transport::WireMessage> {
    if (req.query().empty()) return base::Fail("query is required");
    transport::WireMessage wire;
    wire.Append(sql);
    return wire;
  };
  v1::ControllerBoundCall call;
  call.mutable_local_sql()->set_query("select 42");
  v1::ControllerBoundResponse want;
  *want.mutable_local_sql() = sql;

  auto answer = d.Answer(ctx, call);
  ASSERT_TRUE(answer) << answer.error().Text();
  // The answer must hold the wire alternative; a null pointer here would mean that it was turned
  // into a message on the way.
  const auto* wire = std::get_if<transport::WireMessage>(&*answer);
  ASSERT_NE(wire, nullptr);
  // The handler appended only the DeviceSQLResponse, so equality with the whole serialised
  // response proves that the local_sql tag and length were added.
  EXPECT_EQ(wire->bytes(), want.SerializeAsString());
  // SQL is unset, so Handle takes the path that parses the wire bytes back.
  auto handled = d.Handle(ctx, call);
  ASSERT_TRUE(handled) << handled.error().Text();
  EXPECT_EQ(handled->SerializeAsString(), want.SerializeAsString());

  // Clearing the query keeps the local_sql arm set, so the call still reaches SQLWire and gets its
  // error.
  call.mutable_local_sql()->clear_query();
  EXPECT_EQ(d.Answer(ctx, call).error().Text(), "query is required");
  EXPECT_EQ(d.Handle(ctx, call).error().Text(), "query is required");
  // Other arms answer as messages.
  call.mutable_local_http();
  // Selecting local_http above dropped local_sql from the oneof, so Answer falls through to
  // Handle.
  auto other = d.Answer(ctx, call);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "local_http handler not registered");
}

TEST(Dispatcher, HandlerErrorsComeBackUnchangedAndConfigGoesToItsSlot) {
  const auto ctx = base::Context::Background();
  const base::Error cause("query is required");
  Dispatcher d;
  d.SQL = [&](const base::Context&, const v1::DeviceSQLRequest&) -> base::Result<v1::DeviceSQLResponse> {
    return std::unexpected(cause);
  };
  v1::ControllerBoundCall call;
  call.mutable_local_sql();
  auto got = d.Handle(ctx, call);
  ASSERT_FALSE(got);
  // Checks that the very error came back, and not just one with the same text.
  EXPECT_TRUE(got.error().Is(cause));
  EXPECT_EQ(got.error().Text(), "query is required");

  int configs = 0;
  d.HandleConfig(ctx, v1::ControllerConfigUpdate());  // no handler: nothing happens
  // Adds up the apps in the update, so the final 1 proves both that the handler ran once and that
  // it got the update that was sent.
  d.Config = [&](const base::Context&, const v1::ControllerConfigUpdate& u) { configs += u.edge_apps_size(); };
  v1::ControllerConfigUpdate update;
  update.add_edge_apps();
  d.HandleConfig(ctx, update);
  EXPECT_EQ(configs, 1);
}

}  // namespace
}  // namespace handlers
