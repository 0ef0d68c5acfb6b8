#include "internal/discovery/inventory.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace discovery {
namespace {

// Eight of the twelve rows are eligible for a "::" listener. The others are an interface that is
// down, a text without a slash, a multicast address and the unspecified address. The rows are out
// of rank order, so the expected lists also prove the sorting.
const std::vector<InterfaceAddress> kMachine = {
    {"lo", "127.0.0.1/8", true},
    {"lo", "::1/128", true},
    {"eth0", "192.168.1.20/24", true},
    {"eth0", "fe80::1/64", true},
    {"eth0", "2001:db8:5::20/64", true},
    {"wlan 1", "10.0.0.7/8", true},
    {"wlan 1", "fe80::7/64", true},
    {"down0", "172.16.0.9/16", false},
    {"eth0", "169.254.3.4/16", true},
    {"eth0", "not-an-address", true},
    {"eth0", "224.0.0.251/32", true},
    {"eth0", "0.0.0.0/0", true},
};

std::vector<std::string> URLs(const InventoryResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.endpoints) out.push_back(e.URL);
  return out;
}

TEST(Inventory, ListsWhatTheListenerReachesInRankOrder) {
  struct Case {
    const char* what;
    ListenerAddress listener;
    std::vector<std::string> filter;
    bool ipv6_only;
    std::vector<std::string> urls;
  } cases[] = {
      {"IPv4 wildcard: IPv4 only, down interfaces left out",
       {"0.0.0.0", "", 8080},
       {},
       false,
       {"http://192.168.1.20:8080", "http://10.0.0.7:8080", "http://169.254.3.4:8080", "http://127.0.0.1:8080"}},
      {"IPv6 wildcard: both families, zones escaped",
       {"::", "", 8080},
       {},
       false,
       {"http://192.168.1.20:8080", "http://10.0.0.7:8080", "http://[2001:db8:5::20]:8080",
        "http://169.254.3.4:8080", "http://[fe80::1%25eth0]:8080", "http://[fe80::7%25wlan%201]:8080",
        "http://127.0.0.1:8080", "http://[::1]:8080"}},
      {"IPv6 wildcard, IPv6 only",
       {"", "", 8080},
       {},
       true,
       {"http://[2001:db8:5::20]:8080", "http://[fe80::1%25eth0]:8080", "http://[fe80::7%25wlan%201]:8080",
        "http://[::1]:8080"}},
      {"a specific address", {"10.0.0.7", "", 1903}, {}, false, {"http://10.0.0.7:1903"}},
      {"a zone picks its interface", {"::", "eth0", 80}, {}, true, {"http://[2001:db8:5::20]:80", "http://[fe80::1%25eth0]:80"}},
      {"an interface filter", {"0.0.0.0", "", 80}, {"wlan 1"}, false, {"http://10.0.0.7:80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = inventory(c.listener, "", c.filter, c.ipv6_only, kMachine, {});
    EXPECT_FALSE(r.error);
    EXPECT_EQ(URLs(r), c.urls);
  }

  auto r = inventory({"::", "", 8080}, "", {}, false, kMachine, {});
  ASSERT_EQ(r.endpoints.size(), 8u);
  EXPECT_EQ(r.endpoints[0], (Endpoint{"192.168.1.20", "eth0", "ipv4", "private", "http://192.168.1.20:8080", 8080}));
  EXPECT_EQ(r.endpoints[2].Scope, "global");
  EXPECT_EQ(r.endpoints[3].Scope, "link-local");
  EXPECT_EQ(r.endpoints[4].IP, "fe80::1");  // without zone
  EXPECT_EQ(r.endpoints[7].Scope, "loopback");
  EXPECT_EQ(r.endpoints[7].Family, "ipv6");
}

TEST(Inventory, PicksThePreferredURL) {
  struct Case {
    const char* what;
    std::string preferred;
    std::vector<std::string> routes;
    std::string url, reason;
    bool error;
  } cases[] = {
      {"operator override", "10.0.0.7", {"192.168.1.20"}, "http://10.0.0.7:8080", "operator override", false},
      {"override with a mapped form", "::ffff:10.0.0.7", {}, "http://10.0.0.7:8080", "operator override", false},
      {"override not listed", "10.9.9.9", {}, "", "", true},
      {"override not an address", "plant", {}, "", "", true},
      {"route source of IPv4 first", "", {"10.0.0.7", "2001:db8:5::20"}, "http://10.0.0.7:8080",
       "route-selected source (default-route estimate)", false},
      {"route source of IPv6 when IPv4 is not listed", "", {"10.1.1.1", "2001:db8:5::20"},
       "http://[2001:db8:5::20]:8080", "route-selected source (default-route estimate)", false},
      {"no route: the first after sorting", "", {}, "http://192.168.1.20:8080", "deterministic interface fallback",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = inventory({"::", "", 8080}, c.preferred, {}, false, kMachine, c.routes);
    EXPECT_EQ(r.preferred_url, c.url);
    EXPECT_EQ(r.preferred_reason, c.reason);
    ASSERT_EQ(r.error.has_value(), c.error);
    if (c.error) {
      EXPECT_EQ(r.error->Text(), "preferred IP is not an eligible listening address");
      EXPECT_EQ(r.endpoints.size(), 8u);  // still listed
    }
  }
  // An address that no interface holds is still a valid listener: nothing matches, so the list and
  // the preferred URL are empty without an error.
  auto none = inventory({"192.168.9.9", "", 8080}, "", {}, false, kMachine, {});
  EXPECT_TRUE(none.endpoints.empty());
  EXPECT_EQ(none.preferred_url, "");
  EXPECT_FALSE(none.error);
}

TEST(Inventory, RefusesAListenerWithoutPort) {
  // Port 0 fails the range check; "unix:/x" has a good port, so its refusal comes from the address
  // failing to parse.
  for (const ListenerAddress& l : {ListenerAddress{"0.0.0.0", "", 0}, ListenerAddress{"unix:/x", "", 80}}) {
    auto r = inventory(l, "", {}, false, kMachine, {});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), "discovery requires a bound TCP listener");
    EXPECT_TRUE(r.endpoints.empty());
  }
}

// "::1:80" is refused because the last colon leaves "::1" as a host with colons but no brackets,
// "[::1:80" because its host "[::1" has no closing bracket.
TEST(Inventory, ReadsListenerAddresses) {
  struct Case {
    std::string text;
    std::optional<ListenerAddress> want;
  } cases[] = {
      {"0.0.0.0:8080", ListenerAddress{"0.0.0.0", "", 8080}},
      {"[::]:1903", ListenerAddress{"::", "", 1903}},
      {"[fe80::1%eth0]:80", ListenerAddress{"fe80::1", "eth0", 80}},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:http", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1:80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseListenerAddress(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->ip, c.want->ip);
    EXPECT_EQ(got->zone, c.want->zone);
    EXPECT_EQ(got->port, c.want->port);
  }
}

TEST(Inventory, ReadsThisMachine) {
  auto r = Inventory({"0.0.0.0", "", 8080}, "", {}, false);
  ASSERT_FALSE(r.error) << r.error->Text();
  ASSERT_FALSE(r.endpoints.empty());
  EXPECT_EQ(r.endpoints.back().URL, "http://127.0.0.1:8080");  // loopback ranks last
  // Any endpoint is enough for this, as the fallback takes the first when no route source matches.
  EXPECT_FALSE(r.preferred_url.empty());
}

}  // namespace
}  // namespace discovery
