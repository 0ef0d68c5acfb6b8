/*
 * Checks reference resolution at two levels: single values through ResolveConfigRef, and whole
 * definitions through ResolveConfigRefsInBundle. Error texts are compared in full, so a change in
 * wording, quoting or type spelling breaks these tests.
 */
#include "internal/edgeapp/config_refs.h"

#include <gtest/gtest.h>

namespace edgeapp {
namespace {

// Config is set even when cfg is empty, so AppWith({}) gives an app with a configuration that
// holds no names, not one without a configuration.
EdgeAppDefinition AppWith(ConfigMap cfg) {
  EdgeAppDefinition d;
  d.ID = "app";
  d.Config = std::move(cfg);
  return d;
}

TEST(ConfigRefs, OnlyAWholeReferenceResolves) {
  // The value of "ref" is itself a reference, which shows that a looked-up value is returned as it
  // stands. "n" is there for the type error.
  ConfigMap cfg{{"pw", lua::HostValue("s3cret")}, {"n", lua::HostValue(5.0)}, {"ref", lua::HostValue("${config:pw}")}};
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"${config:pw}", "s3cret"},
      {"plain", "plain"},
      {"x${config:pw}", "x${config:pw}"},
      {"${config:pw}y", "${config:pw}y"},
      {"${config:pw}${config:pw}", "${config:pw}${config:pw}"},
      {"${config:}", "${config:}"},
      {"${config:ref}", "${config:pw}"},  // not resolved again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ResolveConfigRef(c.value, &cfg).value(), c.want);
  }
  EXPECT_EQ(ResolveConfigRef("${config:nope}", &cfg).error().Text(), "config ref \"nope\" not found");
  EXPECT_EQ(ResolveConfigRef("${config:n}", &cfg).error().Text(), "config ref \"n\" is not a string (got float64)");
  EXPECT_EQ(ResolveConfigRef("${config:pw}", nullptr).error().Text(), "config ref \"pw\" not found");
}

TEST(ConfigRefs, CredentialFieldsResolveInPlaceAndOthersStayLiteral) {
  EdgeAppDefinition d = AppWith({{"pw", lua::HostValue("s3cret")}, {"user", lua::HostValue("bob")}});
  connectors::MQTTBrokerSpec b;
  b.Name = "broker";
  b.Username = "${config:user}";
  b.Password = "${config:pw}";
  // URL and the SNMP community below are not among the walked fields, so the same reference has to
  // stay as literal text there.
  b.URL = "${config:pw}";
  b.Will = connectors::MQTTWillSpec{"t", "${config:pw}", 0, false};
  d.MQTT.push_back(b);
  connectors::OPCUAEndpointSpec e;
  e.Name = "plc";
  // The empty client key is not a reference and passes through without a lookup.
  e.Security = connectors::OPCUASecuritySpec{"p", "m", "${config:pw}", ""};
  d.OPCUA.push_back(e);
  connectors::SNMPDeviceSpec s;
  s.Community = "${config:pw}";
  d.SNMP.push_back(s);

  ASSERT_TRUE(ResolveConfigRefsInBundle(d).has_value());
  EXPECT_EQ(d.MQTT[0].Username, "bob");
  EXPECT_EQ(d.MQTT[0].Password, "s3cret");
  EXPECT_EQ(d.MQTT[0].URL, "${config:pw}");
  EXPECT_EQ(d.MQTT[0].Will->Payload, "s3cret");
  EXPECT_EQ(d.OPCUA[0].Security->ClientCertPEM, "s3cret");
  EXPECT_EQ(d.SNMP[0].Community, "${config:pw}");
  EXPECT_EQ(d.Config->at("pw").AsString(), "s3cret");  // the values themselves are unchanged
}

TEST(ConfigRefs, FirstFailureNamesItsField) {
  EdgeAppDefinition d = AppWith({});
  connectors::MQTTBrokerSpec b;
  // The quote in the name checks that the path in the error escapes it.
  b.Name = "b\"1";
  b.Password = "${config:pw}";
  // Both the password and the CA certificate point at missing names. The password is visited
  // first, so its error is the one expected.
  b.TLS = connectors::MQTTTLSSpec{"${config:ca}", "", "", false};
  d.MQTT.push_back(b);
  EXPECT_EQ(ResolveConfigRefsInBundle(d).error().Text(), "mqtt[\"b\\\"1\"].password: config ref \"pw\" not found");

  EdgeAppDefinition o = AppWith({{"n", lua::HostValue(true)}});
  connectors::OPCUAEndpointSpec e;
  e.Name = "plc";
  // The reference sits in the username slot and names a boolean, so the lookup succeeds and the
  // type check fails.
  e.Auth = connectors::OPCUAAuthSpec{"user", "${config:n}", ""};
  o.OPCUA.push_back(e);
  EXPECT_EQ(ResolveConfigRefsInBundle(o).error().Text(),
            "opcua[\"plc\"].auth.username: config ref \"n\" is not a string (got bool)");
}

}  // namespace
}  // namespace edgeapp
