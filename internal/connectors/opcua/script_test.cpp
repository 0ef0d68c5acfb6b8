/*
 * Runs Lua snippets against the OPC UA bindings of one app and checks both the text a script
 * returns and the request that reached the client. The fixture registers a recording fake under
 * the app's own endpoint and another fake under a second app, then builds the Lua environment from
 * the bindings. A test sets the fake's status or outputs, runs a script, and reads the recorded
 * requests back.
 */
#include "internal/connectors/opcua/script.h"

#include <gtest/gtest.h>

#include "lua/embed/test_support.h"

namespace opcuaconn {
namespace {

// Answers every write with `writeStatus` and every call with two outputs.
class FakeClient final : public OPCUAClient {
 public:
  // The Result itself succeeds here; a refusal travels in status.code, so the tests reach the
  // bindings' handling of OPC UA statuses.
  base::Result<opcua::CallMethodResult> Call(const base::Context&, const opcua::CallMethodRequest& req) override {
    calls.push_back(req);
    opcua::CallMethodResult r;
    r.status.code = callStatus;
    r.output_arguments = outputs;
    return r;
  }
  base::Result<opcua::WriteResponse> Write(const base::Context&, const opcua::WriteRequest& req) override {
    writes.push_back(req);
    opcua::WriteResponse r;
    r.results.push_back({writeStatus});
    return r;
  }
  uint32_t writeStatus = 0;
  uint32_t callStatus = 0;
  std::vector<opcua::Variant> outputs{opcua::Variant(5.5), opcua::Variant(std::string("sum"))};
  std::vector<opcua::WriteRequest> writes;
  std::vector<opcua::CallMethodRequest> calls;
};

class OPCUABindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_->Register("app", "plc", client_);
    // "far" exists, but under another app, so a script of "app" must be told that it is unknown.
    registry_->Register("other", "far", std::make_shared<FakeClient>());
    env_ = ::lua::testing::Env(OPCUABindings(registry_, "app"));
    ASSERT_TRUE(env_);
  }
  std::string Run(const std::string& src) { return ::lua::testing::RunText(env_, src); }

  std::shared_ptr<OPCUAClientRegistry> registry_ = std::make_shared<OPCUAClientRegistry>();
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  lua::EnvironmentPtr env_;
};

TEST_F(OPCUABindingsTest, WriteSendsOneValueAndMapsStatuses) {
  // The braces collect every returned value, so "[true]" also shows that nothing but nil can
  // follow the flag of a successful write.
  EXPECT_EQ(Run(R"(return {trellan.opcua.write("plc", "ns=1;s=X", {type = "Int32", value = 42})})"), "[true]");
  ASSERT_EQ(client_->writes.size(), 1u);
  const auto& wv = client_->writes[0].nodes_to_write.at(0);
  EXPECT_EQ(wv.attribute_id, opcua::kAttributeValue);
  EXPECT_TRUE(wv.value.value == opcua::Variant(int32_t{42}));
  EXPECT_FALSE(wv.value.status || wv.value.source_timestamp || wv.value.server_timestamp);

  client_->writeStatus = 0x803B0000;  // BadNotWritable
  EXPECT_EQ(Run(R"(return {trellan.opcua.write("plc", "ns=1;s=X", 1)})"), "[false,\"BadNotWritable\"]");
  struct Case {
    const char* src;
    const char* want;
  };
  // Each row is pasted between "local ok, e =" and "return {ok, e}", so a raised error in place of
  // a soft failure would break the match. In the last row nil is the second argument after the
  // method id, hence "argument 2".
  for (const Case& c : std::vector<Case>{
           {R"(trellan.opcua.write("", "i=1", 1))", "endpoint name is required"},
           {R"(trellan.opcua.write("plc", "", 1))", "node id is required"},
           {R"(trellan.opcua.write("far", "i=1", 1))", "unknown opcua endpoint: far"},
           {R"(trellan.opcua.write("plc", "i=1", {type = 5, value = 1}))", "opcua write 'type' must be a string"},
           {R"(trellan.opcua.call("plc", "i=1", "i=2", 1, nil))", "argument 2: opcua write does not accept nil values"},
       }) {
    EXPECT_EQ(Run(std::string("local ok, e = ") + c.src + " return {ok, e}"), std::string("[false,\"") + c.want + "\"]")
        << c.src;
  }
}

TEST_F(OPCUABindingsTest, CallPassesArgumentsAndReturnsOutputs) {
  EXPECT_EQ(Run(R"(local ok, out = trellan.opcua.call("plc", "ns=1;s=Obj", "ns=1;s=Add", 2, {type = "Double", value = 3.5})
                   return {ok, out[1], out[2]})"),
            "[true,5.5f,\"sum\"]");
  ASSERT_EQ(client_->calls.size(), 1u);
  // The plain integer 2 arrives as a Double, just like the explicitly typed 3.5.
  EXPECT_TRUE(client_->calls[0].input_arguments.at(0) == opcua::Variant(2.0));
  EXPECT_TRUE(client_->calls[0].input_arguments.at(1) == opcua::Variant(3.5));
  // The first 19 characters end right after the "object id: " prefix; the reason that follows is
  // left open.
  EXPECT_EQ(Run(R"(local ok, e = trellan.opcua.call("plc", "ns=x", "ns=1;s=Add") return {ok, e})").substr(0, 19),
            "[false,\"object id: ");
  client_->callStatus = 0x80750000;  // BadMethodInvalid
  EXPECT_EQ(Run(R"(local ok, e = trellan.opcua.call("plc", "i=1", "i=2") return {ok, e})"),
            "[false,\"BadMethodInvalid\"]");
  // The status goes back to 0 first, so that the failure comes from the output: a date-time has no
  // plain script form.
  client_->callStatus = 0;
  client_->outputs = {opcua::Variant(opcua::DateTime::Now())};
  EXPECT_NE(Run(R"(return {trellan.opcua.call("plc", "i=1", "i=2")})").find("failed"), std::string::npos);
}

}  // namespace
}  // namespace opcuaconn
