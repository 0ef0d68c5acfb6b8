/*
 * Builds protobuf messages by hand, converts them and compares the resulting model. The first test
 * separates an absent update, an absent policy and an empty policy. The second fills one app
 * richly and leaves three nearly bare, so that both copied values and untouched defaults show. The
 * third runs route auth through a table of modes.
 */
#include "internal/edgeapp/from_proto.h"

#include <gtest/gtest.h>

namespace edgeapp {
namespace {

TEST(FromProtoConfigUpdate, AbsentUpdateAndAbsentPolicy) {
  ConfigUpdate none = FromProtoConfigUpdate(nullptr);
  EXPECT_TRUE(none.Apps.empty());
  EXPECT_FALSE(none.Policy.has_value());

  v1::ControllerConfigUpdate u;
  ConfigUpdate empty = FromProtoConfigUpdate(&u);
  EXPECT_TRUE(empty.Apps.empty());
  EXPECT_FALSE(empty.Policy.has_value());

  // A present policy with empty lists still arrives: it denies everything.
  u.mutable_policy();
  ConfigUpdate denyAll = FromProtoConfigUpdate(&u);
  ASSERT_TRUE(denyAll.Policy.has_value());
  EXPECT_EQ(*denyAll.Policy, TrellanPolicy{});

  u.mutable_policy()->add_allowed_io_paths("/data");
  u.mutable_policy()->add_allowed_exec_binaries("/bin/true");
  ConfigUpdate some = FromProtoConfigUpdate(&u);
  EXPECT_EQ(some.Policy->AllowedIOPaths, std::vector<std::string>{"/data"});
  EXPECT_EQ(some.Policy->AllowedExecBinaries, std::vector<std::string>{"/bin/true"});
}

TEST(FromProtoConfigUpdate, AppsConvertInWireOrderWithoutJudgement) {
  v1::ControllerConfigUpdate u;
  // The id "b" comes twice and the last id is empty; all four must arrive, in this order.
  for (const char* id : {"b", "a", "b", ""}) {
    auto* a = u.add_edge_apps();
    a->set_id(id);
    a->set_version(std::string("v-") + id);
  }
  auto* a = u.mutable_edge_apps(0);
  (*a->mutable_handlers())["tick"] = "return 1";
  (*a->mutable_libraries())["util"] = "return {}";
  a->set_log_level("WARN");
  a->set_on_message("exports = {}");
  auto* t = a->add_triggers();
  t->set_name("every");
  t->set_kind("Cron");  // unknown kinds pass unchanged
  t->set_handler("tick");
  t->set_schedule("@every 1s");
  (*a->mutable_config()->mutable_fields())["n"].set_number_value(5);
  (*a->mutable_config()->mutable_fields())["s"].set_string_value("x");
  a->mutable_config()->mutable_fields()->operator[]("l").mutable_list_value()->add_values()->set_bool_value(true);
  auto* c = a->add_commands();
  c->set_name("ls");
  c->set_path("/bin/ls");
  c->add_args("-l");
  c->add_output_files("out");
  c->set_timeout_ms(100);
  // This and the stdout cap are set to show that they do not reach the model: the expected command
  // further down has neither.
  c->set_working_directory("/tmp");
  c->set_max_stdout_bytes(7);
  a->add_mqtt()->set_name("m");
  a->add_modbus()->set_name("p");

  ConfigUpdate r = FromProtoConfigUpdate(&u);
  ASSERT_EQ(r.Apps.size(), 4u);
  EXPECT_EQ(r.Apps[0].ID, "b");
  EXPECT_EQ(r.Apps[1].ID, "a");
  EXPECT_EQ(r.Apps[2].ID, "b");
  EXPECT_EQ(r.Apps[3].ID, "");
  const EdgeAppDefinition& d = r.Apps[0];
  EXPECT_EQ(d.Version, "v-b");
  EXPECT_EQ(d.LogLevel, "WARN");
  EXPECT_EQ(d.OnMessage, "exports = {}");
  EXPECT_EQ(d.Handlers.at("tick"), "return 1");
  EXPECT_EQ(d.Libraries.at("util"), "return {}");
  ASSERT_EQ(d.Triggers.size(), 1u);
  // Path and pattern were never set on the wire and come out as empty texts.
  EXPECT_EQ(d.Triggers[0], (TriggerSpec{"Cron", "every", "tick", "@every 1s", "", ""}));
  ASSERT_TRUE(d.Config.has_value());
  // A protobuf Struct holds numbers as doubles, so the 5 arrives as a float and not as an integer.
  EXPECT_TRUE(d.Config->at("n").IsFloat());
  EXPECT_EQ(d.Config->at("n").AsFloat(), 5.0);
  EXPECT_EQ(d.Config->at("s").AsString(), "x");
  EXPECT_TRUE(d.Config->at("l").AsList()[0].AsBoolean());
  ASSERT_EQ(d.Commands.size(), 1u);
  ExecCommandSpec want;
  want.Name = "ls";
  want.Path = "/bin/ls";
  want.Args = {"-l"};
  want.Outputs = {"out"};
  want.TimeoutMs = 100;
  EXPECT_EQ(d.Commands[0], want);  // no working folder, no stdout cap
  EXPECT_EQ(d.MQTT.size(), 1u);
  EXPECT_EQ(d.Modbus.size(), 1u);
  // App 1 had only its id and version set; its config is absent rather than an empty map.
  EXPECT_FALSE(r.Apps[1].Config.has_value());
  EXPECT_TRUE(r.Apps[1].LogLevel.empty());
}

TEST(FromProtoConfigUpdate, RouteAuthByExactMode) {
  // hasAuth separates a missing auth message, which gives an empty mode, from a present one with
  // an empty mode, which gives "none".
  struct Case {
    const char* what;
    bool hasAuth;
    const char* mode;
    RouteAuth want;
  } cases[] = {
      {"absent", false, "", {"", {}}},
      {"empty mode", true, "", {"none", {}}},
      {"none drops credentials", true, "none", {"none", {}}},
      {"basic keeps basic only", true, "basic", {"basic", {"u:p"}}},
      {"bearer keeps tokens only", true, "bearer", {"bearer", {"tok"}}},
      {"case differs", true, "Basic", {"Basic", {}}},
      {"unknown", true, "mtls", {"mtls", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    v1::ControllerConfigHTTPRoute r;
    r.set_method("GET");
    r.set_path("/x");
    r.set_handler("h");
    r.set_max_body_bytes(1 << 20);
    if (c.hasAuth) {
      r.mutable_auth()->set_mode(c.mode);
      // Both lists are filled for every case with auth, so the expected value shows which one the
      // mode picks, or that neither is taken.
      r.mutable_auth()->add_basic_credentials("u:p");
      r.mutable_auth()->add_bearer_tokens("tok");
    }
    HTTPRouteSpec s = HTTPRouteFromProto(r);
    EXPECT_EQ(s.Auth, c.want);
    EXPECT_EQ(s.MaxBodyBytes, 1 << 20);
    // The time-out was not set on the wire, so the model's default of 0 remains.
    EXPECT_EQ(s.TimeoutMs, 0);
  }
}

}  // namespace
}  // namespace edgeapp
