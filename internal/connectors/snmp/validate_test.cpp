/*
 * Pins the exact message of the validation rules, which people read when a spec is refused. Good()
 * supplies a device that passes, and a table of small edits breaks it one way at a time, with an
 * empty expected text meaning that the edit is still valid. Separate tests cover the order of the
 * duplicate check, the OID syntax and the folding of protocol names.
 */
#include "internal/connectors/snmp/validate.h"

#include <functional>

#include <gtest/gtest.h>

namespace snmp {
namespace {

using connectors::SNMPDeviceSpec;

// The baseline has to stay valid under the handler set {"onPoll"}: if it broke a rule itself, the
// rows would report that fault instead of their own.
SNMPDeviceSpec Good() {
  SNMPDeviceSpec d;
  d.Name = "ups";
  d.Host = "10.0.0.5";
  d.Community = "public";
  connectors::SNMPPollGroupSpec g;
  g.Name = "fast";
  // The lowest interval allowed; the row with 99 tests the other side of the limit.
  g.IntervalMs = 100;
  g.Handler = "onPoll";
  g.OIDs = connectors::StringMap{{"uptime", ".1.3.6.1.2.1.1.3.0"}};
  d.PollGroups.push_back(g);
  return d;
}

// The user is always filled in, so a row about a missing user clears it afterwards. Privacy
// defaults to absent, which is valid alone.
connectors::SNMPV3Spec V3(std::string auth, std::string authKey, std::string priv = "", std::string privKey = "") {
  return {"admin", std::move(auth), std::move(authKey), std::move(priv), std::move(privKey), ""};
}

TEST(ValidateSNMPDevices, EveryRuleHasItsMessage) {
  struct Case {
    std::function<void(SNMPDeviceSpec&)> change;
    std::string want;  // empty: valid
  };
  // Matches the name set in Good(). The row that empties the name cannot use it, since that
  // message has no device to quote.
  const std::string p = "snmp device \"ups\": ";
  // Where several fields change, the checks' order decides the message. The "3DES" row sets a key
  // as well, and the row with a privacy key but no protocol keeps authentication valid, so that
  // each reaches the rule it is meant for. The duplicated group is an exact copy, so it passes its
  // own checks and fails only on its name.
  const std::vector<Case> cases = {
      {[](auto&) {}, ""},
      {[](auto& d) { d.Version = "V2C"; }, ""},
      {[](auto& d) { d.Version = "v3"; d.V3 = V3("sha2-256", "k", "AES128", "p"); }, ""},
      {[](auto& d) { d.Version = "v3"; d.V3 = V3("", ""); }, ""},
      {[](auto& d) { d.Version = "v3"; d.V3 = V3("SHA1", "k", "aes256c", "p"); d.Community = "ignored"; }, ""},
      {[](auto& d) { d.Name = ""; }, "snmp device: name is required"},
      {[](auto& d) { d.Host = ""; }, p + "host is required"},
      {[](auto& d) { d.Port = -1; }, p + "port must be non-negative"},
      {[](auto& d) { d.TimeoutMs = -1; }, p + "timeoutMs must be non-negative"},
      {[](auto& d) { d.Retries = -1; }, p + "retries must be non-negative"},
      {[](auto& d) { d.Community = ""; }, p + "community is required for v2c"},
      {[](auto& d) { d.Version = "v1"; }, p + "unknown version \"v1\" (want v2c or v3)"},
      {[](auto& d) { d.Version = "v3"; }, p + "v3 block is required for v3"},
      {[](auto& d) { d.Version = "v3"; d.V3 = V3("SHA", "k"); d.V3->User = ""; }, p + "v3.user is required"},
      {[](auto& d) { d.Version = "v3"; d.V3 = V3("sha3", "k"); },
       p + "unknown v3.authProtocol \"sha3\" (want MD5, SHA/SHA1, or SHA2-{224,256,384,512} / SHA{224,256,384,512})"},
      {[](auto& d) { d.Version = "v3"; d.V3 = V3("MD5", ""); },
       p + "v3.authProtocol and v3.authKey must both be set or both empty"},
      {[](auto& d) { d.Version = "v3"; d.V3 = V3("MD5", "k", "3DES", "p"); },
       p + "unknown v3.privProtocol \"3DES\" (want DES, AES/AES128, AES192, or AES256)"},
      {[](auto& d) { d.Version = "v3"; d.V3 = V3("MD5", "k", "", "p"); },
       p + "v3.privProtocol and v3.privKey must both be set or both empty"},
      {[](auto& d) { d.Version = "v3"; d.V3 = V3("", "", "DES", "p"); },
       p + "v3.privProtocol requires v3.authProtocol to also be set"},
      {[](auto& d) { d.PollGroups.clear(); }, p + "pollGroups must have at least one entry"},
      {[](auto& d) { d.PollGroups[0].Name = ""; }, p + "poll group name is required"},
      {[](auto& d) { d.PollGroups[0].IntervalMs = 99; }, p + "poll group \"fast\" intervalMs must be ≥ 100 (got 99)"},
      {[](auto& d) { d.PollGroups[0].Handler = ""; }, p + "poll group \"fast\" handler is required"},
      {[](auto& d) { d.PollGroups[0].Handler = "nope"; }, p + "poll group \"fast\" references unknown handler \"nope\""},
      {[](auto& d) { d.PollGroups[0].OIDs.reset(); },
       p + "poll group \"fast\" must declare at least one of oids or walkPrefixes"},
      {[](auto& d) { d.PollGroups[0].OIDs.reset(); d.PollGroups[0].WalkPrefixes = connectors::StringMap{{"if", "1.3"}}; },
       ""},
      {[](auto& d) { (*d.PollGroups[0].OIDs)[""] = "1.3"; }, p + "poll group \"fast\" has an empty oid label"},
      {[](auto& d) { (*d.PollGroups[0].OIDs)["bad"] = "1"; },
       p + "poll group \"fast\" oid \"bad\": oid \"1\" must have at least two components"},
      {[](auto& d) { d.PollGroups[0].WalkPrefixes = connectors::StringMap{{"", "1.3"}}; },
       p + "poll group \"fast\" has an empty walk label"},
      {[](auto& d) { d.PollGroups[0].WalkPrefixes = connectors::StringMap{{"w", "1..3"}}; },
       p + "poll group \"fast\" walkPrefix \"w\": oid \"1..3\" has an empty component"},
      {[](auto& d) { d.PollGroups.push_back(d.PollGroups[0]); }, p + "poll group name \"fast\" is duplicated"},
  };
  for (const auto& c : cases) {
    // A fresh device per row, so no edit leaks into the next.
    auto d = Good();
    c.change(d);
    auto st = ValidateSNMPDevices({d}, {"onPoll"});
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
      // validation failed.
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

// The first call has two valid devices of one name, so only the name clash is left to report. Once
// the second device also lacks a host, the host error must win, because an entry is checked
// completely before its name is compared.
TEST(ValidateSNMPDevices, ADuplicateNameIsReportedOnlyAfterTheEntryItself) {
  auto a = Good(), b = Good();
  EXPECT_EQ(ValidateSNMPDevices({a, b}, {"onPoll"}).error().Text(), "snmp device name \"ups\" is duplicated");
  b.Host = "";
  EXPECT_EQ(ValidateSNMPDevices({a, b}, {"onPoll"}).error().Text(), "snmp device \"ups\": host is required");
}

// The valid rows show that the leading dot is optional and that a plus sign is accepted. ".1" is
// too short because the dot adds no component, "+-3" counts as non-numeric while "-3" counts as
// negative, and a number too large for 64 signed bits falls under non-numeric too.
TEST(ValidateOID, TheSyntaxRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".1.3.6.1.2.1.1.3.0", ""},
      {"1.3.6.1.2.1.1.3.0", ""},
      {"1.+3", ""},
      {"", "oid is empty"},
      {"1", "oid \"1\" must have at least two components"},
      {".1", "oid \".1\" must have at least two components"},
      {"1..3", "oid \"1..3\" has an empty component"},
      {"1.3.", "oid \"1.3.\" has an empty component"},
      {"1.3.x", "oid \"1.3.x\" has non-numeric component \"x\""},
      {"1.+-3", "oid \"1.+-3\" has non-numeric component \"+-3\""},
      {"1.99999999999999999999", "oid \"1.99999999999999999999\" has non-numeric component \"99999999999999999999\""},
      {"1.-3", "oid \"1.-3\" has negative component \"-3\""},
  };
  for (const auto& [oid, want] : cases) {
    auto st = ValidateOID(oid);
    // An empty expected text means the OID must pass; the other branch compares against "" on
    // success, so an OID wrongly accepted shows up as a mismatch.
    if (want.empty()) EXPECT_TRUE(st.has_value()) << oid;
    else EXPECT_EQ(st ? "" : st.error().Text(), want) << oid;
  }
}

// Input case does not matter, names already in their final spelling only change case, and the
// trailing C of "aes192c" survives.
TEST(NormalizeSNMPProtocols, SpellingsFold) {
  EXPECT_EQ(NormalizeSNMPAuthProtocol("sha2-256"), "SHA256");
  EXPECT_EQ(NormalizeSNMPAuthProtocol("Sha1"), "SHA");
  EXPECT_EQ(NormalizeSNMPAuthProtocol("sha512"), "SHA512");
  EXPECT_EQ(NormalizeSNMPPrivProtocol("aes128"), "AES");
  EXPECT_EQ(NormalizeSNMPPrivProtocol("aes192c"), "AES192C");
}

}  // namespace
}  // namespace snmp
