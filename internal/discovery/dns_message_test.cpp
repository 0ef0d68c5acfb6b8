/*
 * Tests the DNS codec from both directions. Messages built from values by Make and Sample go
 * through Encode and Decode and must return field by field, while packets spelled out with Bytes
 * and Append go straight to Decode, so a mistake shared by both halves of the codec cannot hide.
 * Malformed packets are a short header or one of two valid headers, announcing one question or one
 * answer, with a broken tail. The remaining tests cover names that cannot be encoded and
 * comparison without letter case.
 */
#include "internal/discovery/dns_message.h"

#include <gtest/gtest.h>

namespace discovery::dns {
namespace {

// Takes ints so that character literals and values above 127 can stand in one braced list without
// narrowing errors.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

void Append(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Sets only the common fields, with the cache-flush bit on; the caller fills in those that belong
// to the type.
Record Make(std::string name, uint16_t type) {
  Record r;
  r.name = std::move(name);
  r.type = type;
  r.klass = kClassIN | kClassTopBit;
  r.ttl = 120;
  return r;
}

// Covers each type that has fields of its own, one raw type and all three sections. The names
// share many suffixes to give compression something to do, and the question's capital P shows
// whether spelling is kept.
Message Sample() {
  Message m;
  m.id = 0xBEEF;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back({"Plant-01.trellan.local.", kTypeANY, kClassIN | kClassTopBit});
  Record ptr = Make("_amblen-trellan._tcp.local.", kTypePTR);
  // Several hosts may answer for one service type in mDNS, so this shared record goes without the
  // cache-flush bit.
  ptr.klass = kClassIN;
  ptr.target = "plant-01._amblen-trellan._tcp.local.";
  Record srv = Make("plant-01._amblen-trellan._tcp.local.", kTypeSRV);
  srv.priority = 1;
  srv.weight = 2;
  srv.port = 8080;
  srv.target = "plant-01.trellan.local.";
  Record txt = Make("plant-01._amblen-trellan._tcp.local.", kTypeTXT);
  txt.txt = {"txtvers=1", "path=/", "scheme=http"};
  Record a = Make("plant-01.trellan.local.", kTypeA);
  a.address = std::string("\xC0\xA8\x01\x14", 4);
  Record aaaa = Make("plant-01.trellan.local.", kTypeAAAA);
  aaaa.address = std::string(16, '\x01');
  Record other = Make("odd\\.label.local.", 47);  // NSEC, kept raw
  // The explicit length matters: read as a C string, this literal would end at its first byte.
  other.rdata = std::string("\x00\x01\x02", 3);
  m.answers = {ptr, srv, txt};
  m.authorities = {a, aaaa};
  m.additionals = {other};
  return m;
}

void ExpectSameRecord(const Record& got, const Record& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.klass, want.klass);
  EXPECT_EQ(got.ttl, want.ttl);
  EXPECT_EQ(got.address, want.address);
  EXPECT_EQ(got.target, want.target);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.priority, want.priority);
  EXPECT_EQ(got.weight, want.weight);
  EXPECT_EQ(got.txt, want.txt);
  EXPECT_EQ(got.rdata, want.rdata);
}

TEST(DNSMessage, EveryRecordKindSurvivesEncodingWithCompression) {
  const Message m = Sample();
  std::vector<uint8_t> wire;
  ASSERT_TRUE(Encode(m, wire));
  auto back = Decode(wire);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->id, m.id);
  EXPECT_EQ(back->flags, m.flags);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].name, "Plant-01.trellan.local.");
  EXPECT_EQ(back->questions[0].klass, kClassIN | kClassTopBit);
  const std::vector<Record>* sections[][2] = {{&back->answers, &m.answers},
                                              {&back->authorities, &m.authorities},
                                              {&back->additionals, &m.additionals}};
  for (auto [got, want] : sections) {
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < got->size(); ++i) ExpectSameRecord((*got)[i], (*want)[i]);
  }
  // "local." and the service type are written once; without compression
  // the same message needs well over 100 more bytes.
  size_t uncompressed = 12;
  // A name's text with its final point is one byte shorter than its wire form: "a." has two
  // characters but takes three bytes. The 4 is type and class.
  for (const auto& q : m.questions) uncompressed += q.name.size() + 1 + 4;
  for (const auto* s : {&m.answers, &m.authorities, &m.additionals}) {
    // The 10 is type, class, TTL and rdata length: 2 + 2 + 4 + 2 bytes.
    for (const auto& r : *s) uncompressed += r.name.size() + 1 + 10 + EncodeRdata(r)->size();
  }
  EXPECT_LT(wire.size() + 100, uncompressed);
}

TEST(DNSMessage, ReadsAPacketCompressedByAnotherImplementation) {
  // A response whose PTR target and SRV target point into earlier names.
  std::vector<uint8_t> p = Bytes({0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0});
  // Offset 12, right after the header. All offsets used here stay below 256, so the first byte of
  // a pointer is plain 0xC0.
  const size_t service_at = p.size();
  // The length 28 includes the root's zero byte, which a view made from the bare literal would
  // lose: 16 + 5 + 6 + 1.
  Append(p, std::string_view("\x0f_amblen-trellan\x04_tcp\x05local\x00", 28));
  // Type PTR, class IN, TTL 120 and 11 bytes of rdata: nine for "plant-01" with its length byte
  // and two for the pointer.
  p.insert(p.end(), {0, 12, 0, 1, 0, 0, 0, 120, 0, 11});
  const size_t instance_at = p.size();
  Append(p, "\x08plant-01");
  p.insert(p.end(), {0xC0, static_cast<uint8_t>(service_at)});
  // The owner is a pointer to a name that itself ends in a pointer, so reading it takes two jumps.
  // The rdata is 25 bytes: six of numbers, 9 + 8 for two labels and a pointer of two. The port
  // bytes 1F 90 are 8080.
  p.insert(p.end(), {0xC0, static_cast<uint8_t>(instance_at), 0, 33, 0x80, 1, 0, 0, 0, 120, 0, 25, 0, 0, 0, 0, 0x1F, 0x90});
  Append(p, "\x08plant-01\x07trellan");
  // The service type's first two labels take 16 + 5 bytes, so 21 further on is the length byte of
  // "local".
  p.insert(p.end(), {0xC0, static_cast<uint8_t>(service_at + 21)});  // "local."
  auto m = Decode(p);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].target, "plant-01._amblen-trellan._tcp.local.");
  EXPECT_EQ(m->answers[1].name, "plant-01._amblen-trellan._tcp.local.");
  EXPECT_EQ(m->answers[1].port, 8080);
  EXPECT_EQ(m->answers[1].target, "plant-01.trellan.local.");
}

TEST(DNSMessage, RefusesMalformedPackets) {
  const std::vector<uint8_t> header_q1 = Bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  const std::vector<uint8_t> header_a1 = Bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0});
  const auto with = [](std::vector<uint8_t> head, std::initializer_list<int> tail) {
    for (int b : tail) head.push_back(static_cast<uint8_t>(b));
    return head;
  };
  // Five labels of 63 bytes, each within its own limit, so only the total is wrong: the fourth
  // already brings it to 1 + 4 * 64 = 257.
  std::vector<uint8_t> long_name = header_q1;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
  // Tails start at offset 12, so a pointer to 12 there refers to itself. In the answer cases the
  // leading 0 is the root as owner, followed by type, class, TTL and rdata length. "PTR name past
  // its rdata" declares one byte, while its name takes three and still lies inside the packet.
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
  } cases[] = {
      {"shorter than the header", Bytes({0, 0, 0, 0})},
      {"question count without questions", header_q1},
      {"name without its end", with(header_q1, {3, 'a', 'b'})},
      {"question without type and class", with(header_q1, {1, 'a', 0, 0})},
      {"pointer to itself", with(header_q1, {0xC0, 12, 0, 1, 0, 1})},
      {"pointer forwards", with(header_q1, {0xC0, 20, 0, 1, 0, 1, 0, 0, 1, 'a', 0})},
      {"pointer loop through a label", with(header_q1, {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"pointer cut in half", with(header_q1, {0xC0})},
      {"reserved label type", with(header_q1, {0x40, 0, 0, 1, 0, 1})},
      {"name over 255 bytes", long_name},
      {"rdata longer than the packet", with(header_a1, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2})},
      {"A of 5 bytes", with(header_a1, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5})},
      {"AAAA of 4 bytes", with(header_a1, {0, 0, 28, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"PTR name shorter than its rdata", with(header_a1, {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 3, 0, 7, 7})},
      {"PTR name past its rdata", with(header_a1, {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 1, 1, 'x', 0})},
      {"SRV without target", with(header_a1, {0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 80})},
      {"TXT string past its rdata", with(header_a1, {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Decode(c.packet));
  }
}

TEST(DNSMessage, RefusesNamesThatCannotBeWritten) {
  const std::string label64(64, 'a');
  // Four labels of the greatest length make 4 * 64 + 1 = 257 bytes, two over the limit.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(63, 'd') + ".";
  // ValidateName and Encode must refuse the same names, so that a name checked beforehand does not
  // fail later for its form.
  for (const std::string& name : {std::string(""), std::string("a..b."), std::string(".a."), label64 + ".local.",
                                  long_name}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ValidateName(name));
    Message m;
    m.questions.push_back({name, kTypeA, kClassIN});
    std::vector<uint8_t> out;
    EXPECT_FALSE(Encode(m, out));
  }
  EXPECT_TRUE(ValidateName("."));
  // Exactly 63 bytes is still allowed, and the final point may be left out.
  EXPECT_TRUE(ValidateName(std::string(63, 'a') + ".local"));
  Record a = Make("h.local.", kTypeA);
  a.address = "abc";
  EXPECT_FALSE(EncodeRdata(a));
}

TEST(DNSMessage, NamesCompareWithoutASCIICase) {
  EXPECT_TRUE(EqualNames("Plant-01.TRELLAN.local.", "plant-01.trellan.LOCAL."));
  EXPECT_FALSE(EqualNames("plant-01.trellan.local.", "plant-02.trellan.local."));
  // These are the UTF-8 forms of a capital and a small letter with an umlaut, differing in their
  // second byte.
  EXPECT_FALSE(EqualNames("\xC3\x84.local.", "\xC3\xA4.local."));  // only A to Z fold

  Record a = Make("Plant-01.trellan.local.", kTypeSRV);
  a.port = 80;
  a.target = "HOST.local.";
  Record b = a;
  b.name = "plant-01.trellan.local.";
  b.target = "host.LOCAL.";
  b.klass = kClassIN;  // the class and TTL are not part of the comparison
  b.ttl = 0;
  EXPECT_TRUE(SameRecord(a, b));
  // The port is part of the rdata, so changing it alone makes the records differ.
  b.port = 81;
  EXPECT_FALSE(SameRecord(a, b));
  Record txt = Make("plant-01.trellan.local.", kTypeTXT);
  txt.txt = {"Path=/"};
  Record txt_lower = txt;
  txt_lower.txt = {"path=/"};
  EXPECT_FALSE(SameRecord(txt, txt_lower));  // TXT data is not a name: its case counts
}

}  // namespace
}  // namespace discovery::dns
