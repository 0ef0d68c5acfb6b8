/*
 * Builds and parses envelopes directly at the protobuf wire level. Both public encoders go through
 * Encode, which works out every length first, checks the limit, then fills a string of exactly
 * that size. ReadResultEnvelope walks its input once, using ReadVarint for the numbers, and gives
 * up with nullopt at the first byte that does not fit the expected layout.
 */
#include "internal/transport/envelope_encoding.h"

#include <google/protobuf/io/coded_stream.h>

#include "internal/transport/errors.h"

namespace transport {
namespace {

using google::protobuf::io::CodedOutputStream;

// Wire tags: field number << 3 | wire type (0 varint, 2 length-delimited).
constexpr uint8_t kEnvelopeCall = 1 << 3 | 2;
constexpr uint8_t kEnvelopeCast = 2 << 3 | 2;
constexpr uint8_t kCallID = 1 << 3 | 0;
constexpr uint8_t kCallBody = 2 << 3 | 2;
constexpr uint8_t kCastBody = 1 << 3 | 2;
constexpr uint8_t kEnvelopeResult = 3 << 3 | 2;
constexpr uint8_t kResultID = 1 << 3 | 0;
constexpr uint8_t kResultBody = 2 << 3 | 2;

// A varint of at most 10 bytes at p, whose value fits in 64 bits; advances p.
std::optional<uint64_t> ReadVarint(const uint8_t*& p, const uint8_t* end) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const uint8_t b = *p++;
    // The tenth byte has room for bit 63 alone, so anything above 1 would overflow or carry on
    // into an eleventh byte.
    if (shift == 63 && b > 1) return std::nullopt;
    v |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// arm: the envelope's tag; the id is written with id_tag unless it is 0
// (proto3 leaves zero out); the body with body_tag unless it is empty.
base::Result<std::string> Encode(uint8_t arm, uint8_t id_tag, uint64_t id, uint8_t body_tag,
                                 const google::protobuf::MessageLite& payload, size_t limit) {
  // ByteSizeLong also caches the nested sizes that the serialization below relies on, so payload
  // must not change in between.
  const size_t body = payload.ByteSizeLong();
  size_t inner = 0;
  // The 1 is the tag byte. With id 7 and a one-byte body, inner is 2 + 3 = 5 and total is 1 + 1 +
  // 5 = 7.
  if (id != 0) inner += 1 + CodedOutputStream::VarintSize64(id);
  if (body != 0) inner += 1 + CodedOutputStream::VarintSize64(body) + body;
  const size_t total = 1 + CodedOutputStream::VarintSize64(inner) + inner;
  // Checked before allocating; a total equal to limit still passes.
  if (total > limit) return base::Fail(MakeEnvelopeSizeError(total, limit));

  std::string out(total, '\0');
  auto* const start = reinterpret_cast<uint8_t*>(out.data());
  uint8_t* p = start;
  *p++ = arm;
  p = CodedOutputStream::WriteVarint64ToArray(inner, p);
  if (id != 0) {
    *p++ = id_tag;
    p = CodedOutputStream::WriteVarint64ToArray(id, p);
  }
  if (body != 0) {
    *p++ = body_tag;
    p = CodedOutputStream::WriteVarint64ToArray(body, p);
    // Uses the sizes ByteSizeLong cached, as the generated code does.
    p = payload.SerializeWithCachedSizesToArray(p);
  }
  if (p != start + total) return base::Fail("marshal: cannot encode envelope");
  return out;
}

}  // namespace

std::optional<ResultView> ReadResultEnvelope(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const end = p + bytes.size();
  if (p == end || *p++ != kEnvelopeResult) return std::nullopt;
  const auto inner = ReadVarint(p, end);
  // The length must cover exactly what remains, which turns away both truncated input and a second
  // field after the result.
  if (!inner || *inner != static_cast<uint64_t>(end - p)) return std::nullopt;
  ResultView r;
  if (p < end && *p == kResultID) {
    ++p;
    const auto id = ReadVarint(p, end);
    if (!id) return std::nullopt;
    r.id = *id;
  }
  if (p < end && *p == kResultBody) {
    ++p;
    const auto n = ReadVarint(p, end);
    // The body has to run to the end, so an id placed after it is refused.
    if (!n || *n != static_cast<uint64_t>(end - p)) return std::nullopt;
    r.body = std::string_view(reinterpret_cast<const char*>(p), *n);
    p = end;
  }
  // Bytes left here start with a tag that is neither the id nor the body in its expected place.
  if (p != end) return std::nullopt;
  return r;
}

base::Result<std::string> EncodeCallEnvelope(uint64_t id, const google::protobuf::MessageLite& payload, size_t limit) {
  return Encode(kEnvelopeCall, kCallID, id, kCallBody, payload, limit);
}

base::Result<std::string> EncodeCastEnvelope(const google::protobuf::MessageLite& payload, size_t limit) {
  // An id of 0 makes Encode skip the id field, so the zero id_tag is never written.
  return Encode(kEnvelopeCast, 0, 0, kCastBody, payload, limit);
}

}  // namespace transport
