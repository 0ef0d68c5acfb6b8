// The DNS message wire format (RFC 1035) as far as Multicast DNS and DNS-SD
// use it: A, AAAA, PTR, SRV and TXT records, questions of any type (ANY
// included), name compression on both sides, names compared without regard
// to ASCII letter case.
//
// Names are held as text in presentation form with a final point
// ("plant-01.trellan.local."); a point or backslash inside a label is written
// "\." or "\\". The root name is ".".
//
// Decode takes bytes from the network and never trusts them: truncated
// sections, compression pointers that do not point backwards, names longer
// than 255 bytes and rdata that does not fill its length are errors. Records
// of other types keep their rdata as received (uncompressed names inside
// them are not rewritten).
//
// Everything here is a plain value; the functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace discovery::dns {

enum Type : uint16_t {
  kTypeA = 1,
  kTypePTR = 12,
  kTypeTXT = 16,
  kTypeAAAA = 28,
  kTypeSRV = 33,
  kTypeANY = 255,
};

inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kClassANY = 255;
// The top bit of a record's class is mDNS's cache-flush bit; of a question's
// class, its unicast-response ("QU") bit.
inline constexpr uint16_t kClassTopBit = 0x8000;

inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;
inline constexpr uint16_t kFlagTruncated = 0x0200;

struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = 0;  // with the unicast-response bit
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = 0;  // with the cache-flush bit
  uint32_t ttl = 0;

  std::string address;            // A: 4 bytes, AAAA: 16 bytes
  std::string target;             // PTR, SRV
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt;   // TXT: the character strings, each at most 255 bytes
  std::string rdata;              // other types: the rdata as received
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

base::Result<Message> Decode(std::span<const uint8_t> packet);

// Encodes with name compression into out (cleared first). Fails on a name
// that is not a valid DNS name (empty label, label over 63 bytes, name over
// 255 bytes), an A or AAAA address of the wrong length, or a TXT string over
// 255 bytes.
base::Status Encode(const Message& m, std::vector<uint8_t>& out);

// The rdata of a record in uncompressed wire form.
base::Result<std::vector<uint8_t>> EncodeRdata(const Record& r);

// Checks that name can be written as a DNS name.
base::Status ValidateName(std::string_view name);

// Name equality ignoring the case of the ASCII letters A to Z only (RFC 4343).
bool EqualNames(std::string_view a, std::string_view b);

// Lowers A to Z in the owner name and, for PTR and SRV, in the target.
Record CanonicalRecord(Record r);

// Same owner (ignoring case), same type, and the canonical forms encoded with
// class IN and TTL 0 are equal byte for byte.
bool SameRecord(const Record& a, const Record& b);

}  // namespace discovery::dns
