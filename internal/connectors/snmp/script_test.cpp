/*
 * Runs small Lua scripts against the bindings with a fake client in a real registry, and compares
 * the JSON text of what each script returns. The fixture registers the devices, builds the
 * environment for the app named "app" and shares its client with the tests, which set the next
 * answer before each run.
 */
#include "internal/connectors/snmp/script.h"

#include <gtest/gtest.h>

#include "lua/embed/test_support.h"

namespace snmp {
namespace {

// Answers GETs with `answer` and walks with `walk`.
class FakeClient final : public SNMPClient {
 public:
  // Keeps the requested OIDs so a test can check that the script's argument arrived as a
  // one-element list.
  base::Result<Response> Get(const std::vector<std::string>& oids) override {
    asked = oids;
    return answer;
  }
  // Ignores the prefix, so walk tests cover only how the binding turns varbinds into a list.
  base::Result<std::vector<VarBind>> BulkWalkAll(const std::string&) override { return walk; }
  base::Result<Response> answer = Response{};
  base::Result<std::vector<VarBind>> walk = std::vector<VarBind>{};
  std::vector<std::string> asked;
};

class SNMPBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_->Register("app", "ups", client_);
    // This device exists, but under another app, so a lookup of "far" from "app" has to fail as
    // unknown.
    registry_->Register("other", "far", std::make_shared<FakeClient>());
    env_ = ::lua::testing::Env(SNMPBindings(registry_, "app"));
    ASSERT_TRUE(env_);
  }
  std::string Run(const std::string& src) { return ::lua::testing::RunText(env_, src); }

  std::shared_ptr<SNMPClientRegistry> registry_ = std::make_shared<SNMPClientRegistry>();
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  lua::EnvironmentPtr env_;
};

TEST_F(SNMPBindingsTest, GetAnswersTheFirstVarbindOrItsSoftError) {
  struct Case {
    Response answer;
    const char* want;
  };
  // The first row carries two varbinds to show that the second is dropped. NULL gives "[true]"
  // because a nil adds no element to the Lua table, and the row with status 5 also holds a NULL,
  // which must come out as the error word instead.
  for (const Case& c : std::vector<Case>{
           {{0, 0, {{".1.1", OctetString{std::string("\x00\x01", 2)}}, {".1.2", int64_t{9}}}}, "[true,\"0x0001\"]"},
           {{0, 0, {{".1.1", Unsigned{4000000000u}}}}, "[true,4000000000]"},
           {{0, 0, {{".1.1", std::string("10.1.2.3")}}}, "[true,\"10.1.2.3\"]"},
           {{0, 0, {{".1.1", std::monostate{}}}}, "[true]"},
           {{0, 0, {{".1.1", Exception::NoSuchObject}}}, "[false,\"noSuchObject\"]"},
           {{5, 1, {{".1.1", std::monostate{}}}}, "[false,\"genErr\"]"},
           {{0, 0, {}}, "[false,\"snmp get returned no varbinds\"]"},
       }) {
    client_->answer = c.answer;
    EXPECT_EQ(Run(R"(return {trellan.snmp.get("ups", ".1.1")})"), c.want);
  }
  EXPECT_EQ(client_->asked, std::vector<std::string>{".1.1"});
  client_->answer = base::Fail("request timeout (after 3 retries)");
  EXPECT_EQ(Run(R"(return {trellan.snmp.get("ups", ".1.1")})"), "[false,\"request timeout (after 3 retries)\"]");
  // The argument checks precede the lookup, so the rows with an empty argument fail without
  // needing a client.
  for (const auto& [src, want] : std::vector<std::pair<std::string, std::string>>{
           {R"(trellan.snmp.get("", ".1"))", "device name is required"},
           {R"(trellan.snmp.get("ups", ""))", "oid is required"},
           {R"(trellan.snmp.get("far", ".1"))", "unknown snmp device: far"},
           {R"(trellan.snmp.walk("ups", ""))", "oid prefix is required"},
           {R"(trellan.snmp.walk("", ".1"))", "device name is required"},
       }) {
    EXPECT_EQ(Run("local ok, e = " + src + " return {ok, e}"), "[false,\"" + want + "\"]") << src;
  }
}

TEST_F(SNMPBindingsTest, WalkListsOidAndValueAndACounterPastInt64EndsTheRun) {
  client_->walk = std::vector<VarBind>{{".1.3.1", int64_t{-7}}, {".1.3.2", OctetString{"up"}}};
  EXPECT_EQ(Run(R"(local ok, w = trellan.snmp.walk("ups", ".1.3")
                   return {ok, #w, w[1].oid, w[1].value, w[2].value})"),
            "[true,2,\".1.3.1\",-7,\"up\"]");
  // A walk that finds nothing is a success with an empty list, not a soft error.
  client_->walk = std::vector<VarBind>{};
  EXPECT_EQ(Run(R"(local ok, w = trellan.snmp.walk("ups", ".9") return {ok, #w})"), "[true,0]");
  // 1 << 63 is 9223372036854775808, one more than a signed 64-bit integer can hold.
  client_->answer = Response{0, 0, {{".1.1", Unsigned{uint64_t{1} << 63}}}};
  // Not a soft failure: the run ends.
  EXPECT_EQ(Run(R"(return {trellan.snmp.get("ups", ".1.1")})"),
            "hostError: async host function \"trellan.snmp.get\" failed");
}

}  // namespace
}  // namespace snmp
