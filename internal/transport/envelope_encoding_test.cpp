// The hand-written envelope encodings against the generated code's.
#include "internal/transport/envelope_encoding.h"

#include <gtest/gtest.h>

#include "internal/transport/errors.h"
#include "tarnwick/edge/v1/envelope.pb.h"
#include "tarnwick/trellan/v1/wire.pb.h"

namespace transport {
namespace {

namespace edgev1 = tarnwick::edge::v1;
namespace v1 = tarnwick::trellan::v1;

constexpr size_t kLimit = 16 * 1024 * 1024;

v1::CloudBoundCall ProxyCall(size_t body_bytes) {
  v1::CloudBoundCall call;
  call.mutable_proxy()->set_body(std::string(body_bytes, 'b'));
  return call;
}

TEST(EnvelopeEncoding, CallAndCastMatchTheGeneratedEncoding) {
  // Sizes and ids around the one-, two- and three-byte varint boundaries.
  struct Case {
    uint64_t id;
    size_t body;
  };
  for (const Case c : {Case{1, 0}, Case{127, 100}, Case{128, 120}, Case{16383, 130}, Case{16384, 16500},
                       Case{~uint64_t{0}, 70000}}) {
    const v1::CloudBoundCall call = ProxyCall(c.body);
    edgev1::EdgeEnvelope env;
    env.mutable_call()->set_id(c.id);
    env.mutable_call()->set_body(call.SerializeAsString());
    auto got = EncodeCallEnvelope(c.id, call, kLimit);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, env.SerializeAsString()) << "id " << c.id << " body " << c.body;

    v1::CloudBoundCast cast;
    cast.mutable_edge_app_graphql()->set_operation(std::string(c.body, 'q'));
    edgev1::EdgeEnvelope cast_env;
    cast_env.mutable_cast()->set_body(cast.SerializeAsString());
    auto cast_got = EncodeCastEnvelope(cast, kLimit);
    ASSERT_TRUE(cast_got) << cast_got.error().Text();
    EXPECT_EQ(*cast_got, cast_env.SerializeAsString()) << "body " << c.body;
  }
}

TEST(EnvelopeEncoding, EmptyPayloadLeavesTheBodyOut) {
  // A message with nothing set encodes to nothing; so does its body field.
  v1::CloudBoundCast empty;
  edgev1::EdgeEnvelope env;
  env.mutable_cast();
  auto got = EncodeCastEnvelope(empty, kLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, env.SerializeAsString());
}

TEST(EnvelopeEncoding, OverTheLimitIsASizeErrorWithBothSizes) {
  const v1::CloudBoundCall call = ProxyCall(1000);
  auto fits = EncodeCallEnvelope(5, call, kLimit);
  ASSERT_TRUE(fits);
  const size_t size = fits->size();
  EXPECT_TRUE(EncodeCallEnvelope(5, call, size));  // exactly the limit is written

  auto over = EncodeCallEnvelope(5, call, size - 1);
  ASSERT_FALSE(over);
  const auto* detail = over.error().As<EnvelopeSizeError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->ActualBytes, size);
  EXPECT_EQ(detail->LimitBytes, size - 1);
}

// Every result envelope an encoder writes is read, and to what the
// generated parser reads; anything else is left to that parser, and
// whatever is read agrees with it.
TEST(EnvelopeEncoding, ResultEnvelopesReadAsTheGeneratedParserReadsThem) {
  struct Case {
    uint64_t id;
    size_t body;
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{0, 5}, Case{127, 100}, Case{128, 200}, Case{16384, 70000},
                       Case{~uint64_t{0}, 3}}) {
    edgev1::EdgeEnvelope env;
    env.mutable_result()->set_id(c.id);
    env.mutable_result()->set_body(std::string(c.body, 'r'));
    const std::string bytes = env.SerializeAsString();
    const auto got = ReadResultEnvelope(bytes);
    ASSERT_TRUE(got) << "id " << c.id << " body " << c.body;
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->body, env.result().body());
  }

  edgev1::EdgeEnvelope error;
  error.mutable_error()->set_id(4);
  error.mutable_error()->set_code(-32000);
  edgev1::EdgeEnvelope call;
  call.mutable_call()->set_id(4);
  const std::string r = "\x1a\x05\x08\x07\x12\x01z";  // {result: {id 7, body "z"}}
  for (const std::string& bytes : {
           std::string(), error.SerializeAsString(), call.SerializeAsString(),
           std::string("\x1a\x05\x12\x01z\x08\x07", 7),  // fields out of order
           r + "\x1a\x00",                                 // a second result merges into the first
           r.substr(0, 6),                                  // cut short
           std::string("\x1a\x06\x08\x07\x12\x01z", 7),      // lengths that disagree
           std::string("\x1a\x05\x08\x07\x12\x02z", 7),
           std::string("\x1a\x0b\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 13),  // id over 64 bits
           std::string("\x1a\x03\x18\x01\x00", 5),                       // an unknown field
       }) {
    const auto got = ReadResultEnvelope(bytes);
    edgev1::EdgeEnvelope parsed;
    const bool parses = parsed.ParseFromString(bytes);
    if (!got) continue;  // left to the parser
    ASSERT_TRUE(parses && parsed.has_result()) << testing::PrintToString(bytes);
    EXPECT_EQ(got->id, parsed.result().id());
    EXPECT_EQ(got->body, parsed.result().body());
  }
  EXPECT_FALSE(ReadResultEnvelope(error.SerializeAsString()));
  EXPECT_FALSE(ReadResultEnvelope(r + "\x1a\x00"));
}

}  // namespace
}  // namespace transport
