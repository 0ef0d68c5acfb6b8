/*
 * Pins the messages of the endpoint rules and the client options built from an endpoint. The tests
 * start from Good(), a declaration that passes, and change a few fields, so that an error can be
 * traced to the change. ErrorOf turns the outcome into text, where an empty text means accepted.
 * The validation table gets by with dummy PEM texts, while the options test needs a generated
 * certificate because building the options decodes it.
 */
#include "internal/connectors/opcua/validate.h"

#include <gtest/gtest.h>

#include "internal/connectors/opcua/options.h"
#include "internal/opcua/testing.h"

namespace opcuaconn {
namespace {

using connectors::OPCUAAuthSpec;
using connectors::OPCUAEndpointSpec;
using connectors::OPCUASecuritySpec;

// The names a subscription may refer to; "nope" in the table below is left out on purpose.
const std::set<std::string> kHandlers = {"onChange", "other"};

// This baseline must stay valid: if it broke a rule itself, rows about later checks would see that
// message instead of their own. Auth, Security and the reconnect interval keep their defaults, and
// a test that needs them sets them.
OPCUAEndpointSpec Good() {
  OPCUAEndpointSpec ep;
  ep.Name = "plc";
  ep.Endpoint = "opc.tcp://127.0.0.1:4840/ua";
  ep.Subscriptions["ns=1;s=Counter"] = {"onChange", 0, 0};
  return ep;
}

// Passes a single endpoint, so the rule on duplicate names cannot fire here.
std::string ErrorOf(const OPCUAEndpointSpec& ep) {
  auto st = ValidateOPCUAEndpoints({ep}, kHandlers);
  return st ? "" : st.error().Text();
}

TEST(ValidateOPCUAEndpoints, RulesInOrderWithTheirMessages) {
  struct Case {
    const char* what;
    std::function<void(OPCUAEndpointSpec&)> change;
    std::string want;
  };
  // These are not PEM at all: validation only asks whether the two texts are empty, so any
  // non-empty text serves.
  const std::string cert = "CERT", key = "KEY";
  // An empty want marks a change that must still be accepted, such as the scheme in capitals; a
  // policy name in the wrong case is refused. The "Encrypt" row needs no certificate, since the
  // mode's name is checked before the need for one.
  std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"no name", [](auto& e) { e.Name = ""; }, "opcua endpoint: name is required"},
      {"no url", [](auto& e) { e.Endpoint = ""; }, "opcua endpoint \"plc\": endpoint url is required"},
      {"bad url", [](auto& e) { e.Endpoint = "opc.tcp://h\x01"; },
       "opcua endpoint \"plc\": invalid url: invalid control character in URL"},
      {"scheme", [](auto& e) { e.Endpoint = "http://h:1"; },
       "opcua endpoint \"plc\": unsupported scheme \"http\" (want opc.tcp)"},
      {"scheme any case", [](auto& e) { e.Endpoint = "OPC.TCP://h:1"; }, ""},
      {"no host", [](auto& e) { e.Endpoint = "opc.tcp:///path"; }, "opcua endpoint \"plc\": url is missing host"},
      {"username upper case", [](auto& e) { e.Auth = OPCUAAuthSpec{"USERNAME", "u", "p"}; }, ""},
      {"username without password", [](auto& e) { e.Auth = OPCUAAuthSpec{"username", "u", ""}; },
       "opcua endpoint \"plc\": auth mode 'username' requires both username and password"},
      {"certificate without security", [](auto& e) { e.Auth = OPCUAAuthSpec{"certificate", "", ""}; },
       "opcua endpoint \"plc\": auth mode 'certificate' requires security.clientCertPem and security.clientKeyPem"},
      {"certificate with security",
       [&](auto& e) {
         // Both parts are needed: certificate auth looks for the pair in Security, and the policy
         // and mode set there require the same pair.
         e.Auth = OPCUAAuthSpec{"certificate", "", ""};
         e.Security = OPCUASecuritySpec{"Basic256Sha256", "SignAndEncrypt", cert, key};
       },
       ""},
      {"unknown auth", [](auto& e) { e.Auth = OPCUAAuthSpec{"kerberos", "", ""}; },
       "opcua endpoint \"plc\": unknown auth mode \"kerberos\" (want anonymous, username, or certificate)"},
      {"policy case matters", [](auto& e) { e.Security = OPCUASecuritySpec{"basic256sha256", "", "", ""}; },
       "opcua endpoint \"plc\": unknown securityPolicy \"basic256sha256\" (want None, Basic128Rsa15, Basic256, "
       "Basic256Sha256)"},
      {"unknown mode", [](auto& e) { e.Security = OPCUASecuritySpec{"None", "Encrypt", "", ""}; },
       "opcua endpoint \"plc\": unknown securityMode \"Encrypt\" (want None, Sign, SignAndEncrypt)"},
      {"cert without key", [&](auto& e) { e.Security = OPCUASecuritySpec{"None", "None", cert, ""}; },
       "opcua endpoint \"plc\": security clientCertPem and clientKeyPem must both be set or both empty"},
      {"none with encrypt needs cert", [](auto& e) { e.Security = OPCUASecuritySpec{"None", "SignAndEncrypt", "", ""}; },
       "opcua endpoint \"plc\": securityPolicy=\"None\" securityMode=\"SignAndEncrypt\" requires clientCertPem and "
       "clientKeyPem"},
      {"none none", [](auto& e) { e.Security = OPCUASecuritySpec{"None", "None", "", ""}; }, ""},
      {"negative interval", [](auto& e) { e.ReconnectIntervalMS = -1; },
       "opcua endpoint \"plc\": reconnectIntervalMs must be non-negative"},
      {"no subscriptions", [](auto& e) { e.Subscriptions.clear(); },
       "opcua endpoint \"plc\": subscriptions must have at least one entry"},
      {"empty node", [](auto& e) { e.Subscriptions = {{"", {"onChange", 0, 0}}}; },
       "opcua endpoint \"plc\": empty node id in subscriptions"},
      {"empty handler", [](auto& e) { e.Subscriptions = {{"i=85", {"", 0, 0}}}; },
       "opcua endpoint \"plc\": subscription \"i=85\" has empty handler"},
      {"unknown handler", [](auto& e) { e.Subscriptions = {{"i=85", {"nope", 0, 0}}}; },
       "opcua endpoint \"plc\": subscription \"i=85\" references unknown handler \"nope\""},
      {"negative sampling", [](auto& e) { e.Subscriptions = {{"i=85", {"onChange", -5, 0}}}; },
       "opcua endpoint \"plc\": subscription \"i=85\" samplingMs must be non-negative"},
      {"same handler twice", [](auto& e) { e.Subscriptions["i=85"] = {"onChange", 0, 0}; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh endpoint for each row, or one row's change would carry over into the next.
    auto ep = Good();
    c.change(ep);
    EXPECT_EQ(ErrorOf(ep), c.want) << c.what;
  }
  auto ep = Good();
  ep.Subscriptions = {{"ns=x;s=A", {"onChange", 0, 0}}};
  // Only the start is compared, because the text after the node id comes from ParseNodeId.
  EXPECT_TRUE(ErrorOf(ep).starts_with("opcua endpoint \"plc\": invalid node id \"ns=x;s=A\": ")) << ErrorOf(ep);
}

TEST(ValidateOPCUAEndpoints, DuplicateNameOnlyAfterTheSecondPassesItsOwnChecks) {
  auto a = Good(), b = Good();
  // b shares a's name and has no subscriptions, so it breaks two rules; the message shows that its
  // own checks run before the names are compared.
  b.Subscriptions = {};
  EXPECT_EQ(ValidateOPCUAEndpoints({a, b}, kHandlers).error().Text(),
            "opcua endpoint \"plc\": subscriptions must have at least one entry");
  EXPECT_EQ(ValidateOPCUAEndpoints({a, Good()}, kHandlers).error().Text(), "opcua endpoint name \"plc\" is duplicated");
}

TEST(BuildOPCUAClientOptions, SecurityIdentityAndPEMFailures) {
  auto cert = opcua::testing::MakeCertificate("urn:test:client");
  auto ep = Good();
  ep.ReconnectIntervalMS = 250;
  // Written with a capital, which the option builder has to accept as the validation does.
  ep.Auth = OPCUAAuthSpec{"Certificate", "", ""};
  ep.Security = OPCUASecuritySpec{"Basic256Sha256", "SignAndEncrypt", cert.cert_pem, cert.key_pkcs1_pem};
  auto o = BuildOPCUAClientOptions(ep, {});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->reconnect_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(o->security_policy, "Basic256Sha256");
  EXPECT_EQ(o->security_mode, opcua::SecurityMode::kSignAndEncrypt);
  EXPECT_EQ(o->client_cert_der, cert.der);
  EXPECT_EQ(o->identity.kind, opcua::Identity::Kind::kCertificate);
  // The first build used the key in its PKCS#1 form; the PKCS#8 form must be accepted as well.
  ep.Security->ClientKeyPEM = cert.key_pkcs8_pem;
  EXPECT_TRUE(BuildOPCUAClientOptions(ep, {}));

  // A readable PEM block of the wrong kind, so the message can name the type that was found.
  ep.Security->ClientCertPEM = cert.key_pkcs8_pem;
  EXPECT_EQ(BuildOPCUAClientOptions(ep, {}).error().Text(),
            "client cert: PEM block type \"PRIVATE KEY\", want CERTIFICATE");
  // The good certificate goes back first, or its error would hide the one about the key.
  ep.Security->ClientCertPEM = cert.cert_pem;
  ep.Security->ClientKeyPEM = "junk";
  EXPECT_EQ(BuildOPCUAClientOptions(ep, {}).error().Text(), "client key: no PEM block found");

  auto plain = Good();
  plain.Auth = OPCUAAuthSpec{"username", "u", "p"};
  auto p = BuildOPCUAClientOptions(plain, {});
  ASSERT_TRUE(p);
  // This endpoint sets neither an interval nor a security block, so the next checks pin the
  // defaults: 5000 ms, policy "None" and mode kNone.
  EXPECT_EQ(p->reconnect_interval, std::chrono::milliseconds(5000));
  EXPECT_EQ(p->security_policy, "None");
  EXPECT_EQ(p->security_mode, opcua::SecurityMode::kNone);
  EXPECT_EQ(p->identity.kind, opcua::Identity::Kind::kUserName);
  EXPECT_EQ(p->identity.user_name, "u");
}

}  // namespace
}  // namespace opcuaconn
