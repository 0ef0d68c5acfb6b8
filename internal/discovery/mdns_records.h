// The pure part of the mDNS responder: the records of one interface, the
// messages it sends, and its decisions about received messages (answers,
// conflicts, the probe tie-break). No sockets, no clocks; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/discovery/dns_message.h"
#include "internal/discovery/endpoint.h"

namespace discovery::mdns {

inline constexpr const char* kServiceType = "_amblen-trellan._tcp.local.";
inline constexpr uint32_t kRecordTTL = 120;
inline constexpr uint32_t kOneShotTTL = 10;

// H and I for a label L: L + ".trellan.local." and L + "." + kServiceType.
std::string HostName(const std::string& label);
std::string InstanceName(const std::string& label);

// PTR, SRV, TXT, then one A or AAAA per endpoint, in the given order. Fails
// with "no mDNS addresses" without endpoints and "invalid mDNS endpoint" for
// an address that does not parse, is unspecified or multicast, or a port
// unlike the first endpoint's.
base::Result<std::vector<dns::Record>> MakeRecords(const std::string& label, const std::vector<Endpoint>& endpoints);

// The raw address of an endpoint's IP text: 4 bytes for IPv4 (also in its
// IPv4-mapped IPv6 form), 16 for IPv6; empty when it does not parse.
std::string AddressBytes(const std::string& ip);

dns::Message Probe(const std::vector<dns::Record>& records);
// An announcement with every record at the given TTL (0 says goodbye).
dns::Message Announcement(const std::vector<dns::Record>& records, uint32_t ttl);
// The reply to a one-shot query (one not sent from port 5353): its id and
// questions, every answer with class IN and TTL 10.
dns::Message OneShotReply(const dns::Message& query, std::vector<dns::Record> answers);

// The records to answer a query with: all of ours, less those the query
// already knows with at least half their TTL; empty when it asks for none
// of our names.
std::vector<dns::Record> AnswersFor(const dns::Message& query, const std::vector<dns::Record>& ours);

// True when the message holds a live A, AAAA, SRV or TXT record for one of
// our names that is none of our records.
bool Conflicts(const dns::Message& m, const std::vector<dns::Record>& ours);

// The simultaneous-probe tie-break (RFC 6762 section 8.2) of their probe's
// authority records against ours: true when we lose for any name.
bool LosesTieBreak(const std::vector<dns::Record>& theirs, const std::vector<dns::Record>& ours);

// Control characters and DEL become blanks, invalid UTF-8 becomes U+FFFD,
// and the text is cut to at most 512 bytes at a character boundary.
std::string BoundedText(std::string_view text);

}  // namespace discovery::mdns
