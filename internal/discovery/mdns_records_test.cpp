/*
 * Tests the mDNS record functions with values alone, and the parts of Responder that need no
 * network partner: label checks, states and errors. Records builds the five-record set shared by
 * several tests: PTR, SRV, TXT, A, AAAA, in that order, so an index such as records[3] means the A
 * record. Changed copies of those records, put into hand-built messages, play the part of other
 * hosts.
 */
#include "internal/discovery/mdns_records.h"

#include <gtest/gtest.h>

#include "internal/discovery/responder.h"

namespace discovery::mdns {
namespace {

// MakeRecords reads just the IP and the port, so interface, scope and the empty URL are fillers,
// and the family given here has no effect on the record type.
Endpoint E(std::string ip, std::string family = "ipv4", int64_t port = 8080) {
  return Endpoint{std::move(ip), "eth0", std::move(family), "private", "", port};
}

std::vector<dns::Record> Records() { return *MakeRecords("plant-01", {E("192.168.1.20"), E("fd00::5", "ipv6")}); }

TEST(MDNSResponder, LabelsAreCheckedAndLowerCased) {
  auto r = Responder::New("Plant-01");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Status(), (MDNSStatus{"idle", "plant-01.trellan.local", "", ""}));
  // One text for each rule: 64 characters is one too long, an underscore isn't allowed, a hyphen
  // may not stand at either end, and the label may not be empty. 63 characters are accepted below.
  for (const std::string& bad : {std::string(64, 'a'), std::string("plant_01"), std::string("-plant"),
                                 std::string("plant-"), std::string("")}) {
    SCOPED_TRACE(bad);
    auto refused = Responder::New(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "mDNS name must be a DNS label of 1\u201363 letters, digits or hyphens");
  }
  EXPECT_TRUE(Responder::New(std::string(63, 'a')));
}

TEST(MDNSResponder, OnlyLoopbackEndpointsLeaveItUnavailableWithoutError) {
  auto r = *Responder::New("plant-01");
  Endpoint lo{"127.0.0.1", "lo", "ipv4", "loopback", "http://127.0.0.1:8080", 8080};
  EXPECT_TRUE(r->Update({lo}));
  EXPECT_EQ(r->Status().State, "unavailable");
  EXPECT_EQ(r->Status().Error, "");
  // An interface that doesn't exist gives the failure without depending on the machine's network.
  // Update's error has the prefix "mDNS: ", while the text in Status goes without.
  Endpoint missing{"10.1.2.3", "no-such-if0", "ipv4", "private", "http://10.1.2.3:8080", 8080};
  auto st = r->Update({lo, missing});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mDNS: multicast unavailable on no-such-if0");
  EXPECT_EQ(r->Status().Error, "multicast unavailable on no-such-if0");
  r->Close();
  EXPECT_EQ(r->Status().State, "stopped");
}

TEST(MDNSRecords, HoldTheServiceTheHostAndEveryAddress) {
  auto records = *MakeRecords("plant-01", {E("192.168.1.20"), E("fd00::5", "ipv6"), E("::ffff:10.0.0.1", "ipv4")});
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].type, dns::kTypePTR);
  EXPECT_EQ(records[0].name, "_amblen-trellan._tcp.local.");
  EXPECT_EQ(records[0].klass, 1);
  EXPECT_EQ(records[0].target, "plant-01._amblen-trellan._tcp.local.");
  EXPECT_EQ(records[1].type, dns::kTypeSRV);
  // 32769 is 0x8001, class IN with the top bit; the PTR above has plain 1.
  EXPECT_EQ(records[1].klass, 32769);
  EXPECT_EQ(records[1].port, 8080);
  EXPECT_EQ(records[1].target, "plant-01.trellan.local.");
  EXPECT_EQ(records[2].txt, (std::vector<std::string>{"txtvers=1", "path=/", "scheme=http"}));
  EXPECT_EQ(records[3].type, dns::kTypeA);
  EXPECT_EQ(records[3].address, std::string("\xC0\xA8\x01\x14", 4));
  EXPECT_EQ(records[4].type, dns::kTypeAAAA);
  EXPECT_EQ(records[5].type, dns::kTypeA);  // IPv4-mapped
  EXPECT_EQ(records[5].address, std::string("\x0A\x00\x00\x01", 4));
  for (const auto& r : records) EXPECT_EQ(r.ttl, 120u);

  EXPECT_EQ(MakeRecords("plant-01", {}).error().Text(), "no mDNS addresses");
  // In turn: a second port unlike the first, the unspecified address, multicast in IPv4 and IPv6,
  // and a text that isn't an address.
  for (const auto& bad : {std::vector<Endpoint>{E("192.168.1.20"), E("192.168.1.21", "ipv4", 9090)},
                          std::vector<Endpoint>{E("0.0.0.0")}, std::vector<Endpoint>{E("224.0.0.251")},
                          std::vector<Endpoint>{E("ff02::fb", "ipv6")}, std::vector<Endpoint>{E("not-an-ip")}}) {
    auto r = MakeRecords("plant-01", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid mDNS endpoint");
  }
}

TEST(MDNSRecords, ProbeAsksForEveryUniqueNameAndAnnouncementCarriesTheTTL) {
  const auto records = Records();
  const dns::Message probe = Probe(records);
  EXPECT_EQ(probe.flags, 0);
  ASSERT_EQ(probe.questions.size(), 3u);  // SRV, A, AAAA
  EXPECT_EQ(probe.questions[0].name, "plant-01._amblen-trellan._tcp.local.");
  EXPECT_EQ(probe.questions[1].name, "plant-01.trellan.local.");
  for (const auto& q : probe.questions) {
    EXPECT_EQ(q.type, dns::kTypeANY);
    EXPECT_EQ(q.klass, dns::kClassIN);
  }
  ASSERT_EQ(probe.authorities.size(), records.size() - 1);  // all but the PTR
  for (const auto& r : probe.authorities) EXPECT_EQ(r.klass, dns::kClassIN);

  const dns::Message goodbye = Announcement(records, 0);
  EXPECT_EQ(goodbye.flags, dns::kFlagResponse | dns::kFlagAuthoritative);
  ASSERT_EQ(goodbye.answers.size(), records.size());
  for (const auto& r : goodbye.answers) EXPECT_EQ(r.ttl, 0u);
  EXPECT_EQ(goodbye.answers[1].klass, 32769);
}

TEST(MDNSRecords, AnswersQueriesForOurNamesLessKnownAnswers) {
  const auto records = Records();
  const auto query = [](std::string name, uint16_t type, uint16_t klass = dns::kClassIN) {
    dns::Message m;
    m.id = 77;
    m.questions.push_back({std::move(name), type, klass});
    return m;
  };
  // A question for one A record brings the whole set; the letter case of the name doesn't matter.
  EXPECT_EQ(AnswersFor(query("PLANT-01.trellan.local.", dns::kTypeA), records).size(), records.size());
  EXPECT_EQ(AnswersFor(query("_amblen-trellan._tcp.local.", dns::kTypePTR, 0x8001), records).size(), records.size());
  EXPECT_EQ(AnswersFor(query("plant-01.trellan.local.", dns::kTypeANY, dns::kClassANY), records).size(),
            records.size());
  // The TXT record belongs to the instance name, so asking the host name for it matches nothing.
  EXPECT_TRUE(AnswersFor(query("plant-01.trellan.local.", dns::kTypeTXT), records).empty());
  EXPECT_TRUE(AnswersFor(query("plant-02.trellan.local.", dns::kTypeA), records).empty());
  EXPECT_TRUE(AnswersFor(query("plant-01.trellan.local.", dns::kTypeA, 3), records).empty());  // class CH

  // Half of 120 is 60: a known SRV with TTL 60 is left out, giving 4 of 5 records, and with 59 it
  // is sent again, giving 5.
  for (auto [ttl, kept] : {std::pair{60u, records.size() - 1}, std::pair{59u, records.size()}}) {
    auto q = query("plant-01.trellan.local.", dns::kTypeA);
    dns::Record known = records[1];  // the SRV
    known.ttl = ttl;
    q.answers.push_back(known);
    auto answers = AnswersFor(q, records);
    EXPECT_EQ(answers.size(), kept) << ttl;
  }

  const dns::Message reply = OneShotReply(query("plant-01.trellan.local.", dns::kTypeA), records);
  EXPECT_EQ(reply.id, 77);
  ASSERT_EQ(reply.questions.size(), 1u);
  for (const auto& r : reply.answers) {
    EXPECT_EQ(r.klass, dns::kClassIN);
    EXPECT_EQ(r.ttl, 10u);
  }
}

TEST(MDNSRecords, ConflictsAreOtherLiveDataForOurNames) {
  const auto records = Records();
  const auto with = [](dns::Record r) {
    dns::Message m;
    m.flags = dns::kFlagResponse;
    m.answers.push_back(std::move(r));
    return m;
  };
  dns::Record other_address = records[3];
  other_address.address = std::string("\xC0\xA8\x01\x63", 4);
  dns::Record our_own = records[3];
  our_own.name = "Plant-01.Trellan.Local.";
  dns::Record goodbye = other_address;
  goodbye.ttl = 0;
  // Many hosts may hold a PTR under one service name, each with a target of its own, so a
  // different target is no conflict.
  dns::Record other_ptr = records[0];
  other_ptr.target = "someone-else._amblen-trellan._tcp.local.";
  dns::Record other_name = other_address;
  other_name.name = "plant-02.trellan.local.";
  struct Case {
    const char* what;
    dns::Record record;
    bool conflicts;
  } cases[] = {
      {"another address for our host name", other_address, true},
      {"our own record in other letter case", our_own, false},
      {"a goodbye for another address", goodbye, false},
      {"a PTR of the shared service type", other_ptr, false},
      {"another host's name", other_name, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Conflicts(with(c.record), records), c.conflicts);
    // Probes carry their records in the authority section, so the same verdict must come from
    // there.
    dns::Message in_authority;
    in_authority.authorities.push_back(c.record);
    EXPECT_EQ(Conflicts(in_authority, records), c.conflicts);
  }
}

TEST(MDNSRecords, TieBreakGoesToTheGreaterData) {
  const auto ours = *MakeRecords("plant-01", {E("192.168.1.20")});
  // Probe gives the records as a rival would send them, without PTR and flush bit. SRV and TXT are
  // the same on both sides, so the address alone decides: 21 against 20 in the last byte.
  const auto theirs_for = [&](std::string ip) { return Probe(*MakeRecords("plant-01", {E(std::move(ip))})).authorities; };
  EXPECT_TRUE(LosesTieBreak(theirs_for("192.168.1.21"), ours));
  EXPECT_FALSE(LosesTieBreak(theirs_for("192.168.1.19"), ours));
  EXPECT_FALSE(LosesTieBreak(theirs_for("192.168.1.20"), ours));  // the same data loses nothing
  // With equal data so far, the side with more records wins.
  auto more = *MakeRecords("plant-01", {E("192.168.1.20"), E("192.168.1.30")});
  EXPECT_TRUE(LosesTieBreak(Probe(more).authorities, ours));
  // Seen from the other side: the first address is equal and we hold two against one, so we win.
  EXPECT_FALSE(LosesTieBreak(Probe(ours).authorities, more));
  // Names we do not hold do not count.
  EXPECT_FALSE(LosesTieBreak(Probe(*MakeRecords("plant-09", {E("192.168.1.99")})).authorities, ours));
}

TEST(MDNSRecords, BoundedTextIsPrintableValidAndShort) {
  EXPECT_EQ(BoundedText("bind: in use\nagain\x7f"), "bind: in use again ");
  // The literal is split because a hex escape takes in following hex digits, and "b" is one. The
  // bad byte becomes the three bytes of U+FFFD.
  EXPECT_EQ(BoundedText("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(BoundedText(std::string(600, 'x')).size(), 512u);
  const std::string cut = BoundedText(std::string(511, 'x') + "\xC3\xA4");  // the 2-byte letter would end at 513
  EXPECT_EQ(cut, std::string(511, 'x'));
}

}  // namespace
}  // namespace discovery::mdns
