/*
 * Converts node ids between their text form and the NodeId struct. ParseNodeId strips an optional
 * namespace prefix, then lets the letter before '=' choose how the rest is read, with helpers for
 * decimal, GUID and base64 values. Failures travel back as results, and ParseNodeId wraps them
 * with the full input text. FormatNodeId writes one normal form, so the text may change on a round
 * trip (upper-case GUID digits, no "ns=0;") while the id stays the same.
 */
#include "internal/opcua/nodeid.h"

#include <charconv>

#include <openssl/evp.h>

#include "base/text.h"

namespace opcua {
namespace {

// Takes plain digits only, so signs and spaces are refused. Ten digits are enough for 4294967295;
// 4294967296 also has ten and passes the loop, but from_chars then reports it as out of range for
// a 32-bit T.
template <class T>
bool ParseDecimal(std::string_view s, T& out) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// There is no overflow check, and empty input gives 0, so the caller must fix the length;
// ParseGuid passes at most 12 digits, which is 48 bits. "FA75" runs through 15, 250 and 4007 to
// 64117.
bool ParseHex(std::string_view s, uint64_t& out) {
  out = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    out = out * 16 + static_cast<uint64_t>(d);
  }
  return true;
}

// Three bytes become four characters, rounded up: "hi!" gives "aGkh", and four bytes would need
// eight. EVP_EncodeBlock also writes a zero after the text, which lands on the string's own
// terminator.
std::string Base64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Result<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return base::Fail("bad base64 opaque identifier");
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return base::Fail("bad base64 opaque identifier");
  // EVP_DecodeBlock counts padding as decoded zero bytes. "aGk=" yields n = 3 with one '=', so the
  // result is cut to the two bytes "hi".
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad++;
  if (in.size() > 1 && in[in.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

std::string FormatGuid(const Guid& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

base::Result<Guid> ParseGuid(std::string_view s) {
  // 8-4-4-4-12 hex digits.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
    return base::Fail("bad guid identifier");
  // The fixed group lengths bound these values to 32, 16, 16, 16 and 48 bits, so the casts below
  // lose nothing.
  uint64_t a, b, c, d, e;
  if (!ParseHex(s.substr(0, 8), a) || !ParseHex(s.substr(9, 4), b) || !ParseHex(s.substr(14, 4), c) ||
      !ParseHex(s.substr(19, 4), d) || !ParseHex(s.substr(24, 12), e))
    return base::Fail("bad guid identifier");
  Guid g;
  g.data1 = static_cast<uint32_t>(a);
  g.data2 = static_cast<uint16_t>(b);
  g.data3 = static_cast<uint16_t>(c);
  g.data4[0] = static_cast<uint8_t>(d >> 8);
  g.data4[1] = static_cast<uint8_t>(d);
  // Puts the highest byte first: for B404DC7DAF63, i = 0 shifts by 40 and stores B4 in data4[2],
  // and i = 5 shifts by 0 and stores 63 in data4[7].
  for (int i = 0; i < 6; i++) g.data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
  return g;
}

base::Result<NodeId> ParseNodeId(std::string_view text) {
  auto fail = [&](std::string_view why) { return base::Failf("node id {}: {}", base::Quote(text), why); };
  NodeId id;
  std::string_view rest = text;
  if (rest.starts_with("ns=")) {
    // Only the first ';' separates, so "ns=2;s=a;b=c" keeps "a;b=c" as its string identifier.
    size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return fail("missing ';' after the namespace index");
    uint32_t ns = 0;
    // ParseDecimal allows the full 32 bits, so 70000 parses and needs the separate limit of 65535.
    if (!ParseDecimal(rest.substr(3, semi - 3), ns) || ns > 0xFFFF) return fail("bad namespace index");
    id.ns = static_cast<uint16_t>(ns);
    rest.remove_prefix(semi + 1);
  } else if (rest.starts_with("nsu=")) {
    return fail("namespace URIs are not supported, use ns=<index>");
  }
  if (rest.size() < 2 || rest[1] != '=') return fail("want i=, s=, g= or b= identifier");
  // May be empty here; the cases below each refuse that in their own way.
  std::string_view value = rest.substr(2);
  switch (rest[0]) {
    case 'i':
      id.type = IdType::kNumeric;
      if (!ParseDecimal(value, id.numeric)) return fail("bad numeric identifier");
      return id;
    case 's':
      id.type = IdType::kString;
      if (value.empty()) return fail("empty string identifier");
      id.text = std::string(value);
      return id;
    case 'g': {
      auto g = ParseGuid(value);
      if (!g) return fail(g.error().Text());
      id.type = IdType::kGuid;
      id.guid = *g;
      return id;
    }
    case 'b': {
      auto bytes = Base64Decode(value);
      if (!bytes) return fail(bytes.error().Text());
      if (bytes->empty()) return fail("empty opaque identifier");
      id.type = IdType::kOpaque;
      // Opaque bytes share the text field with string identifiers, so id.type must be checked
      // before text is read as characters.
      id.text = std::move(*bytes);
      return id;
    }
    default:
      return fail("want i=, s=, g= or b= identifier");
  }
}

std::string FormatNodeId(const NodeId& id) {
  std::string out = id.ns == 0 ? "" : fmt::format("ns={};", id.ns);
  switch (id.type) {
    case IdType::kNumeric: return out + fmt::format("i={}", id.numeric);
    // Needs no escaping, because ParseNodeId takes everything after "s=" as it stands.
    case IdType::kString: return out + "s=" + id.text;
    case IdType::kGuid: return out + "g=" + FormatGuid(id.guid);
    case IdType::kOpaque: return out + "b=" + Base64Encode(id.text);
  }
  return out;
}

}  // namespace opcua
