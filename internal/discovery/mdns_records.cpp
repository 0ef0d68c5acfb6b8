/*
 * Builds and judges mDNS records as plain values. MakeRecords turns a label and endpoints into the
 * record set that the other functions take as ours; Probe, Announcement and OneShotReply wrap
 * records in a message with the class and TTL that kind of message needs, working on copies.
 * AnswersFor, Conflicts and LosesTieBreak compare received records or questions with the set,
 * matching names through dns::EqualNames. The flush bit set in MakeRecords stays in announcements,
 * while probes and one-shot replies clear it.
 */
#include "internal/discovery/mdns_records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace discovery::mdns {
namespace {

// The top bit of the class tells mDNS receivers to replace what they have cached for the name and
// type. The PTR goes without it, because other hosts can hold records under the same service name.
constexpr uint16_t kFlushIN = dns::kClassIN | dns::kClassTopBit;

dns::Record Rec(std::string name, uint16_t type, uint16_t klass) {
  dns::Record r;
  r.name = std::move(name);
  r.type = type;
  r.klass = klass;
  r.ttl = kRecordTTL;
  return r;
}

bool IsUnspecifiedOrMulticast(const std::string& raw) {
  if (raw.size() == 4) return raw == std::string(4, '\0') || (static_cast<uint8_t>(raw[0]) & 0xF0) == 0xE0;
  return raw == std::string(16, '\0') || static_cast<uint8_t>(raw[0]) == 0xFF;
}

// Class, type and rdata in wire order, so comparing the vectors byte by byte decides by class
// first, then type, then data. The class is fixed at 1, which keeps the flush bit out: an A record
// starts 0, 1, 0, 1.
std::vector<uint8_t> ComparisonData(const dns::Record& r) {
  std::vector<uint8_t> out = {0, 1, static_cast<uint8_t>(r.type >> 8), static_cast<uint8_t>(r.type)};
  auto rdata = dns::EncodeRdata(dns::CanonicalRecord(r));
  if (rdata) out.insert(out.end(), rdata->begin(), rdata->end());
  return out;
}

std::vector<std::vector<uint8_t>> SortedDataFor(const std::vector<dns::Record>& records, const std::string& name) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& r : records) {
    if (dns::EqualNames(r.name, name)) out.push_back(ComparisonData(r));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string HostName(const std::string& label) { return label + ".trellan.local."; }
std::string InstanceName(const std::string& label) { return label + "." + kServiceType; }

std::string AddressBytes(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return std::string(reinterpret_cast<const char*>(&v4), 4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    std::string raw(reinterpret_cast<const char*>(&v6), 16);
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return raw.substr(12);
    return raw;
  }
  return "";
}

base::Result<std::vector<dns::Record>> MakeRecords(const std::string& label, const std::vector<Endpoint>& endpoints) {
  if (endpoints.empty()) return base::Fail("no mDNS addresses");
  const std::string host = HostName(label);
  const std::string instance = InstanceName(label);
  if (auto st = dns::ValidateName(host); !st) return std::unexpected(st.error());
  if (auto st = dns::ValidateName(instance); !st) return std::unexpected(st.error());

  std::vector<dns::Record> out;
  dns::Record ptr = Rec(kServiceType, dns::kTypePTR, dns::kClassIN);
  ptr.target = instance;
  dns::Record srv = Rec(instance, dns::kTypeSRV, kFlushIN);
  // The cast comes before the range check, but the loop below tests this same first endpoint, so a
  // port outside 1 to 65535 fails before the records are returned.
  srv.port = static_cast<uint16_t>(endpoints.front().Port);
  srv.target = host;
  dns::Record txt = Rec(instance, dns::kTypeTXT, kFlushIN);
  txt.txt = {"txtvers=1", "path=/", "scheme=http"};
  out = {std::move(ptr), std::move(srv), std::move(txt)};
  for (const Endpoint& e : endpoints) {
    std::string raw = AddressBytes(e.IP);
    if (raw.empty() || IsUnspecifiedOrMulticast(raw) || e.Port != endpoints.front().Port || e.Port < 1 ||
        e.Port > 65535) {
      return base::Fail("invalid mDNS endpoint");
    }
    dns::Record a = Rec(host, raw.size() == 4 ? dns::kTypeA : dns::kTypeAAAA, kFlushIN);
    a.address = std::move(raw);
    out.push_back(std::move(a));
  }
  return out;
}

dns::Message Probe(const std::vector<dns::Record>& records) {
  dns::Message m;
  // One question per record, so a host with an IPv4 and an IPv6 address is asked for twice, plus
  // once for the instance through its SRV.
  for (const auto& r : records) {
    if (r.type == dns::kTypeA || r.type == dns::kTypeAAAA || r.type == dns::kTypeSRV) {
      m.questions.push_back({r.name, dns::kTypeANY, dns::kClassIN});
    }
  }
  // The authority section shows what we mean to claim, for the tie-break. The PTR name is shared
  // and so not claimed.
  for (const auto& r : records) {
    if (r.type == dns::kTypePTR) continue;
    dns::Record a = r;
    a.klass = dns::kClassIN;
    a.ttl = kRecordTTL;
    m.authorities.push_back(std::move(a));
  }
  return m;
}

dns::Message Announcement(const std::vector<dns::Record>& records, uint32_t ttl) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers = records;
  for (auto& r : m.answers) r.ttl = ttl;
  return m;
}

dns::Message OneShotReply(const dns::Message& query, std::vector<dns::Record> answers) {
  dns::Message m;
  m.id = query.id;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.questions = query.questions;
  for (auto& r : answers) {
    r.klass = dns::kClassIN;
    r.ttl = kOneShotTTL;
  }
  m.answers = std::move(answers);
  return m;
}

std::vector<dns::Record> AnswersFor(const dns::Message& query, const std::vector<dns::Record>& ours) {
  bool answerable = false;
  for (const auto& q : query.questions) {
    // In a question the top bit asks for a unicast reply and isn't part of the class: 0x8001 is
    // read as 1.
    const uint16_t klass = q.klass & ~dns::kClassTopBit;
    if (klass != dns::kClassIN && klass != dns::kClassANY) continue;
    for (const auto& r : ours) {
      if (dns::EqualNames(q.name, r.name) && (q.type == dns::kTypeANY || q.type == r.type)) answerable = true;
    }
  }
  std::vector<dns::Record> out;
  if (!answerable) return out;
  for (const auto& r : ours) {
    const bool known = std::any_of(query.answers.begin(), query.answers.end(), [&](const dns::Record& k) {
      return k.ttl >= r.ttl / 2 && dns::SameRecord(k, r);
    });
    if (!known) out.push_back(r);
  }
  return out;
}

bool Conflicts(const dns::Message& m, const std::vector<dns::Record>& ours) {
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      if (r.ttl == 0) continue;
      if (r.type != dns::kTypeA && r.type != dns::kTypeAAAA && r.type != dns::kTypeSRV && r.type != dns::kTypeTXT) {
        continue;
      }
      // A difference counts only for a name of ours, and a match with any one of our records
      // clears it, so several addresses on one host don't conflict with each other.
      const bool our_name =
          std::any_of(ours.begin(), ours.end(), [&](const dns::Record& o) { return dns::EqualNames(o.name, r.name); });
      if (!our_name) continue;
      const bool same =
          std::any_of(ours.begin(), ours.end(), [&](const dns::Record& o) { return dns::SameRecord(o, r); });
      if (!same) return true;
    }
  }
  return false;
}

// For each name both sides hold, the sorted data is compared pair by pair and the first difference
// settles it, the greater side winning. If one list is the start of the other, the longer wins. A
// name won doesn't end the search, as a later one can still be lost.
bool LosesTieBreak(const std::vector<dns::Record>& theirs, const std::vector<dns::Record>& ours) {
  for (const auto& t : theirs) {
    const auto mine = SortedDataFor(ours, t.name);
    if (mine.empty()) continue;
    const auto other = SortedDataFor(theirs, t.name);
    const size_t n = std::min(mine.size(), other.size());
    bool decided = false;
    for (size_t i = 0; i < n && !decided; ++i) {
      if (mine[i] == other[i]) continue;
      decided = true;
      if (other[i] > mine[i]) return true;
    }
    if (!decided && mine.size() < other.size()) return true;
  }
  return false;
}

std::string BoundedText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const int32_t cp = base::DecodeUTF8(text, i, len);
    std::string piece;
    if (cp < 0) {
      base::AppendUTF8(piece, 0xFFFD);
    } else if (cp < 32 || cp == 127) {
      piece = " ";
    } else {
      piece.assign(text.substr(i, len));
    }
    // The limit is on output bytes, checked before appending so that a character is never split:
    // 511 bytes plus a 2-byte letter stops at 511.
    if (out.size() + piece.size() > 512) break;
    out += piece;
    i += len;
  }
  return out;
}

}  // namespace discovery::mdns
